#!/usr/bin/env bash
# Builds both programs and converts the bundled sample recording into out/sample.mpg.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -G Ninja >/dev/null
cmake --build build --target chunkmux packetmux
mkdir -p out
sample=tests/media/sample.ty
if [ ! -f "$sample" ]; then
  # No sample recording is bundled yet: show the command line instead.
  ./build/frontend/chunkmux || true
  exit 0
fi
./build/frontend/chunkmux -y "$sample" out/sample.mpg

#!/usr/bin/env bash
# Builds the project in the folder named first (default: build) and runs every test.
# Further arguments go to CMake, e.g. -DMUX_SANITIZE=ON.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install_deps.sh
dir=${1:-build}
shift || true
cmake -S . -B "$dir" -G Ninja -DMUX_WERROR=ON -DMUX_TESTS=ON "$@" >/dev/null
cmake --build "$dir"
ctest --test-dir "$dir" --output-on-failure -j "$(nproc)"

#!/usr/bin/env bash
# Times the converters on large recordings against ffmpeg's stream copy and against cat, and
# reports peak memory. Not a test: it prints figures from one run.
#
#   scripts/benchmark.sh [seconds of HD video, default 240] [work folder, default /tmp/mux-bench]
#
# It builds the programs (Release), makes an HD transport stream with ffmpeg, a TY recording
# of it with the test tool tywrite, and then times, for each input:
#   ours (chunkmux / packetmux), ffmpeg -c copy -f vob, cat IN > OUT
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-240}
work=${2:-/tmp/mux-bench}
mkdir -p "$work"
build=build-bench
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target chunkmux packetmux tywrite >/dev/null

ts="$work/hd_${seconds}s.ts"
ty="$work/hd_${seconds}s.ty"
if [ ! -f "$ts" ]; then
  echo "making $ts ($seconds s of 1920x1080 MPEG-2 at about 15 Mbit/s with AC-3)"
  ffmpeg -nostdin -v error -y \
    -f lavfi -i "testsrc2=size=1920x1080:rate=30000/1001" \
    -f lavfi -i "sine=frequency=440:sample_rate=48000" \
    -t "$seconds" -c:v mpeg2video -b:v 15M -maxrate 18M -bufsize 9781248 -g 15 -bf 2 \
    -c:a ac3 -b:a 384k -f mpegts "$ts"
fi
[ -f "$ty" ] || "$build/tests/tools/ty_writer/tywrite" "$ts" "$ty" >/dev/null

# Prints "wall user+sys peak_kB" of one command, its output going to $2.
measure() {
  local out=$1; shift
  rm -f "$out"
  /usr/bin/time -f "%e %U %S %M" -o "$work/time.txt" "$@" >/dev/null 2>&1 || true
  awk '{printf "%.2f %.2f %d\n", $1, $2 + $3, $4}' "$work/time.txt"
}

report() {
  local name=$1 input=$2 ours=$3 theirs=$4 copy=$5
  local mb
  mb=$(du -m "$input" | cut -f1)
  read -r ow oc om <<<"$ours"
  read -r fw fc fm <<<"$theirs"
  read -r cw cc cm <<<"$copy"
  printf '%s: %s MB\n' "$name" "$mb"
  printf '  ours   %6.2f s wall %6.2f s cpu %7d kB peak  %7.1f MB/s\n' "$ow" "$oc" "$om" \
    "$(echo "$mb / ($ow + 0.001)" | bc -l)"
  printf '  ffmpeg %6.2f s wall %6.2f s cpu %7d kB peak\n' "$fw" "$fc" "$fm"
  printf '  cat    %6.2f s wall %6.2f s cpu %7d kB peak\n' "$cw" "$cc" "$cm"
  printf '  ours/ffmpeg %.2f   ours/cat %.2f\n' "$(echo "$ow / ($fw + 0.001)" | bc -l)" \
    "$(echo "$ow / ($cw + 0.001)" | bc -l)"
}

out="$work/out.mpg"
cat "$ts" "$ty" >/dev/null  # both inputs in the page cache before timing
ty_ours=$(measure "$out" "$build/frontend/chunkmux" -y "$ty" "$out")
ty_ffmpeg=$(measure "$out.vob" ffmpeg -nostdin -v error -y -f ty -i "$ty" -c copy -f vob "$out.vob")
ty_cat=$(measure "$out.cat" sh -c "cat '$ty' > '$out.cat'")
report "chunkmux $(basename "$ty")" "$ty" "$ty_ours" "$ty_ffmpeg" "$ty_cat"

if [ -x "$build/frontend/packetmux" ]; then
  ts_ours=$(measure "$out" "$build/frontend/packetmux" -y "$ts" "$out")
  ts_ffmpeg=$(measure "$out.vob" ffmpeg -nostdin -v error -y -i "$ts" -c copy -f vob "$out.vob")
  ts_cat=$(measure "$out.cat" sh -c "cat '$ts' > '$out.cat'")
  report "packetmux $(basename "$ts")" "$ts" "$ts_ours" "$ts_ffmpeg" "$ts_cat"
fi
rm -f "$out" "$out.vob" "$out.cat"

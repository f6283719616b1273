#!/bin/sh
# Builds the fuzz harnesses with clang and runs each for SECONDS (default 60) on its corpus,
# all harnesses at once.
# Fails when a harness finds a crash, a sanitizer report, a timeout or an out-of-memory, or
# when a saved reproducer in fuzz/regressions still fails.
#   fuzz/run.sh [seconds per harness]
# MUX_FUZZ_BUILD names the build tree (default: build-fuzz in the source tree). New inputs
# found while fuzzing go to a scratch corpus in the build tree; the committed seeds stay as
# they are. Nothing is installed: clang and its fuzzer runtime (Debian: libclang-rt-14-dev,
# or libclang-rt-dev for the default clang) must be on the machine.
set -eu

seconds=${1:-60}
src=$(cd "$(dirname "$0")/.." && pwd)
build=${MUX_FUZZ_BUILD:-$src/build-fuzz}
harnesses="chunkmux_ty chunkmux_tmf chunkmux_ts_in_ty packetmux_ts chunkmux_cut packetmux_cut packetmux_dvd options"

probe=$(mktemp -d)
trap 'rm -rf "$probe"' EXIT
echo 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }' \
  >"$probe/probe.cpp"
if ! clang++ -fsanitize=fuzzer,address,undefined "$probe/probe.cpp" -o "$probe/probe" \
    2>"$probe/err"; then
  cat "$probe/err" >&2
  echo "fuzz/run.sh: clang++ cannot link -fsanitize=fuzzer (install clang and libclang-rt-dev)" >&2
  exit 1
fi

CC=clang CXX=clang++ cmake -S "$src" -B "$build" -G Ninja -DMUX_FUZZ=ON -DMUX_TESTS=OFF -DMUX_WERROR=ON >/dev/null
ninja -C "$build" $(for h in $harnesses; do printf '%s_fuzzer ' "$h"; done) >/dev/null

failed=""
# note_failure HARNESS: remembers a failing harness once.
note_failure() {
  case " $failed " in *" $1 "*) ;; *) failed="$failed $1" ;; esac
}

# A reproducer that still fails names a defect that is not fixed yet. NAME.env, when present,
# holds the environment (one VAR=value a line: MUX_FUZZ_ARGS, MUX_FUZZ_CHECK_OUTPUT) under
# which the reproducer NAME fails.
for h in $harnesses; do
  dir=$src/fuzz/regressions/$h
  [ -d "$dir" ] || continue
  for input in "$dir"/*; do
    case $input in *.env) continue ;; esac
    [ -f "$input" ] || continue
    if ! (
      if [ -f "$input.env" ]; then
        while IFS= read -r line; do [ -n "$line" ] && export "$line"; done <"$input.env"
      fi
      exec "$build/fuzz/${h}_fuzzer" -timeout=10 -rss_limit_mb=2048 "$input"
    ) >"$probe/out" 2>&1; then
      echo "FAIL regression $h: $input" >&2
      grep -E '^(Assertion failed|==[0-9]+==ERROR|SUMMARY|fuzz: |error: sector)|runtime error' \
        "$probe/out" | head -4 >&2
      note_failure "$h"
    fi
  done
done

# seeds_of HARNESS: whose corpus and dictionary it starts from (the cutting harnesses take their
# program's plain ones).
seeds_of() {
  case $1 in
    chunkmux_cut) echo chunkmux_ty ;;
    packetmux_cut | packetmux_dvd) echo packetmux_ts ;;
    *) echo "$1" ;;
  esac
}

# fuzz_one HARNESS: fuzzes one harness for $seconds; its status tells whether it found nothing.
fuzz_one() {
  h=$1
  s=$(seeds_of "$h")
  work=$build/fuzz-work/$h
  mkdir -p "$work/corpus" "$work/artifacts"
  rm -f "$work"/artifacts/*
  dict=""
  [ -f "$src/fuzz/dict/$s.dict" ] && dict="-dict=$src/fuzz/dict/$s.dict"
  # The reproducers of fixed defects seed the session too.
  regressions=""
  [ -d "$src/fuzz/regressions/$h" ] && regressions="$src/fuzz/regressions/$h"
  # The programs report on stderr for every input; -close_fd_mask=2 discards that, libFuzzer's
  # own lines and the sanitizer reports still appear.
  "$build/fuzz/${h}_fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -close_fd_mask=2 -print_final_stats=1 -artifact_prefix="$work/artifacts/" $dict $seed \
    "$work/corpus" "$src/fuzz/corpus/$s" $regressions >"$work/log" 2>&1
}

# report HARNESS STATUS: what the harness's session found and how far it got.
report() {
  h=$1
  work=$build/fuzz-work/$h
  echo "== $h: $seconds s" >&2
  if [ "$2" -ne 0 ]; then
    note_failure "$h"
    grep -E 'ERROR|SUMMARY|Test unit written' "$work/log" >&2 || true
    for artifact in "$work"/artifacts/*; do
      [ -f "$artifact" ] || continue
      echo "-- rerun of $artifact:" >&2
      "$build/fuzz/${h}_fuzzer" "$artifact" 2>&1 |
        grep -E '^(Assertion failed|error:|fuzz: )|runtime error' | tail -3 >&2 || true
    done
  fi
  grep -E '^(#[0-9]+[[:space:]]+DONE|stat::number_of_executed_units|stat::average_exec_per_sec)' \
    "$work/log" >&2 || true
}

# MUX_FUZZ_SEED fixes libFuzzer's random seed (CI uses one, so that a run repeats).
seed=""
[ -n "${MUX_FUZZ_SEED:-}" ] && seed="-seed=$MUX_FUZZ_SEED"
# The harnesses run side by side, one process each.
pids=""
for h in $harnesses; do
  fuzz_one "$h" &
  pids="$pids $!"
done
set -- $pids
for h in $harnesses; do
  status=0
  wait "$1" || status=$?
  shift
  report "$h" "$status"
done

if [ -n "$failed" ]; then
  echo "fuzz/run.sh: failures in:$failed (logs and artifacts under $build/fuzz-work)" >&2
  exit 1
fi
echo "fuzz/run.sh: no failures" >&2

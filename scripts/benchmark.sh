#!/usr/bin/env bash
# Times packetmux and chunkmux on large HD recordings against ffmpeg's stream copy to a program
# stream and against cat, and reports their peak memory. Not a test: it prints figures.
#
#   scripts/benchmark.sh [-r runs] [work folder]     (defaults: 5 runs, /tmp/mux-bench)
#   BENCH_RUNS=7 scripts/benchmark.sh                (the same as -r 7)
#
# It builds chunkmux, packetmux and the test tool tywrite (Release, in build-bench) and makes
# once, in the work folder (about 6 GB free needed; later runs reuse the files, delete them to
# remake them):
#   clip.ts       64.064 s of 1920x1080 MPEG-2 video (about 15 Mbit/s) with AC-3 384k, encoded
#                 from ffmpeg's testsrc2 and a sine; 1920 video frames and 2002 AC-3 frames end
#                 together, so looping the clip leaves no gap or overlap in either stream
#   hd_xN.ts      the clip looped N times by ffmpeg stream copy: N is even and the full-size
#                 input is at least 1.0e9 bytes as a TY recording too; the half-size one is N/2
#   hd_xN.ty      a TY recording of each, made by tywrite
# The looped files must play as one continuous recording: their stream durations (ffprobe reads
# the timestamps at the end of the file) and the duration of our output on the full input are
# checked against N times the clip's.
#
# Each command runs R times per input, the input read once beforehand so that it is in the page
# cache, its output written to the work folder and removed before the next run:
#   ours      packetmux -y IN OUT (transport streams), chunkmux -y IN OUT (TY recordings)
#   ffmpeg    ffmpeg -i IN -c copy -f vob OUT (with -f ty before -i for the TY recordings: by
#             probing, ffmpeg takes them for program streams and copies only the audio)
#   cat       cat IN > OUT
# Figures: median wall seconds, median CPU seconds (user + sys) and the user/system split of the
# run with that median, input MB/s at the median wall time (MB = 1e6 bytes), the highest peak
# resident set size of the runs (from /usr/bin/time), the CPU-time and wall-time ratios
# ours/ffmpeg and ours/cat, and the growth of our wall time and peak memory from the half-size
# to the full-size input. Judge by CPU time: wall time moves with the disk and the load.
set -euo pipefail
cd "$(dirname "$0")/.."

readonly build=build-bench
# 1920 frames at 30000/1001 fps last exactly as long as 2002 AC-3 frames of 1536 samples at 48 kHz.
readonly clip_seconds=64.064
readonly min_full_bytes=1000000000
runs=${BENCH_RUNS:-5}
work=/tmp/mux-bench
notes=()

usage() {
  echo "usage: scripts/benchmark.sh [-r runs] [work folder]" >&2
  exit 2
}

parse_args() {
  local opt
  while getopts "r:h" opt; do
    case $opt in
      r) runs=$OPTARG ;;
      *) usage ;;
    esac
  done
  shift $((OPTIND - 1))
  [ $# -le 1 ] || usage
  [ $# -eq 0 ] || work=$1
  [[ $runs =~ ^[1-9][0-9]*$ ]] || {
    echo "runs must be a positive number, not '$runs'" >&2
    exit 2
  }
}

check_tools() {
  if [ ! -x /usr/bin/time ]; then
    echo "needs /usr/bin/time (Debian package time)" >&2
    exit 1
  fi
  local tool
  for tool in ffmpeg ffprobe cmake ninja awk; do
    command -v "$tool" >/dev/null || { echo "needs $tool" >&2; exit 1; }
  done
}

# Fails with the end of the log when a step fails.
run_logged() {
  local log=$1; shift
  if ! "$@" >"$log" 2>&1; then
    echo "failed: $*" >&2
    tail -n 20 "$log" >&2
    exit 1
  fi
}

build_programs() {
  run_logged "$work/build.log" cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMUX_TESTS=ON
  run_logged "$work/build.log" cmake --build "$build" --target chunkmux packetmux tywrite
}

print_header() {
  local commit dirty=""
  commit=$(git rev-parse --short HEAD 2>/dev/null || echo unknown)
  [ -z "$(git status --porcelain --untracked-files=no 2>/dev/null)" ] ||
    dirty=" (working tree has uncommitted changes)"
  echo "mux benchmark  $(date -u '+%Y-%m-%d %H:%M UTC')"
  echo "commit $commit$dirty"
  echo "nproc $(nproc), $(awk -F': ' '/^model name/ {print $2; exit}' /proc/cpuinfo)," \
    "load average $(cut -d ' ' -f 1-3 /proc/loadavg)"
  echo "work folder $work, $runs runs per command"
  echo
}

file_size() { stat -c %s "$1"; }

warn_if_disk_short() {
  local avail
  avail=$(df --output=avail -B1 "$work" | tail -n 1)
  [ "$avail" -ge 7000000000 ] ||
    echo "warning: $((avail / 1000000)) MB free in $work;" \
      "the inputs and outputs need about 6 GB" >&2
}

make_clip() {
  local clip=$work/clip.ts
  [ -f "$clip" ] && return
  echo "making $clip ($clip_seconds s of 1920x1080 MPEG-2 with AC-3)"
  # The sources end by themselves: cutting the output with -t or -frames can drop the last
  # few audio frames, depending on thread timing.
  run_logged "$work/ffmpeg.log" ffmpeg -nostdin -v warning -y \
    -f lavfi -i "testsrc2=size=1920x1080:rate=30000/1001:duration=$clip_seconds" \
    -f lavfi -i "sine=frequency=440:sample_rate=48000:duration=$clip_seconds" \
    -c:v mpeg2video -b:v 15M -maxrate 18M -bufsize 9781248 -g 15 -bf 2 \
    -c:a ac3 -b:a 384k -f mpegts "$clip.part"
  check_continuous "$clip.part" 1 "$clip_seconds" "$clip_seconds"
  mv "$clip.part" "$clip"
}

# Prints the duration of each stream of a file, video first: "video audio".
stream_durations() {
  ffprobe -v error -show_entries stream=codec_type,duration -of csv=p=0 "$1" |
    awk -F, '$1 == "video" {v = $2} $1 == "audio" {a = $2} END {print v, a}'
}

# Fails unless the video and the audio of $1 last $2 times $3 and $4 seconds: a loop that
# restarted or shifted the timestamps, or left gaps between the copies, would not.
check_continuous() {
  local ts=$1 copies=$2 cv=$3 ca=$4 lv la
  read -r lv la <<<"$(stream_durations "$ts")"
  if ! awk -v n="$copies" -v cv="$cv" -v ca="$ca" -v lv="$lv" -v la="$la" \
    'BEGIN {d1 = lv - n * cv; d2 = la - n * ca; exit !(d1 * d1 < 0.0025 && d2 * d2 < 0.0025)}'; then
    echo "error: $ts is not one continuous recording: video $lv s, audio $la s;" \
      "expected $copies x ($cv s, $ca s)" >&2
    exit 1
  fi
}

# Makes hd_x$1.ts and hd_x$1.ty from the clip unless they are already there.
make_input() {
  local copies=$1 ts=$work/hd_x$1.ts ty=$work/hd_x$1.ty
  if [ ! -f "$ts" ]; then
    echo "making $ts ($copies copies of the clip)"
    run_logged "$work/loop_x$copies.log" ffmpeg -nostdin -v warning -y \
      -stream_loop $((copies - 1)) -i "$work/clip.ts" -c copy -f mpegts "$ts.part"
    [ ! -s "$work/loop_x$copies.log" ] ||
      notes+=("ffmpeg printed warnings while looping: $work/loop_x$copies.log")
    # shellcheck disable=SC2046 # the clip's two durations
    check_continuous "$ts.part" "$copies" $(stream_durations "$work/clip.ts")
    mv "$ts.part" "$ts"
  fi
  if [ ! -f "$ty" ]; then
    echo "making $ty (tywrite)"
    run_logged "$work/tywrite.log" "$build/tests/tools/ty_writer/tywrite" "$ts" "$ty.part"
    mv "$ty.part" "$ty"
  fi
}

# Sets full_copies to the smallest even loop count whose transport stream and TY recording are
# both at least min_full_bytes, and makes the full and the half-size inputs.
make_inputs() {
  make_clip
  local clip_bytes
  clip_bytes=$(file_size "$work/clip.ts")
  # The TY recording comes out a few per cent smaller than the transport stream.
  full_copies=$(((min_full_bytes * 105 / 100 + clip_bytes - 1) / clip_bytes))
  full_copies=$((full_copies + full_copies % 2))
  while :; do
    make_input "$full_copies"
    [ "$(file_size "$work/hd_x$full_copies.ts")" -lt "$min_full_bytes" ] ||
      [ "$(file_size "$work/hd_x$full_copies.ty")" -lt "$min_full_bytes" ] || break
    full_copies=$((full_copies + 2))
  done
  make_input $((full_copies / 2))
}

# Prints the median of its arguments.
median() {
  printf '%s\n' "$@" | sort -g |
    awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'
}

# Runs a command R times with its output file $1 and sets result to "wall cpu peak_kB user sys":
# the median wall and CPU seconds, the highest peak RSS, and the user and system seconds of the
# run with the median CPU time. The last run's output file and what it printed (command.log) are
# left in place.
time_command() {
  local out=$1; shift
  local walls=() cpus=() splits=() peak=0 i wall user sys rss
  for ((i = 1; i <= runs; i++)); do
    rm -f "$out"
    sync
    if ! /usr/bin/time -f "%e %U %S %M" -o "$work/time.txt" "$@" >"$work/command.log" 2>&1; then
      echo "failed: $*" >&2
      tail -n 20 "$work/command.log" >&2
      exit 1
    fi
    read -r wall user sys rss <"$work/time.txt"
    walls+=("$wall")
    cpus+=("$(awk -v u="$user" -v s="$sys" 'BEGIN {print u + s}')")
    splits+=("$(awk -v u="$user" -v s="$sys" 'BEGIN {print u + s, u, s}')")
    [ "$rss" -le "$peak" ] || peak=$rss
  done
  local cpu split
  cpu=$(median "${cpus[@]}")
  # The user/system split of a run whose CPU time is the median (the lower one of an even count).
  split=$(printf '%s\n' "${splits[@]}" | sort -g | awk -v n="${#splits[@]}" 'NR == int((n + 1) / 2) {print $2, $3}')
  result="$(median "${walls[@]}") $cpu $peak $split"
}

# Fails unless our output on the full input lasts as long as the input's video.
check_output_duration() {
  local out=$1 copies=$2 cv ca want got
  read -r cv ca <<<"$(stream_durations "$work/clip.ts")"
  want=$(awk -v n="$copies" -v cv="$cv" 'BEGIN {print n * cv}')
  got=$(ffprobe -v error -show_entries format=duration -of csv=p=0 "$out")
  if ! awk -v g="$got" -v w="$want" 'BEGIN {exit !(g - w > -0.5 && g - w < 0.5)}'; then
    echo "error: $out lasts $got s, the input's video $want s" >&2
    exit 1
  fi
  notes+=("$(basename "$out") from the full input lasts $got s (its video: $want s)")
}

# Notes the stream summary our program printed, and any warning or error.
note_ours() {
  local summary
  summary=$(grep -E '^Stream|error|warning' "$work/command.log" | paste -sd ';' -)
  notes+=("$1 on $(basename "$2"): $summary")
}

# Times ours, ffmpeg and cat on one input and stores the figures in the array `figures`, keyed
# "size command". $1 is the size ("half", "full"), $2 the loop count, $3 the program, $4 the
# input, $5 extra ffmpeg input options.
time_input() {
  local size=$1 copies=$2 program=$3 input=$4 ffmpeg_in=$5 out
  out=$work/out_$program.mpg
  cat "$input" >/dev/null
  time_command "$out" "$build/frontend/$program" -y "$input" "$out"
  figures["$size ours"]=$result
  note_ours "$program" "$input"
  [ "$size" != full ] || check_output_duration "$out" "$copies"
  rm -f "$out"
  # shellcheck disable=SC2086 # ffmpeg_in holds zero or two words
  time_command "$out" ffmpeg -nostdin -v error -y $ffmpeg_in -i "$input" -c copy -f vob "$out"
  figures["$size ffmpeg"]=$result
  [ ! -s "$work/command.log" ] ||
    notes+=("ffmpeg on $(basename "$input"): $(head -c 160 "$work/command.log" | head -n 1)")
  # shellcheck disable=SC2016 # the inner shell expands $1 and $2
  time_command "$out" sh -c 'cat "$1" > "$2"' cat "$input" "$out"
  figures["$size cat"]=$result
  rm -f "$out"
  sizes["$size"]=$(file_size "$input")
}

# Prints a table row: size, input, command label, figures.
print_row() {
  local size=$1 input=$2 label=$3 wall cpu peak user sys
  read -r wall cpu peak user sys <<<"${figures["$size $4"]}"
  awk -v s="$size" -v f="$input" -v l="$label" -v b="${sizes[$size]}" -v w="$wall" -v c="$cpu" \
    -v p="$peak" -v u="$user" -v y="$sys" \
    'BEGIN {printf "  %-4s  %-10s %7.1f  %-22s %7.2f %7.2f %6.2f %6.2f %8.1f %9d\n",
      s, f, b / 1e6, l, w, c, u, y, (w > 0 ? b / 1e6 / w : 0), p}'
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN {if (b > 0) printf "%.2f", a / b; else printf "n/a"}'; }

# Prints figure $2 (0 wall, 1 CPU, 2 peak) of row "$1".
field() {
  local v
  read -r -a v <<<"${figures["$1"]}"
  echo "${v[$2]}"
}

# Prints our wall (figure 0) or CPU (figure 1) time over that of command $2 on size $1.
time_ratio() { ratio "$(field "$1 ours" "$3")" "$(field "$1 $2" "$3")"; }

print_table() {
  local program=$1 half=$2 full=$3 size
  echo "$program (median of $runs runs; MB = 1e6 bytes; MB/s = input MB / median wall)"
  printf '  %-4s  %-10s %7s  %-22s %7s %7s %6s %6s %8s %9s\n' \
    size input MB command wall_s cpu_s user_s sys_s MB/s peak_kB
  for size in half full; do
    local input=$half
    [ "$size" = half ] || input=$full
    print_row "$size" "$input" "$program" ours
    print_row "$size" "$input" "ffmpeg -c copy -f vob" ffmpeg
    print_row "$size" "$input" "cat" cat
  done
  printf '  ratios           CPU half   full    wall half   full\n'
  local other
  for other in ffmpeg cat; do
    printf '    ours/%-7s  %12s %6s %12s %6s\n' "$other" \
      "$(time_ratio half "$other" 1)" "$(time_ratio full "$other" 1)" \
      "$(time_ratio half "$other" 0)" "$(time_ratio full "$other" 0)"
  done
  printf '  growth full/half: input %s, our wall %s, our peak memory %s\n' \
    "$(ratio "${sizes[full]}" "${sizes[half]}")" \
    "$(ratio "$(field "full ours" 0)" "$(field "half ours" 0)")" \
    "$(ratio "$(field "full ours" 2)" "$(field "half ours" 2)")"
  echo
}

# Times one program on the half and the full input with extension $2 and prints its table.
bench_program() {
  local program=$1 ext=$2 ffmpeg_in=$3 half=$((full_copies / 2))
  declare -gA figures=() sizes=()
  time_input half "$half" "$program" "$work/hd_x$half.$ext" "$ffmpeg_in"
  time_input full "$full_copies" "$program" "$work/hd_x$full_copies.$ext" "$ffmpeg_in"
  print_table "$program" "hd_x$half.$ext" "hd_x$full_copies.$ext"
}

main() {
  parse_args "$@"
  check_tools
  mkdir -p "$work"
  warn_if_disk_short
  print_header
  build_programs
  make_inputs
  echo
  bench_program packetmux ts ""
  bench_program chunkmux ty "-f ty"
  local note
  for note in "${notes[@]}"; do echo "note: $note"; done
  echo "benchmark took $SECONDS s"
}

main "$@"

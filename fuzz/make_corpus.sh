#!/bin/sh
# Rebuilds the seed corpora in fuzz/corpus from tests/media. The TY seeds are written by the
# project's TY writer: make_corpus.sh path/to/tywrite
set -eu

tywrite=${1:?usage: make_corpus.sh path/to/tywrite}
here=$(cd "$(dirname "$0")" && pwd)
media=$here/../tests/media
corpus=$here/corpus

# cut_ts NAME PACKETS: the first PACKETS packets of a test stream, enough for discovery.
cut_ts() {
  head -c $(($2 * 188)) "$media/$1.ts" >"$corpus/packetmux_ts/$1_$2packets.ts"
}

# argv NAME ARG...: one argument vector, the arguments separated by NUL bytes.
argv() {
  name=$1
  shift
  first=1
  for a in "$@"; do
    if [ $first = 0 ]; then printf '\000'; fi
    printf '%s' "$a"
    first=0
  done >"$corpus/options/$name"
}

rm -rf "$corpus"
mkdir -p "$corpus/chunkmux_ty" "$corpus/chunkmux_tmf" "$corpus/chunkmux_ts_in_ty" \
  "$corpus/packetmux_ts" "$corpus/options"

"$tywrite" -q --max-chunks 2 "$media/sd_mp2.ts" "$corpus/chunkmux_ty/mp2_2chunks.ty"
"$tywrite" -q --variant tmf --max-chunks 1 --xml-size 600 "$media/sd_ac3.ts" \
  "$corpus/chunkmux_tmf/ac3_1chunk.tmf"
"$tywrite" -q --transport --max-chunks 2 "$media/sd_ac3.ts" \
  "$corpus/chunkmux_ts_in_ty/ac3_transport_2chunks.ty"

cut_ts sd_mp2 200
cut_ts sd_ac3 150
cut_ts pal_mp2 200
cut_ts hd_ac3 400

argv plain in.ty
argv in_out -i in.ty -o out.mpg
argv positional in.ty out.mpg
argv grouped -3AVLcypd tqr -O -40 in.ty
argv counts -s 2 -n 10 -O30 -ain.ac3 -v in.m2v in.ty
argv debug_all -dtDFrTRqbfiImpvasP -d -dxyz in.ty
argv bad_option -x -D 5 -e in.ty
argv missing_argument in.ty -o
argv dashes -- -in.ty
argv dotted -c dir.old/rec

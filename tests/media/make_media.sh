#!/usr/bin/env bash
# Makes the committed test media in this folder with Debian's ffmpeg 5.1 (/usr/bin/ffmpeg):
# MPEG-2 video, AC-3 and MPEG-1 Layer II elementary streams from ffmpeg's synthetic sources,
# and transport streams that carry exactly those elementary streams (stream copy).
# Every file is bit-exact and reproducible, so SHA256SUMS pins its content.
#
#   make_media.sh          regenerate all media, verify them, rewrite SHA256SUMS and media.txt
#   make_media.sh --check  only verify the committed media against SHA256SUMS
#   make_media.sh --sample path/to/tywrite
#                          the same, then also write the sample recording sample.ty with the
#                          project's TY writer (built as tests/tools/ty_writer/tywrite)
#
# Runs from any working directory; reads and writes only its own folder (plus a temporary
# directory for the verification extracts).
set -euo pipefail

START_DIR=$PWD
cd "$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")"

MEDIA=(sd.m2v hd.m2v pal.m2v ac3_48k.ac3 ac3_44k.ac3 mp2_48k.mp2
       sd_ac3.ts hd_ac3.ts pal_mp2.ts sd_ac3_44k.ts sd_mp2.ts)

if [[ ${1-} == --check ]]; then
    exec sha256sum --check --strict SHA256SUMS
fi
TYWRITE=
if [[ ${1-} == --sample && $# -eq 2 ]]; then
    TYWRITE=$(cd "$START_DIR" && readlink -f "$2")
    [[ -x $TYWRITE ]] || { echo "error: $2 is not an executable" >&2; exit 1; }
elif [[ $# -ne 0 ]]; then
    echo "usage: $0 [--check | --sample path/to/tywrite]" >&2
    exit 2
fi
# The sample recording is only remade with --sample; otherwise its pinned sum is kept.
SAMPLE_SUM=$(grep ' sample\.ty$' SHA256SUMS || true)

for tool in /usr/bin/ffmpeg /usr/bin/ffprobe; do
    [[ -x $tool ]] || { echo "error: $tool not found" >&2; exit 1; }
done

# Common to every command below:
#   -nostdin -v error -y              quiet, never reads the terminal, overwrites
#   -fflags +bitexact                 no version strings or other build-dependent bytes
#   -flags:v / -flags:a +bitexact     bit-exact (C reference) code paths in the codecs
#   -map_metadata -1                  no metadata copied from the inputs
#   -threads 1, -filter_complex_threads 1   one thread, so output never depends on scheduling
# Video: SMPTE bars (static, cheap to code) with a small moving testsrc2 tile (frame
# counter and moving patterns), so P and B pictures carry real, varying data. -qmin keeps
# the actual data rate far below the nominal one to keep the set small; the nominal rate,
# maximum rate and VBV size still go into the sequence headers.
# Audio: ffmpeg's integer encoders (ac3_fixed, mp2fixed) on two fixed sine tones joined
# into stereo (left, right), so the bytes do not depend on floating-point code paths.

echo "== elementary streams"

# sd.m2v: 720x480, 30000/1001 fps, 4:3, interlaced top field first, GOP 15 with 2 B
# pictures, 6 Mbit/s average target, 8 Mbit/s maximum (written in the sequence header),
# VBV 1835 kbit (112 x 16 kbit), 90 pictures = 3.003 s.
/usr/bin/ffmpeg -nostdin -v error -y -filter_complex_threads 1 \
    -filter_complex "smptebars=size=720x480:rate=30000/1001[bars];testsrc2=size=128x96:rate=30000/1001[tile];[bars][tile]overlay=x='90+4*n':y=160:eval=frame,format=yuv420p" \
    -frames:v 90 -fflags +bitexact -map_metadata -1 -threads 1 \
    -c:v mpeg2video -flags:v +bitexact+ilme+ildct -top 1 -field_order tt -aspect 4:3 \
    -b:v 6M -maxrate 8M -bufsize 1835k -qmin 6 -g 15 -bf 2 \
    -f mpeg2video sd.m2v

# hd.m2v: 1920x1080, 30000/1001 fps, 16:9, interlaced top field first, GOP 15 with 2 B
# pictures, 15 Mbit/s average target, 18 Mbit/s maximum, VBV 9781248 bits (the MP@HL
# maximum), 90 pictures = 3.003 s (same length as sd.m2v, so both pair with ac3_48k.ac3).
/usr/bin/ffmpeg -nostdin -v error -y -filter_complex_threads 1 \
    -filter_complex "smptebars=size=1920x1080:rate=30000/1001[bars];testsrc2=size=192x128:rate=30000/1001[tile];[bars][tile]overlay=x='240+4*n':y=360:eval=frame,format=yuv420p" \
    -frames:v 90 -fflags +bitexact -map_metadata -1 -threads 1 \
    -c:v mpeg2video -flags:v +bitexact+ilme+ildct -top 1 -field_order tt -aspect 16:9 \
    -b:v 15M -maxrate 18M -bufsize 9781248 -qmin 8 -g 15 -bf 2 \
    -f mpeg2video hd.m2v

# pal.m2v: 720x576, 25 fps, 4:3, progressive (the one progressive sequence of the set),
# GOP 12 with 2 B pictures, 5 Mbit/s average target, 7 Mbit/s maximum, VBV 1835 kbit,
# 75 pictures = 3.0 s.
/usr/bin/ffmpeg -nostdin -v error -y -filter_complex_threads 1 \
    -filter_complex "smptebars=size=720x576:rate=25[bars];testsrc2=size=128x96:rate=25[tile];[bars][tile]overlay=x='90+4*n':y=192:eval=frame,format=yuv420p" \
    -frames:v 75 -fflags +bitexact -map_metadata -1 -threads 1 \
    -c:v mpeg2video -flags:v +bitexact -aspect 4:3 \
    -b:v 5M -maxrate 7M -bufsize 1835k -qmin 6 -g 12 -bf 2 \
    -f mpeg2video pal.m2v

# ac3_48k.ac3: AC-3 384 kbit/s, 48 kHz, stereo (440 Hz left, 660 Hz right), 3.003 s of
# input (the length of sd.m2v and hd.m2v).
/usr/bin/ffmpeg -nostdin -v error -y -filter_complex_threads 1 \
    -filter_complex "sine=frequency=440:sample_rate=48000:duration=3.003[l];sine=frequency=660:sample_rate=48000:duration=3.003[r];[l][r]join=inputs=2:channel_layout=stereo" \
    -fflags +bitexact -flags:a +bitexact -map_metadata -1 -threads 1 \
    -c:a ac3_fixed -b:a 384k -ar 48000 -ac 2 \
    -f ac3 ac3_48k.ac3

# ac3_44k.ac3: AC-3 192 kbit/s, 44.1 kHz, stereo (500 Hz left, 750 Hz right), 3.003 s
# (pairs with sd.m2v). At 44.1 kHz the frame length alternates by one 16-bit word.
/usr/bin/ffmpeg -nostdin -v error -y -filter_complex_threads 1 \
    -filter_complex "sine=frequency=500:sample_rate=44100:duration=3.003[l];sine=frequency=750:sample_rate=44100:duration=3.003[r];[l][r]join=inputs=2:channel_layout=stereo" \
    -fflags +bitexact -flags:a +bitexact -map_metadata -1 -threads 1 \
    -c:a ac3_fixed -b:a 192k -ar 44100 -ac 2 \
    -f ac3 ac3_44k.ac3

# mp2_48k.mp2: MPEG-1 Layer II 192 kbit/s, 48 kHz, stereo (1000 Hz left, 1500 Hz right),
# 3.0 s = exactly 125 frames of 1152 samples (pairs with pal.m2v and sd.m2v).
/usr/bin/ffmpeg -nostdin -v error -y -filter_complex_threads 1 \
    -filter_complex "sine=frequency=1000:sample_rate=48000:duration=3[l];sine=frequency=1500:sample_rate=48000:duration=3[r];[l][r]join=inputs=2:channel_layout=stereo" \
    -fflags +bitexact -flags:a +bitexact -map_metadata -1 -threads 1 \
    -c:a mp2fixed -b:a 192k -ar 48000 -ac 2 \
    -f mp2 mp2_48k.mp2

echo "== transport streams"

# Each transport stream muxes the committed elementary streams unchanged (-c copy) with
# ffmpeg's mpegts muxer and its defaults (PMT PID 0x1000, video PID 0x100, audio PID
# 0x101, PCR on the video PID, first video DTS 126000). A raw .m2v carries no time
# stamps, so -fflags +genpts lets ffmpeg derive the PTS from the picture order.
# -itsoffset delays the audio; its values are chosen so that the first audio PTS minus
# the first video PTS (the I picture, one frame period after the first DTS) is a round
# number of milliseconds: 3003 ticks (33.367 ms) at 30000/1001 fps, 3600 ticks at 25 fps.

# sd_ac3.ts: sd.m2v + ac3_48k.ac3, audio 40 ms after video (0.073367 s = 3003 + 3600 ticks).
/usr/bin/ffmpeg -nostdin -v error -y -fflags +genpts -i sd.m2v -itsoffset 0.073367 -i ac3_48k.ac3 \
    -map 0:v:0 -map 1:a:0 -c copy -fflags +bitexact -map_metadata -1 -f mpegts sd_ac3.ts

# hd_ac3.ts: hd.m2v + ac3_48k.ac3, audio 20 ms after video (0.053367 s = 3003 + 1800 ticks).
/usr/bin/ffmpeg -nostdin -v error -y -fflags +genpts -i hd.m2v -itsoffset 0.053367 -i ac3_48k.ac3 \
    -map 0:v:0 -map 1:a:0 -c copy -fflags +bitexact -map_metadata -1 -f mpegts hd_ac3.ts

# pal_mp2.ts: pal.m2v + mp2_48k.mp2, audio 30 ms before video (0.010 s = 3600 - 2700 ticks).
/usr/bin/ffmpeg -nostdin -v error -y -fflags +genpts -i pal.m2v -itsoffset 0.010 -i mp2_48k.mp2 \
    -map 0:v:0 -map 1:a:0 -c copy -fflags +bitexact -map_metadata -1 -f mpegts pal_mp2.ts

# sd_ac3_44k.ts: sd.m2v + ac3_44k.ac3, audio 60 ms after video (0.093367 s = 3003 + 5400 ticks).
/usr/bin/ffmpeg -nostdin -v error -y -fflags +genpts -i sd.m2v -itsoffset 0.093367 -i ac3_44k.ac3 \
    -map 0:v:0 -map 1:a:0 -c copy -fflags +bitexact -map_metadata -1 -f mpegts sd_ac3_44k.ts

# sd_mp2.ts: sd.m2v + mp2_48k.mp2, audio 20 ms before video (0.013367 s = 3003 - 1800 ticks).
/usr/bin/ffmpeg -nostdin -v error -y -fflags +genpts -i sd.m2v -itsoffset 0.013367 -i mp2_48k.mp2 \
    -map 0:v:0 -map 1:a:0 -c copy -fflags +bitexact -map_metadata -1 -f mpegts sd_mp2.ts

echo "== verification"

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failed=0

# stream_entries FILE SELECTOR ENTRIES: one stream's entries, sorted, as "key=value|...".
stream_entries() {
    /usr/bin/ffprobe -v error -select_streams "$2" -show_entries "stream=$3" -of compact=p=0 "$1" |
        awk 'NF && !n++' | sorted_entries
}
sorted_entries() { tr '|' '\n' | grep . | sort | paste -sd'|'; }

# expect_stream FILE SELECTOR ENTRIES EXPECTED: EXPECTED lists the entries in any order.
expect_stream() {
    local got want
    got=$(stream_entries "$1" "$2" "$3")
    want=$(sorted_entries <<< "$4")
    if [[ $got != "$want" ]]; then
        echo "MISMATCH $1 ($2): expected '$want', got '$got'" >&2
        failed=1
    fi
}

VENTRIES=codec_name,profile,level,width,height,display_aspect_ratio,field_order,r_frame_rate
AENTRIES=codec_name,sample_rate,channels,channel_layout,bit_rate
SD="codec_name=mpeg2video|profile=Main|level=8|width=720|height=480|display_aspect_ratio=4:3|field_order=tt|r_frame_rate=30000/1001"
HD="codec_name=mpeg2video|profile=Main|level=4|width=1920|height=1080|display_aspect_ratio=16:9|field_order=tt|r_frame_rate=30000/1001"
PAL="codec_name=mpeg2video|profile=Main|level=8|width=720|height=576|display_aspect_ratio=4:3|field_order=progressive|r_frame_rate=25/1"
AC3_48K="codec_name=ac3|sample_rate=48000|channels=2|channel_layout=stereo|bit_rate=384000"
AC3_44K="codec_name=ac3|sample_rate=44100|channels=2|channel_layout=stereo|bit_rate=192000"
MP2_48K="codec_name=mp2|sample_rate=48000|channels=2|channel_layout=stereo|bit_rate=192000"

# check_ts TS VIDEO_ES VIDEO_EXPECTED AUDIO_ES AUDIO_FORMAT AUDIO_EXPECTED
check_ts() {
    local ts=$1
    expect_stream "$ts" v:0 "$VENTRIES" "$3"
    expect_stream "$ts" a:0 "$AENTRIES" "$6"
    expect_stream "$2" v:0 "$VENTRIES" "$3"
    expect_stream "$4" a:0 "$AENTRIES" "$6"
    /usr/bin/ffmpeg -nostdin -v error -y -i "$ts" -map 0:v -c copy -f mpeg2video "$tmp/v"
    /usr/bin/ffmpeg -nostdin -v error -y -i "$ts" -map 0:a -c copy -f "$5" "$tmp/a"
    if cmp -s "$tmp/v" "$2"; then echo "$ts: video equals $2"; else
        echo "MISMATCH $ts: video differs from $2" >&2; failed=1; fi
    if cmp -s "$tmp/a" "$4"; then echo "$ts: audio equals $4"; else
        echo "MISMATCH $ts: audio differs from $4" >&2; failed=1; fi
}

check_ts sd_ac3.ts sd.m2v "$SD" ac3_48k.ac3 ac3 "$AC3_48K"
check_ts hd_ac3.ts hd.m2v "$HD" ac3_48k.ac3 ac3 "$AC3_48K"
check_ts pal_mp2.ts pal.m2v "$PAL" mp2_48k.mp2 mp2 "$MP2_48K"
check_ts sd_ac3_44k.ts sd.m2v "$SD" ac3_44k.ac3 ac3 "$AC3_44K"
check_ts sd_mp2.ts sd.m2v "$SD" mp2_48k.mp2 mp2 "$MP2_48K"

if [[ $failed -ne 0 ]]; then
    echo "error: verification failed" >&2
    exit 1
fi

echo "== media.txt, SHA256SUMS"

# Picture types of a video file, in display order and (sorted by coded picture number)
# in coded order.
display_order() {
    /usr/bin/ffprobe -v error -show_entries frame=pict_type -of csv=p=0 "$1" |
        grep -o '^[IPB]' | tr -d '\n'
}
coded_order() {
    /usr/bin/ffprobe -v error -show_entries frame=pict_type,coded_picture_number -of compact=p=0 "$1" |
        sed -n 's/^pict_type=\([IPB]\)|coded_picture_number=\([0-9]*\).*/\2 \1/p' |
        sort -n | cut -d' ' -f2 | tr -d '\n'
}
# First packet's PTS and DTS of one stream of a transport stream, "pts dts".
first_ts() {
    /usr/bin/ffprobe -v error -select_streams "$2" -show_entries packet=pts,dts -of csv=p=0 "$1" |
        awk -F, 'NF && !n++ { print $1, $2 }'
}

{
    echo "# Facts about the media in this folder, written by make_media.sh (ffprobe 5.1)."
    echo "# Timestamps are 90 kHz ticks; offset = first audio PTS - first video PTS."
    echo
    echo "## video elementary streams (picture types in display order and in coded order)"
    for f in sd.m2v hd.m2v pal.m2v; do
        d=$(display_order "$f")
        c=$(coded_order "$f")
        echo "$f: ${#d} pictures"
        echo "  display: $d"
        echo "  coded:   $c"
    done
    echo
    echo "## audio elementary streams"
    for f in ac3_48k.ac3 ac3_44k.ac3 mp2_48k.mp2; do
        n=$(/usr/bin/ffprobe -v error -show_entries packet=size -of csv=p=0 "$f" | grep -c .)
        sizes=$(/usr/bin/ffprobe -v error -show_entries packet=size -of csv=p=0 "$f" |
            grep . | sort -n | uniq -c | awk '{printf "%s%d x %d bytes", (NR > 1 ? ", " : ""), $1, $2}')
        echo "$f: $n frames ($sizes)"
    done
    echo
    echo "## transport streams"
    for f in sd_ac3.ts hd_ac3.ts pal_mp2.ts sd_ac3_44k.ts sd_mp2.ts; do
        read -r vpts vdts < <(first_ts "$f" v:0)
        read -r apts _ < <(first_ts "$f" a:0)
        diff=$((apts - vpts))
        ms=$(awk -v d="$diff" 'BEGIN { printf "%.3f", d / 90 }')
        echo "$f: first video PTS $vpts DTS $vdts, first audio PTS $apts, offset $diff ticks = $ms ms"
    done
} > media.txt

sha256sum "${MEDIA[@]}" > SHA256SUMS
cat media.txt
du -cb "${MEDIA[@]}"

# Sample recording, only with --sample: sample.ty, a plain TY recording (short chunk header
# form) of sd_ac3.ts, written by the project's own TY writer, deterministic like the rest.
# ffmpeg's TY demuxer must read back exactly the elementary streams of sd_ac3.ts.
if [[ -z $TYWRITE ]]; then
    [[ -z $SAMPLE_SUM ]] || echo "$SAMPLE_SUM" >> SHA256SUMS
    exit 0
fi
echo "== sample recording"
"$TYWRITE" -q sd_ac3.ts sample.ty
/usr/bin/ffmpeg -nostdin -v error -y -f ty -i sample.ty -map 0:v -c copy -f mpeg2video "$tmp/v"
/usr/bin/ffmpeg -nostdin -v error -y -f ty -i sample.ty -map 0:a -c copy -f ac3 "$tmp/a"
if ! cmp -s "$tmp/v" sd.m2v || ! cmp -s "$tmp/a" ac3_48k.ac3; then
    echo "error: sample.ty does not read back as sd.m2v and ac3_48k.ac3" >&2
    exit 1
fi
echo "sample.ty: video equals sd.m2v, audio equals ac3_48k.ac3"
sha256sum sample.ty >> SHA256SUMS
du -b sample.ty

#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, each only when it is missing:
# compilers and CMake (a fresh machine has them), ffmpeg, GStreamer, clang, man, script, jq,
# dvdauthor and lsdvd.
set -euo pipefail

missing=()
command -v cmake >/dev/null || missing+=(cmake)
command -v ninja >/dev/null || missing+=(ninja-build)
command -v g++ >/dev/null || missing+=(g++)
command -v ffmpeg >/dev/null || missing+=(ffmpeg)
command -v ffprobe >/dev/null || missing+=(ffmpeg)
[ -f /usr/include/gtest/gtest.h ] || missing+=(libgtest-dev)
command -v clang++ >/dev/null || missing+=(clang)
command -v man >/dev/null || missing+=(man-db)
command -v groff >/dev/null || missing+=(groff-base)
command -v script >/dev/null || missing+=(bsdutils)
command -v jq >/dev/null || missing+=(jq)  # reads the run reports back
# dvdauthor authors --dvd output into a DVD-Video folder; lsdvd reads the titles back.
command -v dvdauthor >/dev/null || missing+=(dvdauthor)
command -v lsdvd >/dev/null || missing+=(lsdvd)
# GStreamer's mpegtsmux (plugins-bad) writes the other muxer's transport streams the tests convert.
command -v gst-launch-1.0 >/dev/null || missing+=(gstreamer1.0-tools)
if ! gst-inspect-1.0 mpegtsmux >/dev/null 2>&1 || ! gst-inspect-1.0 ac3parse >/dev/null 2>&1; then
  missing+=(gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad)
fi
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq "${missing[@]}" >/dev/null
fi

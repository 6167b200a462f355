#!/usr/bin/env bash
# Writes tests/windows/decoded.txt: what FFmpeg decodes from each sample's MPEG
# audio stream (sample frames of 16-bit PCM) and MPEG-1 video stream (pictures
# and their size), the figures scripts/test-windows.sh expects of the system's
# MPEG decoders fed by the splitter. Needs ffmpeg and ffprobe; run it again
# when the samples change.
# Usage: tests/windows/decoded-expected.sh
set -euo pipefail
cd "$(dirname "$0")/../.."
out=tests/windows/decoded.txt
{
  echo "# sample kind figure [picture]: FFmpeg's decode (tests/windows/decoded-expected.sh)"
  for f in tests/samples/*.mpg tests/samples/*.vob; do
    n=$(basename "$f")
    # The first MPEG audio stream (mp1, mp2 or mp3).
    a=$(ffprobe -v error -select_streams a -show_entries stream=index,codec_name,channels -of csv=p=0 "$f" |
        awk -F, '$2 ~ /^mp[123]$/ { print $1 "," $3; exit }')
    if [ -n "$a" ]; then
      bytes=$(ffmpeg -v error -i "$f" -map "0:${a%,*}" -f s16le - | wc -c)
      echo "$n audio $((bytes / (2 * ${a#*,})))"
    fi
    v=$(ffprobe -v error -select_streams v -show_entries stream=index,codec_name,width,height -of csv=p=0 "$f" |
        awk -F, '$2 == "mpeg1video" { print $1 "," $3 "x" $4; exit }')
    if [ -n "$v" ]; then
      size=${v#*,}
      w=${size%x*}
      h=${size#*x}
      bytes=$(ffmpeg -v error -i "$f" -map "0:${v%%,*}" -fps_mode passthrough -f rawvideo -pix_fmt yuv420p - | wc -c)
      echo "$n video $((bytes * 2 / (w * h * 3))) $size"
    fi
  done
} > "$out"
cat "$out"

#!/usr/bin/env bash
# Side-by-side throughput of mpegsplit against dd, cp, FFmpeg, ffprobe and
# GStreamer on five large streams, and the longest wait per pin on a live
# source. Not a test: it measures this machine.
#
# Usage: bench/compare.sh [--build DIR] [--dir DIR] [--reps N] [--streams LIST] [--make] [--no-live]
#   --build DIR    the build folder holding mpegsplit (default build-bench, then build)
#   --dir DIR      where the streams are made and kept (default /tmp/mpegsplit-bench);
#                  keep it outside the repository: the streams are about 4 GB
#   --reps N       paired rounds per stream (default 5)
#   --streams LIST comma-separated subset of: dvd,small,mpeg1,multi,pins34 (default all)
#   --make         only make the missing streams
#   --no-live      leave out the live source's waits
#
# The streams are made with FFmpeg when absent:
#   dvd    1 GB DVD-style program stream: MPEG-2 video, AC-3 and MPEG audio, 2048-byte packs
#   small  500 MB program stream with 512-byte packs: MPEG-2 video and MPEG audio
#   mpeg1  500 MB MPEG-1 system stream: MPEG-1 video and MPEG audio
#   multi  1 GB program stream: MPEG-2 video and 8 audio streams (4 AC-3, 4 MPEG)
#   pins34 1 GB DVD-style program stream with 34 pins: MPEG-2 video, 8 audio streams
#          (4 AC-3, 4 MPEG), 24 subpicture streams (rendered by spumux from a generated
#          .srt) and the navigation packs
#
# Every mode's peak resident memory (/usr/bin/time's %M, the largest of the
# rounds) is the table's last column. The live section (bench_live, built with
# the benchmarks) feeds a pipe with one block every 100 ms, about the stream's
# own rate, and prints per pin the longest wait for a new sample, for the
# direct and the queued path: tests/samples/dvd_ac3_mp2.vob in 16 KiB blocks,
# and the first 16 MiB of the 34-pin stream in 128 KiB blocks.
#
# Every round runs each command once, one after the other, with the file in the
# page cache (it is read once before the first round). A command's figure is the
# median of its wall times; its ratio to dd is the median of the per-round ratios
# (command time / dd time of the same round), so that a load change between
# rounds moves both; "ffmpeg ÷" is, the same way, how many times faster than
# "ffmpeg -c copy -f null" a command is. Each round also times an empty command
# the same way; every time of the round is net of it. probe and ffprobe, a few
# milliseconds each, are timed as a batch of ten runs and divided by ten, and
# probe's share of ffprobe's time is printed under the table, as is the median
# of the rounds' ratios of demux -o to cp (both remove what they wrote, in
# their timed command). The load average
# is printed before and after each stream: the machine may be shared.
set -euo pipefail
cd "$(dirname "$0")/.."

build=""
dir=/tmp/mpegsplit-bench
reps=5
probe_batch=10
streams=dvd,small,mpeg1,multi,pins34
make_only=0
live=1
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build=$2; shift 2 ;;
    --dir) dir=$2; shift 2 ;;
    --reps) reps=$2; shift 2 ;;
    --streams) streams=$2; shift 2 ;;
    --make) make_only=1; shift ;;
    --no-live) live=0; shift ;;
    -h|--help) sed -n '2,46p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "compare.sh: unknown option $1" >&2; exit 2 ;;
  esac
done
if [ -z "$build" ]; then
  for b in build-bench build; do
    if [ -x "$b/mpegsplit" ]; then build=$b; break; fi
  done
fi
mpegsplit=${build:+$build/mpegsplit}
if [ "$make_only" = 0 ] && [ ! -x "${mpegsplit:-}" ]; then
  echo "compare.sh: no mpegsplit built (cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release)" >&2
  exit 1
fi
for tool in ffmpeg ffprobe dd; do
  command -v "$tool" >/dev/null || { echo "compare.sh: $tool is needed" >&2; exit 1; }
done
mkdir -p "$dir"
export MPEGSPLIT_REGISTRY="$dir/registry.reg"

GB=$((1024 * 1024 * 1024))
MB=$((1024 * 1024))

# make NAME: the stream file, made with FFmpeg if it is absent.
make_stream() {
  local name=$1 out="$dir/$1" tmp
  case "$name" in
    dvd|small|multi|pins34) out="$out.vob" ;;
    mpeg1) out="$out.mpg" ;;
  esac
  if [ -s "$out" ]; then echo "$out"; return; fi
  tmp="$out.part"
  local src=(-f lavfi -i "testsrc2=size=720x576:rate=25" -f lavfi -i "sine=frequency=440:sample_rate=48000")
  local v2=(-c:v mpeg2video -b:v 9M -maxrate 9.5M -minrate 0 -bufsize 1835k -g 15 -threads 4)
  echo "compare.sh: making $out" >&2
  case "$name" in
    dvd)
      ffmpeg -nostdin -v error "${src[@]}" -map 0:v -map 1:a -map 1:a "${v2[@]}" \
        -c:a:0 ac3 -b:a:0 448k -c:a:1 mp2 -b:a:1 224k -f dvd -fs $GB -t 3600 -y "$tmp" ;;
    small)
      ffmpeg -nostdin -v error "${src[@]}" -map 0:v -map 1:a "${v2[@]}" \
        -c:a mp2 -b:a 224k -f vob -packetsize 512 -fs $((500 * MB)) -t 3600 -y "$tmp" ;;
    mpeg1)
      ffmpeg -nostdin -v error "${src[@]}" -map 0:v -map 1:a -c:v mpeg1video -b:v 9M -g 15 -threads 4 \
        -c:a mp2 -b:a 224k -f mpeg -fs $((500 * MB)) -t 3600 -y "$tmp" ;;
    multi)
      local maps=(-map 0:v) codecs=() i
      for i in 0 1 2 3 4 5 6 7; do maps+=(-map 1:a); done
      for i in 0 1 2 3; do codecs+=(-c:a:$i ac3 -b:a:$i 192k); done
      for i in 4 5 6 7; do codecs+=(-c:a:$i mp2 -b:a:$i 192k); done
      ffmpeg -nostdin -v error "${src[@]}" "${maps[@]}" "${v2[@]}" "${codecs[@]}" \
        -f dvd -muxrate 20000k -fs $GB -t 3600 -y "$tmp" ;;
    pins34)
      # FFmpeg encodes DVD subpictures only from bitmaps: spumux renders a
      # generated .srt onto a small stand-in stream once, and its subpicture
      # stream is copied 24 times into the program stream.
      local sub="$dir/pins34-subs" font
      font=$(fc-match -f '%{file}' sans 2>/dev/null || true)
      [ -s "$font" ] || { echo "compare.sh: spumux needs a TrueType font (fc-match sans)" >&2; exit 1; }
      command -v spumux >/dev/null || { echo "compare.sh: spumux (dvdauthor) is needed for pins34" >&2; exit 1; }
      awk 'function t(s) { return sprintf("%02d:%02d:%02d,%03d", s / 3600, s / 60 % 60, s % 60, (s * 1000) % 1000) }
           BEGIN { for (i = 0; i < 1800; i++) printf "%d\n%s --> %s\nLine %d of the test\n\n", i + 1, t(i * 2), t(i * 2 + 1.5), i + 1 }' \
        >"$sub.srt"
      cat >"$sub.xml" <<XML
<subpictures format="PAL"><stream><textsub filename="$sub.srt" characterset="UTF-8" fontsize="28.0"
 font="$font" horizontal-alignment="center" vertical-alignment="bottom" left-margin="60" right-margin="60"
 subtitle-fps="25" movie-fps="25" movie-width="720" movie-height="576"/></stream></subpictures>
XML
      ffmpeg -nostdin -v error -f lavfi -i "testsrc2=size=176x144:rate=25" -c:v mpeg2video -b:v 100k -t 3600 \
        -f dvd -y "$sub.base.vob"
      spumux -s 0 "$sub.xml" <"$sub.base.vob" >"$sub.vob" 2>/dev/null
      local maps=(-map 0:v) codecs=() i
      for i in 0 1 2 3 4 5 6 7; do maps+=(-map 1:a); done
      for i in $(seq 0 23); do maps+=(-map 2:s); done
      for i in 0 1 2 3; do codecs+=(-c:a:$i ac3 -b:a:$i 192k); done
      for i in 4 5 6 7; do codecs+=(-c:a:$i mp2 -b:a:$i 192k); done
      ffmpeg -nostdin -v error "${src[@]}" -i "$sub.vob" "${maps[@]}" "${v2[@]}" "${codecs[@]}" -c:s copy \
        -f dvd -muxrate 20000k -fs $GB -t 3600 -y "$tmp"
      rm -f "$sub.srt" "$sub.xml" "$sub.base.vob" "$sub.vob" ;;
    *) echo "compare.sh: unknown stream $name" >&2; exit 2 ;;
  esac
  mv "$tmp" "$out"
  echo "$out"
}

IFS=, read -r -a names <<<"$streams"
files=()
for name in "${names[@]}"; do files+=("$(make_stream "$name")"); done
[ "$make_only" = 1 ] && exit 0

work="$dir/work"
rm -rf "$work"
mkdir -p "$work"
trap 'rm -rf "$work"' EXIT

# ffmpeg arguments that write every elementary stream of FILE to its own file.
ffmpeg_split_args() {
  local file=$1 index codec fmt
  while IFS=, read -r index codec; do
    case "$codec" in
      mpeg1video|mpeg2video) fmt=$codec ;;
      ac3|mp2|mp3) fmt=$codec ;;
      *) continue ;;
    esac
    printf '%s\n' -map "0:$index" -c copy -f "$fmt" "$work/ff/$index.$fmt"
  done < <(ffprobe -v error -show_entries stream=index,codec_name -of csv=p=0 "$file")
}

# time_cmd: runs the command line with output to /dev/null; prints "seconds peak_kib".
time_cmd() {
  local start end rss_file=$work/rss
  start=$(date +%s.%N)
  if command -v /usr/bin/time >/dev/null 2>&1 && [ -x /usr/bin/time ]; then
    /usr/bin/time -f %M -o "$rss_file" bash -c "$1" >/dev/null 2>&1 || echo "failed" >"$rss_file.failed"
  else
    bash -c "$1" >/dev/null 2>&1 || echo "failed" >"$rss_file.failed"
    echo 0 >"$rss_file"
  fi
  end=$(date +%s.%N)
  if [ -e "$rss_file.failed" ]; then rm -f "$rss_file.failed"; echo "compare.sh: failed: $1" >&2; fi
  echo "$start $end $(tail -n 1 "$rss_file")" | awk '{ printf "%.4f %s\n", $2 - $1, $3 }'
}

median() { sort -g | awk '{ a[NR] = $1 } END { if (NR == 0) print "nan"; else if (NR % 2) print a[(NR + 1) / 2]; else print (a[NR / 2] + a[NR / 2 + 1]) / 2 }'; }

have_gst=0
if command -v gst-launch-1.0 >/dev/null && gst-inspect-1.0 mpegpsdemux >/dev/null 2>&1; then have_gst=1; fi

for file in "${files[@]}"; do
  size=$(stat -c %s "$file")
  labels=("dd bs=16k" "cp" "mpegsplit demux --null" "mpegsplit demux --null --queued" "mpegsplit demux -o"
          "mpegsplit probe" "ffmpeg -c copy -f null" "ffmpeg -c copy (files)" "ffprobe -show_streams")
  mapfile -t split_args < <(ffmpeg_split_args "$file")
  cmds=("dd if='$file' of=/dev/null bs=16k"
        "cp '$file' '$work/copy' && rm -f '$work/copy'"
        "'$mpegsplit' demux --null --quiet '$file'"
        "'$mpegsplit' demux --null --queued --quiet '$file'"
        "rm -rf '$work/out' && '$mpegsplit' demux --quiet -o '$work/out' '$file' && rm -rf '$work/out'"
        "'$mpegsplit' probe '$file'"
        "ffmpeg -nostdin -v error -i '$file' -map 0 -c copy -f null -"
        "rm -rf '$work/ff' && mkdir -p '$work/ff' && ffmpeg -nostdin -v error -y -i '$file' ${split_args[*]} && rm -rf '$work/ff'"
        "ffprobe -v error -show_streams '$file'")
  if [ "$have_gst" = 1 ]; then
    labels+=("gst-launch mpegpsdemux ! fakesink")
    cmds+=("gst-launch-1.0 -q filesrc location='$file' ! mpegpsdemux ! fakesink sync=false")
  fi
  # Commands of a few milliseconds are timed over a batch of runs and divided,
  # so that the cost of timing them (and its jitter) is shared out.
  declare -A batch=()
  for i in "${!labels[@]}"; do
    case "${labels[$i]}" in
      "mpegsplit probe"|ffprobe*) batch[$i]=$probe_batch; cmds[$i]="for _ in \$(seq $probe_batch); do ${cmds[$i]}; done" ;;
      *) batch[$i]=1 ;;
    esac
  done
  # A command this build does not know (an older mpegsplit without --queued) is left out.
  for i in "${!cmds[@]}"; do
    case "${labels[$i]}" in
      *--queued*) "$mpegsplit" demux --help 2>&1 | grep -q -- --queued || unset "cmds[$i]" ;;
    esac
  done

  ffnull=6  # the index of "ffmpeg -c copy -f null"
  probe=5 ffprobe=8
  copy=1 demux_o=4  # "cp" and "mpegsplit demux -o"
  cat "$file" >/dev/null  # into the page cache
  echo
  echo "## $(basename "$file"): $((size / MB)) MiB, $reps rounds, load before: $(cut -d' ' -f1-3 /proc/loadavg)"
  declare -A times=() rss=() ratios=() vsff=()
  overheads=""
  vsffprobe=""
  vscp=""
  for ((r = 0; r < reps; r++)); do
    declare -A round=()
    # What timing an empty command costs (bash, /usr/bin/time, date): taken off
    # every time of the round, so that a short command such as probe is compared
    # by its own time.
    read -r base _ < <(time_cmd "true")
    overheads+="$base "
    for i in "${!cmds[@]}"; do
      read -r t m < <(time_cmd "${cmds[$i]}")
      t=$(awk -v t="$t" -v b="$base" -v n="${batch[$i]}" 'BEGIN { d = (t - b) / n; printf "%.5f", (d > 0.00001 ? d : 0.00001) }')
      round[$i]=$t
      times[$i]+="$t "
      rss[$i]+="$m "
    done
    for i in "${!cmds[@]}"; do
      ratios[$i]+="$(awk -v a="${round[$i]}" -v b="${round[0]}" 'BEGIN { printf "%.3f", (b > 0 ? a / b : 0) }') "
      vsff[$i]+="$(awk -v a="${round[$i]}" -v b="${round[$ffnull]}" 'BEGIN { printf "%.3f", (a > 0 ? b / a : 0) }') "
    done
    vsffprobe+="$(awk -v a="${round[$probe]}" -v b="${round[$ffprobe]}" 'BEGIN { printf "%.2f", (a > 0 ? b / a : 0) }') "
    vscp+="$(awk -v a="${round[$demux_o]}" -v b="${round[$copy]}" 'BEGIN { printf "%.3f", (b > 0 ? a / b : 0) }') "
    unset round
  done
  echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
  echo "times are net of the timing's own cost, an empty command: $(tr ' ' '\n' <<<"$overheads" | grep . | median) s"
  echo
  printf '| %-36s | %9s | %8s | %10s | %9s | %9s |\n' command "median s" "× dd" "ffmpeg ÷" "MB/s" "peak MiB"
  printf '|%s|%s|%s|%s|%s|%s|\n' "$(printf -- '-%.0s' {1..38})" "-----------" "----------" "------------" "-----------" "-----------"
  for i in "${!cmds[@]}"; do
    t=$(tr ' ' '\n' <<<"${times[$i]}" | grep . | median)
    q=$(tr ' ' '\n' <<<"${ratios[$i]}" | grep . | median)
    f=$(tr ' ' '\n' <<<"${vsff[$i]}" | grep . | median)
    m=$(tr ' ' '\n' <<<"${rss[$i]}" | grep . | sort -g | tail -n 1)
    printf '| %-36s | %9.4f | %8.2f | %10.2f | %9.0f | %9.1f |\n' "${labels[$i]}" "$t" "$q" "$f" \
      "$(awk -v s="$size" -v t="$t" 'BEGIN { print (t > 0 ? s / t / 1e6 : 0) }')" \
      "$(awk -v k="$m" 'BEGIN { print k / 1024 }')"
  done
  echo
  echo "probe (median of $probe_batch runs a round) takes 1/$(tr ' ' '\n' <<<"$vsffprobe" | grep . | median) of ffprobe's time (median of the rounds' ratios)"
  echo "demux -o takes $(tr ' ' '\n' <<<"$vscp" | grep . | median)× the time of cp to the same file system (median of the rounds' ratios)"
  unset times rss ratios vsff batch
done

# The longest wait per pin on a source that gives one block every 100 ms.
bench_live=${build:+$build/bench/bench_live}
if [ "$live" = 1 ] && [ -x "${bench_live:-}" ]; then
  echo
  echo "## live source, one block every 100 ms: longest wait for a new sample per pin"
  live_inputs=("tests/samples/dvd_ac3_mp2.vob 16384")
  if [ -s "$dir/pins34.vob" ]; then
    head -c $((16 * MB)) "$dir/pins34.vob" >"$work/pins34-head.vob"
    live_inputs+=("$work/pins34-head.vob 131072")
  fi
  for input in "${live_inputs[@]}"; do
    read -r live_file live_block <<<"$input"
    for mode in "" --queued; do
      echo
      "$bench_live" "$live_file" 0 "$live_block" --every 100 $mode |
        sed "s|^live pipe|$(basename "$live_file"): live pipe|"
    done
  done
fi

#!/usr/bin/env bash
# The library's word against the command's, on every sample file: the
# stream_facts example's facts of each stream equal `mpegsplit probe --json`'s
# facts of its pin, and after a seek to the middle its first video sample is a
# key frame at or before the time, at the entry point `mpegsplit demux --seek`
# starts at (the manifest's start time of the video, in the stream's clock).
# Usage: stream_facts_match_probe.sh STREAM_FACTS MPEGSPLIT SAMPLES_DIR
set -euo pipefail
facts=$1 cli=$2 samples=$3
command -v jq >/dev/null || { echo "jq is not installed"; exit 77; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
export MPEGSPLIT_REGISTRY="$tmp/registry.reg"
failures=0
fail() { echo "FAIL $1: $2"; failures=$((failures + 1)); }
keys='{codec, kind, sample_rate, channels, width, height} | with_entries(select(.value != null))'

for file in "$samples"/*.vob "$samples"/*.mpg; do
  name=$(basename "$file")
  "$cli" probe --json "$file" >"$tmp/probe.json"
  "$facts" "$file" >"$tmp/facts.jsonl"
  # probe numbers its pins from 1, the library its streams from 0.
  jq -c ".pins[] | {index: (.index - 1)} + (.stream // {} | $keys)" "$tmp/probe.json" >"$tmp/expected"
  jq -c "{index} + ($keys)" "$tmp/facts.jsonl" >"$tmp/actual"
  if ! diff "$tmp/expected" "$tmp/actual" >"$tmp/diff"; then
    fail "$name" "facts differ from probe's"; cat "$tmp/diff"
  fi

  # A seek to the middle of a file with video.
  video=$(jq -r '[.pins[] | select(.stream.kind == "video")] | length' "$tmp/probe.json")
  duration=$(jq -r '.duration // 0' "$tmp/probe.json")
  [ "$video" = 1 ] || continue
  t=$(jq -n "($duration / 2 * 10 | floor) / 10")
  [ "$(jq -n "$t > 0")" = true ] || continue
  line=$("$facts" "$file" "$t" | tail -1)
  echo "$name: $line"
  if [ "$(jq -r '.key_frame' <<<"$line")" != true ]; then fail "$name" "no key frame after seek($t)"; fi
  first=$(jq -r '.first_video_time' <<<"$line")
  if [ "$first" = null ] || [ "$(jq -n "$first <= $t + 0.0005")" != true ]; then
    fail "$name" "first video sample at $first, not at or before $t"
    continue
  fi
  rm -rf "$tmp/out"
  if "$cli" demux --quiet --seek "$t" "$file" -o "$tmp/out" >/dev/null 2>&1; then
    start=$(jq -r '.start_time' "$tmp/probe.json")
    demux=$(jq -r "[.pins[] | select(.name == \"Video\") | .start_time][0]" "$tmp/out/manifest.json")
    # null: video without times of its own (timed by the other streams).
    if [ "$demux" != null ] && [ "$(jq -n "($demux - $start - $first) | fabs < 0.002")" != true ]; then
      fail "$name" "demux --seek $t starts its video at $demux s of the clock, the library at $first s after $start"
    fi
  fi
done
[ "$failures" -eq 0 ] || { echo "$failures failures"; exit 1; }
echo "the library's facts and seeks agree with the command's"

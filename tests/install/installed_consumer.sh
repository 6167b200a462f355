#!/usr/bin/env bash
# An installation used the way a user uses it: mpegsplit is built in a fresh
# folder, installed into a prefix, and the build folder is removed. The prefix
# holds only the public headers. Then the example programs are built against the
# prefix, once through find_package and once through pkg-config alone (no
# standard named by the user, a consumer's own parser/ and winapi/ folders first
# on the include path), and run on a sample; the installed command probes the
# sample from the prefix and again after the prefix has been moved.
# Usage: installed_consumer.sh SOURCE_DIR
set -euo pipefail
src=$(cd "$1" && pwd)
sample="$src/tests/samples/dvd_ac3_mp2.vob"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
# Nothing may come from the environment of the build that runs this.
unset MPEGSPLIT_FILTER_MODULE
export MPEGSPLIT_REGISTRY="$tmp/registry.reg"

# Each step's output is shown only when it fails.
quiet() {
  "$@" >"$tmp/step.log" 2>&1 || { cat "$tmp/step.log"; echo "failed: $*"; exit 1; }
}

generator=()
if command -v ninja >/dev/null; then generator=(-G Ninja); fi

quiet cmake -S "$src" -B "$tmp/build" "${generator[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DMPEGSPLIT_BUILD_TESTS=OFF -DMPEGSPLIT_BUILD_BENCH=OFF \
      -DCMAKE_INSTALL_PREFIX="$tmp/prefix"
quiet cmake --build "$tmp/build" -j4
quiet cmake --install "$tmp/build"
rm -rf "$tmp/build"

echo "== installed headers"
headers=$(cd "$tmp/prefix/include" && find . -type f | sort)
if [ "$headers" != "$(printf './mpegsplit/Demuxer.h\n./mpegsplit/FilterSource.h')" ]; then
  echo "installed headers beyond the public ones:"; echo "$headers"; exit 1
fi

# A consumer's own folders named like the library's internal ones: any of them
# reached from a public header stops the build.
mkdir -p "$tmp/own/parser" "$tmp/own/winapi"
for h in parser/StreamFormats.h parser/StreamParser.h winapi/Interfaces.h winapi/WinTypes.h; do
  echo '#error "the consumer'"'"'s own header was included"' >"$tmp/own/$h"
done

expect_counts() {
  local out
  out=$("$@" "$sample")
  echo "$out"
  grep -q "^0 Video .* 520 packets, first time" <<<"$out"
  grep -q "^1 AC3 .* 120 packets" <<<"$out"
  grep -q "^2 Audio .* 119 packets" <<<"$out"
}

# stream_facts: the facts of each stream, then a seek and its first video sample.
expect_facts() {
  local out
  out=$("$@" "$sample" 5)
  echo "$out"
  grep -qx '{"index":0,"codec":"mpeg2video","kind":"video","width":720,"height":480}' <<<"$out"
  grep -qx '{"index":1,"codec":"ac3","kind":"audio","sample_rate":48000,"channels":2}' <<<"$out"
  grep -qx '{"index":2,"codec":"mp2","kind":"audio","sample_rate":48000,"channels":1}' <<<"$out"
  grep -q '^{"seek":5,"first_video_time":4\.[0-9]*,"key_frame":true}$' <<<"$out"
}

echo "== find_package(mpegsplit)"
quiet cmake -S "$src/examples" -B "$tmp/consumer" "${generator[@]}" -DCMAKE_PREFIX_PATH="$tmp/prefix" \
      -DCMAKE_CXX_FLAGS="-I$tmp/own"
quiet cmake --build "$tmp/consumer"
expect_counts "$tmp/consumer/stream_counts"
expect_facts "$tmp/consumer/stream_facts"

echo "== pkg-config mpegsplit"
pcdir=$(dirname "$(find "$tmp/prefix" -name mpegsplit.pc | head -1)")
export PKG_CONFIG_PATH="$pcdir"
module=$(pkg-config --variable=filtermodule mpegsplit)
test -f "$module"
# shellcheck disable=SC2046
c++ -I"$tmp/own" $(pkg-config --cflags mpegsplit) \
    "$src/examples/stream_counts.cpp" -o "$tmp/pc_counts" $(pkg-config --libs mpegsplit)
expect_counts "$tmp/pc_counts"
# shellcheck disable=SC2046
c++ -I"$tmp/own" $(pkg-config --cflags mpegsplit) \
    "$src/examples/stream_facts.cpp" -o "$tmp/pc_facts" $(pkg-config --libs mpegsplit)
expect_facts "$tmp/pc_facts"

echo "== installed command"
"$tmp/prefix/bin/mpegsplit" probe "$sample" | grep -q "3 pins"
mv "$tmp/prefix" "$tmp/moved"
"$tmp/moved/bin/mpegsplit" probe "$sample" | grep -q "3 pins"
echo "installed consumers work"

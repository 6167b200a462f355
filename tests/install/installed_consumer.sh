#!/usr/bin/env bash
# An installation used the way a user uses it: mpegsplit is built in a fresh
# folder, installed into a prefix, and the build folder is removed. Then the
# example program is built against the prefix, once through find_package and
# once through pkg-config, and run on a sample; the installed command probes
# the sample from the prefix and again after the prefix has been moved.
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

# A prefix configured at a place that does not exist: the installation is made
# elsewhere with --prefix, so no path compiled into it can be the one used.
quiet cmake -S "$src" -B "$tmp/build" "${generator[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DMPEGSPLIT_BUILD_TESTS=OFF -DMPEGSPLIT_BUILD_BENCH=OFF \
      -DCMAKE_INSTALL_PREFIX=/nonexistent/mpegsplit-prefix
quiet cmake --build "$tmp/build" -j4
quiet cmake --install "$tmp/build" --prefix "$tmp/prefix"
rm -rf "$tmp/build"

expect_counts() {
  local out
  out=$("$@" "$sample")
  echo "$out"
  grep -q "^0 Video .* 520 packets, first time" <<<"$out"
  grep -q "^1 AC3 .* 120 packets" <<<"$out"
  grep -q "^2 Audio .* 119 packets" <<<"$out"
}

echo "== find_package(mpegsplit)"
quiet cmake -S "$src/examples" -B "$tmp/consumer" "${generator[@]}" -DCMAKE_PREFIX_PATH="$tmp/prefix"
quiet cmake --build "$tmp/consumer"
expect_counts "$tmp/consumer/stream_counts"

echo "== pkg-config mpegsplit"
pcdir=$(dirname "$(find "$tmp/prefix" -name mpegsplit.pc | head -1)")
export PKG_CONFIG_PATH="$pcdir"
module=$(pkg-config --variable=filtermodule mpegsplit)
# shellcheck disable=SC2046
c++ -std=c++20 $(pkg-config --cflags mpegsplit) -DMPEGSPLIT_INSTALLED_FILTER_MODULE="\"$module\"" \
    "$src/examples/stream_counts.cpp" -o "$tmp/pc_counts" $(pkg-config --libs mpegsplit)
expect_counts "$tmp/pc_counts"

echo "== installed command"
"$tmp/prefix/bin/mpegsplit" probe "$sample" | grep -q "3 pins"
mv "$tmp/prefix" "$tmp/moved"
"$tmp/moved/bin/mpegsplit" probe "$sample" | grep -q "3 pins"
echo "installed consumers work"

#!/usr/bin/env bash
# Builds mpegsplit, splits the DVD sample shipped in the repository and shows what came out.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target mpegsplit mpegsplit_filter
out=build/demo
mkdir -p "$out"
build/mpegsplit probe tests/samples/dvd_ac3_mp2.vob
echo
build/mpegsplit demux tests/samples/dvd_ac3_mp2.vob -o "$out/dvd_ac3_mp2.streams" --force
echo
ls -l "$out/dvd_ac3_mp2.streams"

#!/usr/bin/env bash
# Cross-builds the filter module for Windows with mingw-w64, 32-bit and 64-bit:
# build-windows-i686/mpegsplit_filter.ax and build-windows-x86_64/mpegsplit_filter.ax,
# each with its test program WineGraphTest.exe, warnings as errors. Installs the
# compilers it lacks.
# Usage: scripts/build-windows.sh [i686|x86_64 ...]
set -euo pipefail
cd "$(dirname "$0")/.."
archs=("$@")
if [ ${#archs[@]} -eq 0 ]; then archs=(i686 x86_64); fi
packages=(cmake ninja-build)
for a in "${archs[@]}"; do
  case "$a" in
    i686|x86_64) packages+=("g++-mingw-w64-${a//_/-}-posix" "mingw-w64-${a//_/-}-dev") ;;
    *) echo "build-windows.sh: unknown architecture '$a' (i686 or x86_64)" >&2; exit 2 ;;
  esac
done
scripts/install-deps.sh "${packages[@]}"
for a in "${archs[@]}"; do
  cmake -S . -B "build-windows-$a" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMPEGSPLIT_WERROR=ON \
        -DCMAKE_TOOLCHAIN_FILE="cmake/$a-w64-mingw32.cmake" >/dev/null
  cmake --build "build-windows-$a" -j"${MPEGSPLIT_JOBS:-$(nproc)}"
done

#!/usr/bin/env bash
# Builds mpegsplit with GCC and Clang in the Debug, Release and RelWithDebInfo
# build types, warnings as errors, and names every combination that fails.
# Each build is in build-matrix-COMPILER-TYPE; nothing is run. Takes six full
# builds of time, so CI leaves it to developers (run it before changing
# compiler flags or the standard library's usage in bulk).
# Usage: scripts/build-matrix.sh [JOBS]
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${1:-4}
scripts/install-deps.sh
scripts/install-deps.sh clang
failed=()
for compiler in gcc clang; do
  case "$compiler" in
    gcc) cc=gcc; cxx=g++ ;;
    clang) cc=clang; cxx=clang++ ;;
  esac
  for type in Debug Release RelWithDebInfo; do
    build="build-matrix-$compiler-${type,,}"
    echo "== $compiler $type"
    if ! { cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="$type" -DCMAKE_C_COMPILER="$cc" \
             -DCMAKE_CXX_COMPILER="$cxx" -DMPEGSPLIT_WERROR=ON >/dev/null &&
           cmake --build "$build" -j"$jobs"; }; then
      failed+=("$compiler $type")
    fi
  done
done
if [ ${#failed[@]} -gt 0 ]; then
  printf 'build-matrix.sh: failed: %s\n' "${failed[@]}" >&2
  exit 1
fi
echo "build-matrix.sh: all six builds are free of warnings"

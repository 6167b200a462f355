#!/usr/bin/env bash
# Builds mpegsplit and runs its whole test suite.
# Usage: scripts/test.sh [--sanitize address|thread] [build-dir]
set -euo pipefail
cd "$(dirname "$0")/.."
sanitize=""
if [ "${1:-}" = "--sanitize" ]; then
  sanitize=$2
  shift 2
fi
build=${1:-build${sanitize:+-$sanitize}}
scripts/install-deps.sh
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMPEGSPLIT_WERROR=ON \
      -DMPEGSPLIT_SANITIZE="$sanitize" >/dev/null
cmake --build "$build" -j"$(nproc)"
if [ "$sanitize" = "thread" ]; then
  export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1"
fi
ctest --test-dir "$build" --output-on-failure -j"$(nproc)" --timeout 300

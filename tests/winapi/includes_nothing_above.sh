#!/usr/bin/env bash
# The stand-in for what Windows provides stands on its own, as the system does:
# nothing under winapi/ includes the base classes, the filter, the host, the
# library or the command. Prints each offending include; fails when there is one.
set -u
root=${1:?usage: includes_nothing_above.sh SOURCE_DIR}
found=$(grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"(baseclasses|filter|parser|input|output|host|analysis|api|tools)/' \
  "$root/winapi" || true)
if [ -n "$found" ]; then
  printf '%s\n' "$found"
  exit 1
fi

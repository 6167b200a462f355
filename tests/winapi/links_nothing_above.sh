#!/usr/bin/env bash
# The stand-in for what Windows provides links as the system does: no object
# built from winapi/ (its runtime included) needs a symbol that an object built
# from baseclasses/ defines. Prints each such symbol; fails when there is one,
# skips (77) without nm or without the objects.
set -u
objects=${1:?usage: links_nothing_above.sh OBJECT_DIR (CMakeFiles/mpegsplit_platform.dir)}
command -v nm >/dev/null || exit 77
mapfile -t below < <(find "$objects/winapi" -name '*.o' 2>/dev/null)
mapfile -t above < <(find "$objects/baseclasses" -name '*.o' 2>/dev/null)
[ ${#below[@]} -gt 0 ] && [ ${#above[@]} -gt 0 ] || exit 77
needed=$(nm -u "${below[@]}" | awk 'NF == 2 && $1 == "U" { print $2 }' | sort -u)
defined=$(nm --defined-only "${above[@]}" | awk 'NF == 3 && $2 ~ /^[TWDBRVu]$/ { print $3 }' | sort -u)
found=$(comm -12 <(printf '%s\n' "$needed") <(printf '%s\n' "$defined"))
if [ -n "$found" ]; then
  printf '%s\n' "$found" | c++filt | sed 's/^/winapi needs a base-class symbol: /'
  exit 1
fi

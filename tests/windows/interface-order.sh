#!/usr/bin/env bash
# Compares every COM interface the Linux stand-in declares for the system
# (winapi/Unknown.h, winapi/Interfaces.h; base-class interfaces left out) with the system's own declaration in the Windows SDK
# headers: the same base interface and the same methods in the same order, which
# is the vtable a host calls through. Prints each difference; exit 1 if any,
# 77 (skipped) when the headers are not installed.
# Usage: tests/windows/interface-order.sh [SDK_INCLUDE_DIR]
set -euo pipefail
cd "$(dirname "$0")/../.."
sdk=${1:-/usr/share/mingw-w64/include}
if [ ! -f "$sdk/strmif.h" ]; then
  echo "skipped: no Windows SDK headers in $sdk"
  exit 77
fi

# "NAME BASE METHOD..." per interface of our declarations.
ours() {
  # Only the Linux-only parts: what stands in for the system there.
  awk '
    /^#if defined\(_WIN32\)/ { block = "windows"; next }
    /^#if !defined\(_WIN32\)/ { block = "linux"; next }
    /^#else/ && block == "windows" { block = "linux"; next }
    /^#endif/ { block = ""; next }
    block != "linux" { next }
    /^struct I[A-Za-z0-9_]+( : I[A-Za-z0-9_]+)? \{/ {
      name = $2; base = ($3 == ":") ? $4 : "-"; methods = ""; inside = 1; next
    }
    inside && /^};/ { print name, base methods; inside = 0; next }
    inside && /virtual / {
      line = $0; sub(/\(.*/, "", line); n = split(line, w, /[ *&]+/); methods = methods " " w[n]
    }
  ' winapi/Unknown.h winapi/Interfaces.h
}

# The same for one interface of the SDK headers (their C++ declarations).
theirs() {
  awk -v want="$1" '
    $0 ~ "^" want " : public I[A-Za-z0-9_]+$" { base = $4; methods = ""; inside = 1; next }
    $0 == want && !inside { base = "-"; methods = ""; inside = 1; next }
    inside && /^};/ { print want, base methods; exit }
    inside && /virtual .*STDMETHODCALLTYPE/ {
      line = $0; sub(/\(.*/, "", line); n = split(line, w, /[ *&]+/); methods = methods " " w[n]
    }
  ' "$sdk"/unknwnbase.h "$sdk"/objidl.h "$sdk"/strmif.h "$sdk"/control.h "$sdk"/ocidl.h "$sdk"/unknwn.h 2>/dev/null |
    head -n1
}

checked=0
differ=0
while read -r name rest; do
  mine="$name $rest"
  system=$(theirs "$name")
  if [ -z "$system" ]; then
    echo "DIFFERS: $name: not declared in the SDK headers"
    differ=$((differ + 1))
  elif [ "$system" != "$mine" ]; then
    echo "DIFFERS: $name"
    echo "  ours:   $mine"
    echo "  system: $system"
    differ=$((differ + 1))
  fi
  checked=$((checked + 1))
done < <(ours)
echo "$checked interfaces compared, $differ differ"
[ "$checked" -gt 0 ] && [ "$differ" -eq 0 ]

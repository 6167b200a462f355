#!/usr/bin/env bash
# Each layer includes nothing above it. The stand-in for what Windows provides
# (winapi/, its runtime included) stands on its own, as the system does; the base
# classes stand on it alone; the parser stands on the byte readers, the system's
# types and the few base-class values it builds its media types and times with;
# the analysis layer knows nothing of the library, the command or a graph; and
# nothing but the command includes the command's code; the module's class table
# (filter/) names the Windows module's spooled source (source/), which stands on
# the host's spool; the system's runtime is
# reached through CoCreateInstance alone. And winapi/ declares only
# what Windows provides: the splitter's own event codes are the filter's, the
# base classes' helpers (llMulDiv, SaturatingAdd) the base classes'.
# Prints each offending include with the rule it breaks; fails when there is one.
set -u
root=${1:?usage: includes_nothing_above.sh SOURCE_DIR}

# layer folder | what its includes may name (an extended regular expression)
rules=(
  'winapi|^winapi/'
  'baseclasses|^(baseclasses|winapi)/'
  'parser|^(parser|winapi)/|^baseclasses/(MediaType|Int128|SaturatingAdd)\.h$'
  'analysis|^(analysis|parser|baseclasses|winapi)/'
  'filter|^(filter|input|output|parser|baseclasses|winapi)/|^source/(CSpooledSourceFilter|SpooledSourceSetup)\.h$'
  'source|^(source|host|filter|input|output|parser|baseclasses|winapi)/'
  'input|^(filter|input|output|parser|baseclasses|winapi)/'
  'output|^(filter|input|output|parser|baseclasses|winapi)/'
  'dvd|^(dvd|host|analysis|parser|baseclasses|winapi)/'
  'host|^(host|filter|input|output|analysis|parser|baseclasses|winapi)/'
  'include|^mpegsplit/'
  'api|^(api|mpegsplit|host|dvd|analysis|filter|input|output|parser|baseclasses|winapi)/'
)

failed=0
for rule in "${rules[@]}"; do
  layer=${rule%%|*}
  allowed=${rule#*|}
  [ -d "$root/$layer" ] || continue
  while IFS= read -r hit; do
    [ -n "$hit" ] || continue
    # hit: FILE:LINE:#include "NAME"
    name=$(printf '%s\n' "$hit" | sed -E 's/^[^:]*:[0-9]+:[[:space:]]*#[[:space:]]*include[[:space:]]*"([^"]*)".*/\1/')
    if ! printf '%s\n' "$name" | grep -qE "$allowed"; then
      printf '%s   (%s/ may include only %s)\n' "${hit#"$root"/}" "$layer" "$allowed"
      failed=1
    fi
  done < <(grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' --include='*.h' --include='*.cpp' "$root/$layer")
done

# The system's runtime (winapi/runtime/) is reached by the layers that the module
# is built of only through CoCreateInstance, as on Windows: never its filter
# mapper or its module loader by name.
for layer in baseclasses parser analysis filter input output; do
  [ -d "$root/$layer" ] || continue
  while IFS= read -r hit; do
    [ -n "$hit" ] || continue
    case "$hit" in
      *'"winapi/runtime/CoCreateInstance.h"'*) ;;
      *) printf '%s   (%s/ reaches the runtime only through CoCreateInstance)\n' "${hit#"$root"/}" "$layer"
         failed=1 ;;
    esac
  done < <(grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"winapi/runtime/' --include='*.h' --include='*.cpp' "$root/$layer")
done

# Names that are the project's, not the system's, must not be declared under winapi/.
while IFS= read -r hit; do
  [ -n "$hit" ] || continue
  printf '%s   (not the system'"'"'s: declared by the layer that owns it)\n' "${hit#"$root"/}"
  failed=1
done < <(grep -rnwE 'EC_MPEGSPLIT_[A-Z_]+|SaturatingAdd|llMulDiv|Int64x32Div32' "$root/winapi")
exit $failed

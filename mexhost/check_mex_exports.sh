#!/bin/sh
# Checks that a MEX file exports mexFunction and nothing but it and
# mexfilerequiredapiversion, and that nothing keeps it loaded after dlclose:
# no STB_GNU_UNIQUE symbol, no NODELETE flag.
# Usage: check_mex_exports.sh FILE.mexa64   (exit 0: clean, 1: not, 2: usage)
set -u
if [ $# -ne 1 ]; then
  echo "usage: $0 FILE.mexa64" >&2
  exit 2
fi
if [ ! -f "$1" ]; then
  echo "$0: $1: no such file (not built?)" >&2
  exit 2
fi
file=$1
for tool in nm readelf; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "$0: $tool is missing (install binutils)" >&2
    exit 2
  fi
done

status=0
if ! listing=$(nm -D --defined-only "$file"); then
  echo "$file: nm failed" >&2
  exit 1
fi
symbols=$(printf '%s\n' "$listing" | awk 'NF >= 3 { print $3 }')
# mexfilerequiredapiversion is optional, as it is for MATLAB.
if ! printf '%s\n' "$symbols" | grep -qx mexFunction; then
  echo "$file: does not export mexFunction" >&2
  status=1
fi
extra=$(printf '%s\n' "$symbols" | grep -vx -e mexFunction -e mexfilerequiredapiversion -e '')
if [ -n "$extra" ]; then
  echo "$file: exports more than its entry points:" >&2
  printf '%s\n' "$extra" | sed 's/^/  /' >&2
  status=1
fi
unique=$(readelf --dyn-syms -W "$file" | awk '$5 == "UNIQUE" { print $8 }')
if [ -n "$unique" ]; then
  echo "$file: has UNIQUE (STB_GNU_UNIQUE) symbols, dlclose would not unload it:" >&2
  printf '%s\n' "$unique" | sed 's/^/  /' >&2
  status=1
fi
if readelf -d -W "$file" | grep -q 'FLAGS_1.*NODELETE'; then
  echo "$file: is marked NODELETE, dlclose would not unload it" >&2
  status=1
fi
[ $status -eq 0 ] && echo "$file: exports only its entry points, nothing keeps it loaded"
exit $status

#!/bin/sh
# Checks that a Windows MEX file (.mexw64) exports mexFunction, at most also
# mexfilerequiredapiversion, nothing else, and that it needs no DLL beyond
# the system's and MATLAB's (libmx.dll, libmex.dll): no MinGW runtime DLL.
# Usage: check_mexw64_exports.sh FILE.mexw64   (exit 0: clean, 1: not, 2: usage)
set -u
if [ $# -ne 1 ] || [ ! -f "$1" ]; then
  echo "usage: $0 FILE.mexw64 (an existing file)" >&2
  exit 2
fi
objdump=x86_64-w64-mingw32-objdump
if ! command -v "$objdump" >/dev/null 2>&1; then
  echo "$0: $objdump is missing (install binutils-mingw-w64-x86-64)" >&2
  exit 2
fi
dump=$("$objdump" -p "$1") || { echo "$1: objdump failed" >&2; exit 1; }
# The name table of the export directory: lines "[ n] name" after its heading.
exports=$(printf '%s\n' "$dump" | sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' |
          sed -n 's/^[[:space:]]*\[[[:space:]]*[0-9]*\][[:space:]]*//p')
status=0
if ! printf '%s\n' "$exports" | grep -qx mexFunction; then
  echo "$1: mexFunction is not exported" >&2
  status=1
fi
extra=$(printf '%s\n' "$exports" | grep -vx -e mexFunction -e mexfilerequiredapiversion -e '')
if [ -n "$extra" ]; then
  echo "$1: exports more than the entry points:" >&2
  printf '  %s\n' $extra >&2
  status=1
fi
dlls=$(printf '%s\n' "$dump" | sed -n 's/^[[:space:]]*DLL Name: //p')
for dll in $dlls; do
  case $(printf '%s' "$dll" | tr 'A-Z' 'a-z') in
    libmx.dll|libmex.dll|kernel32.dll|msvcrt.dll|ucrtbase.dll|api-ms-win-*|advapi32.dll|ntdll.dll|user32.dll|ws2_32.dll) ;;
    *) echo "$1: needs $dll, which MATLAB does not provide" >&2; status=1 ;;
  esac
done
exit $status

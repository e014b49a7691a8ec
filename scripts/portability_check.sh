#!/usr/bin/env bash
# Compiles and links the MEX file's POSIX sources (gateway/, stack/, host/,
# velm/, without tests) with clang++ and libc++, as the macOS toolchain would: a
# check that nothing GNU- or libstdc++-only is left outside the platform
# files. The MEX API comes from the stand-in's headers; its symbols stay
# undefined in the shared object, as they do before MATLAB loads it.
# Usage: portability_check.sh BUILD_DIR   (exit 77 without clang++ or libc++)
set -euo pipefail
cd "$(dirname "$0")/.."
out=${1:?usage: $0 BUILD_DIR}
if ! command -v clang++ >/dev/null 2>&1; then
  echo "portability check skipped: clang++ not found" >&2
  exit 77
fi
if ! echo '#include <vector>' | clang++ -stdlib=libc++ -x c++ -fsyntax-only - 2>/dev/null; then
  echo "portability check skipped: libc++ not installed (libc++-dev)" >&2
  exit 77
fi
mkdir -p "$out"
flags=(-std=c++17 -stdlib=libc++ -O1 -fPIC -fvisibility=hidden -fvisibility-inlines-hidden
       -Wall -Wextra -Werror -I. -Imexhost/include)
# The POSIX sources of the MEX file.
. scripts/mex_sources.sh
sources=$(mex_sources posix)
printf '%s\n' $sources | xargs -P "$(nproc)" -I{} sh -c \
  'clang++ "$@" -c "{}" -o "'"$out"'/$(echo "{}" | tr / _).o"' _ "${flags[@]}"
clang++ -stdlib=libc++ -shared -pthread -o "$out/nubrel_store.mexa64" "$out"/*.o -lrt
# No thread-local storage in the MEX file: macOS does not unload a library
# that has some (dlclose does nothing then, so `clear` would neither remove
# the stack file nor rebuild a refused stack).
if readelf -lW "$out/nubrel_store.mexa64" | grep -qE '^ +TLS '; then
  echo "portability check: the MEX file has thread-local storage (a thread_local): macOS would not unload it" >&2
  exit 1
fi
echo "portability check: $(printf '%s\n' $sources | wc -l) sources compiled and linked with clang++ -stdlib=libc++"

#!/usr/bin/env bash
# Makes sure the Debian packages of one job are installed:
#   deps.sh demo   what scripts/demo.sh needs: the compiler, CMake and Ninja,
#                  Octave with its headers, and the libraries that the MEX
#                  file links where they are installed (the Debian packages
#                  of the library lines of octave/mex_sources.txt)
#   deps.sh test   what scripts/test.sh needs: the demo's packages and those
#                  of every suite, check and benchmark (the default)
# As root it installs what is missing with apt-get; otherwise it prints the
# exact command to run and fails.
set -euo pipefail
cd "$(dirname "$0")/.."

job=${1:-test}
case "$job" in
  demo|test) ;;
  *) echo "usage: bash scripts/deps.sh [demo|test]" >&2; exit 2 ;;
esac

# The library lines: "library LIB HEADER DEFINE PLATFORMS DEBIAN".
libraries=()
while read -r kind _ _ _ platforms debian _; do
  if [ "$kind" = library ] && [ "$debian" != - ] && [[ ",$platforms," == *,linux,* ]]; then
    libraries+=("$debian")
  fi
done < octave/mex_sources.txt

packages=(cmake ninja-build g++ octave liboctave-dev "${libraries[@]}")
if [ "$job" = test ]; then
  # make: the Windows tree is built with Unix Makefiles. clang and libc++:
  # the fuzzer and the portability and MSVC checks. libstxxl-dev and fio:
  # the benchmark peers; gnuplot-nox and fonts-freefont-otf let Octave draw
  # the benchmark charts without a display (bench/plot_results.m).
  # libopenmpi-dev and openmpi-bin: MB_MPIO and its suites.
  packages+=(make libgtest-dev libgmock-dev googletest
             clang libclang-rt-14-dev libc++-dev libc++abi-dev libstxxl-dev fio gnuplot-nox fonts-freefont-otf
             g++-mingw-w64-x86-64 binutils-mingw-w64-x86-64 wine wine64
             libopenmpi-dev openmpi-bin)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -eq 0 ]; then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
else
  echo "missing Debian packages; install them with:" >&2
  echo "  sudo apt-get install ${missing[*]}" >&2
  exit 1
fi

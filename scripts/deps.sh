#!/usr/bin/env bash
# Makes sure the Debian packages that the build, the tests and the demo need
# are installed. As root it installs what is missing with apt-get; otherwise it
# prints the exact command to run and fails.
set -euo pipefail

# gnuplot-nox and fonts-freefont-otf let Octave draw the benchmark charts
# without a display (bench/plot_results.m).
packages=(cmake ninja-build g++ make libgtest-dev libgmock-dev octave liboctave-dev
          clang libclang-rt-14-dev libc++-dev libc++abi-dev libstxxl-dev fio gnuplot-nox fonts-freefont-otf
          g++-mingw-w64-x86-64 binutils-mingw-w64-x86-64 googletest wine wine64
          libopenmpi-dev openmpi-bin libaio-dev libblosc-dev)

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

#!/usr/bin/env bash
# Makes the Octave package nubrel-<version>.tar.gz (default folder: build/)
# and prints its path. Needs only cmake; the package itself builds with
# Octave's mkoctfile alone:
#   pkg install nubrel-<version>.tar.gz; pkg load nubrel; pkg test nubrel
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
out="${1:-$root/build}"
mkdir -p "$out"
cmake -DNUBREL_ROOT="$root" -DNUBREL_OUT="$out" -P "$root/octave/package.cmake"

#!/usr/bin/env bash
# The main job: builds the Octave MEX file (and the Octave package) in
# build/demo, without the suites and benchmarks, and runs the Octave demo.
# It needs only what `bash scripts/deps.sh demo` installs.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh demo
cmake -S . -B build/demo -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNUBREL_BUILD_TESTS=OFF >/dev/null
cmake --build build/demo -j "$(nproc)"
if [ ! -x build/demo/octave/run_demo.sh ]; then
  echo "error: the Octave MEX file was not built: mkoctfile or octave-cli is missing" >&2
  exit 1
fi
build/demo/octave/run_demo.sh

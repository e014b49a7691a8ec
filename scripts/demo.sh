#!/usr/bin/env bash
# The main job: builds the MEX files and runs the Octave demo.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/release -j "$(nproc)"
if [ -x build/release/octave/run_demo.sh ]; then
  build/release/octave/run_demo.sh
else
  echo "built: $(ls build/release/gateway/*.mexa64 2>/dev/null)"
fi

#!/usr/bin/env bash
# Full benchmark run: builds the release tree, runs every table of
# nubrel_bench with the full volumes, then the Octave timings, and writes
# everything to one Markdown result file (printed as it goes).
#
#   bash bench/run_full.sh [nubrel_bench options...]
#
# Environment: BUILD_DIR (default build/release), BENCH_DIR (where the data
# files go; default $TMPDIR or /tmp), RESULTS (the result file; default
# bench/results/full-<host>-<date>.md), REPS (default 3).
# Extra arguments go to nubrel_bench, e.g. --volume=4G or the items.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$root/build/release}"
data="${BENCH_DIR:-${TMPDIR:-/tmp}}"
reps="${REPS:-3}"
mkdir -p "$root/bench/results"
results="${RESULTS:-$root/bench/results/full-$(hostname -s)-$(date +%Y%m%d-%H%M).md}"

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
targets=(nubrel_bench stxxl_bench nubrel_store bench_empty_mex)
if cmake --build "$build" --target help | grep -q '^nubrel_store_octave'; then
  targets+=(nubrel_store_octave)
fi
cmake --build "$build" --target "${targets[@]}" -j "$(nproc)"

# The large-value table needs the volume once (plus the pool); the memory
# table 16 GiB. Say so before the run rather than failing half-way.
need=$((20 * 1024 * 1024 * 1024))
avail=$(df --output=avail -B1 "$data" | tail -1)
if [ "$avail" -lt "$need" ]; then
  echo "run_full.sh: $data has $((avail / 1024 / 1024)) MiB free; 20 GiB are needed" >&2
  exit 1
fi

{
  echo "# nubrel_store benchmarks, $(date -u +'%Y-%m-%d %H:%M UTC')"
  echo
  echo "Produced by \`bash bench/run_full.sh $*\` (REPS=$reps, data in $data)."
} | tee "$results"
status=0
"$build/bench/nubrel_bench" --dir="$data" --reps="$reps" "$@" | tee -a "$results" || status=$?

octave_mex="$build/octave/nubrel_store.mex"
if [ -f "$octave_mex" ] && command -v octave-cli >/dev/null; then
  octave-cli --quiet --norc --no-history --eval \
    "addpath('$root/bench'); octave_bench('$build/octave', false, '$results.octave');" \
    || status=$?
  [ -f "$results.octave" ] && cat "$results.octave" >> "$results" && rm -f "$results.octave"
else
  echo "- Octave timings skipped: $octave_mex not built" | tee -a "$results"
fi
echo "results: $results" >&2
exit $status

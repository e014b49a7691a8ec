#!/usr/bin/env bash
# Octave from a fresh process against fio on the same directory, same run:
# each round starts a new octave-cli per MEX file (push then pop 2 GiB of
# 1 MiB arrays, default configuration), then fio with direct I/O, libaio,
# 8 MiB blocks, iodepth 8: a sequential write of a fresh 2 GiB file, then a
# sequential read of it. Rounds alternate; prints every round and a
# Markdown table of min/median/max and the ratios of each round's rates to
# fio's of the same round.
#
#   bash bench/octave_throughput.sh DIR MEXDIR [MEXDIR2 ...]
#
# Environment: ROUNDS (default 3), GIB (default 2).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
dir="$1"; shift
mexdirs=("$@")
rounds="${ROUNDS:-3}"
gib="${GIB:-2}"
mib=$(awk -v g="$gib" 'BEGIN{printf "%d", g*1024}')
mkdir -p "$dir"
log="$(mktemp)"
trap 'rm -f "$log" "$dir/octave_throughput.fio"' EXIT

echo "dir $dir ($(df --output=fstype "$dir" | tail -1)), $gib GiB, $rounds rounds, $(nproc) CPUs"
for ((r = 1; r <= rounds; r++)); do
  order=$(seq 0 $((${#mexdirs[@]} - 1)))
  ((r % 2 == 0)) && order=$(echo "$order" | tac)   # alternate the order of the MEX files
  for m in $order; do
    load=$(cut -d' ' -f1 /proc/loadavg)
    line=$(octave-cli --quiet --norc --no-history --eval \
      "addpath('$root/bench'); octave_throughput('${mexdirs[$m]}', '$dir', $gib);" | grep '^push_gbps')
    echo "round $r mex$m $line load $load" | tee -a "$log"
  done
  load=$(cut -d' ' -f1 /proc/loadavg)
  rm -f "$dir/octave_throughput.fio"
  w=$(fio --name=w --filename="$dir/octave_throughput.fio" --rw=write --bs=8M --iodepth=8 \
        --ioengine=libaio --direct=1 --size="$mib"M --end_fsync=1 --output-format=terse --terse-version=3 \
        | awk -F';' '{print $48}')
  rd=$(fio --name=r --filename="$dir/octave_throughput.fio" --rw=read --bs=8M --iodepth=8 \
        --ioengine=libaio --direct=1 --size="$mib"M --output-format=terse --terse-version=3 \
        | awk -F';' '{print $7}')
  rm -f "$dir/octave_throughput.fio"
  # terse v3: field 7 read bandwidth, field 48 write bandwidth, KiB/s
  echo "round $r fio push_gbps $(awk -v b="$w" 'BEGIN{printf "%.4f", b*1024/1e9}') pop_gbps $(awk -v b="$rd" 'BEGIN{printf "%.4f", b*1024/1e9}') load $load" | tee -a "$log"
done

python3 - "$log" "${#mexdirs[@]}" "${mexdirs[@]}" <<'PY'
import sys, statistics as st
log, nm, names = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
rows = {}
for line in open(log):
    f = line.split()
    rnd, who = int(f[1]), f[2]
    rows.setdefault(who, {})[rnd] = (float(f[4]), float(f[6]), float(f[-1]))
def mmm(v): return "%.2f / %.2f / %.2f" % (min(v), st.median(v), max(v))
fio = rows["fio"]
print()
print("| 1 MiB arrays | push GB/s min / median / max | pop GB/s min / median / max | push / fio | pop / fio | load (1 min) |")
print("|:--|--:|--:|--:|--:|--:|")
for who in ["mex%d" % i for i in range(nm)] + ["fio"]:
    d = rows[who]
    pu = [d[k][0] for k in sorted(d)]; po = [d[k][1] for k in sorted(d)]
    ld = [d[k][2] for k in sorted(d)]
    name = "fio libaio direct, 8 MiB, iodepth 8" if who == "fio" else "nubrel_store " + names[int(who[3:])]
    if who == "fio":
        rp = ro = "1"
    else:
        rp = mmm([d[k][0] / fio[k][0] for k in sorted(d)])
        ro = mmm([d[k][1] / fio[k][1] for k in sorted(d)])
    print("| %s | %s | %s | %s | %s | %.1f-%.1f |" % (name, mmm(pu), mmm(po), rp, ro, min(ld), max(ld)))
PY

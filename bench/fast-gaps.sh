#!/usr/bin/env bash
# What the fast sender spends on a noisy line with many gaps open at once:
# one file from ferry to ferry over the simulated cable (tools/cable), per
# seed the characters the sender wrote, the blocks that came more than once
# (the receiver had every byte of them already), the blocks sent again, and
# the efficiency (payload bytes/s over baud/10).
#
#   bench/fast-gaps.sh [-b BAUD] [-l MS] [-f FLIP] [-s SEEDS] [-k KB] [-t S] [-B BUILD]
#
# Defaults: 921600 baud, 20 ms each way, one bit flipped per 1000
# characters both ways, seeds 1..3, a random file of 200 KiB, a run ended
# after 600 s (-t). BUILD is a build directory of ferry and the cable
# (default build/bench, built here without sanitizers).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
baud=921600 latency=20 flip=1e-3 seeds=3 kb=200 limit=600 build=
while getopts "b:l:f:s:k:t:B:h" opt; do
  case $opt in
    b) baud=$OPTARG ;;
    l) latency=$OPTARG ;;
    f) flip=$OPTARG ;;
    s) seeds=$OPTARG ;;
    k) kb=$OPTARG ;;
    t) limit=$OPTARG ;;
    B) build=$OPTARG ;;
    *) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 2 ;;
  esac
done
[ -n "$build" ] && build=$(cd "$build" && pwd)
if [ -z "$build" ]; then
  build=$top/build/bench
  generator=()
  command -v ninja >/dev/null 2>&1 && [ ! -f "$build/Makefile" ] && generator=(-G Ninja)
  cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=Release -DFERRY_TESTS=OFF "${generator[@]}" >/dev/null
  cmake --build "$build" --target ferry cable -j 4 >/dev/null
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/ferry-gaps.XXXXXX")
trap 'rm -rf "$work"' EXIT
python3 -c "import random,sys; sys.stdout.buffer.write(random.Random(1984).randbytes($kb*1024))" >"$work/file.bin"

echo "baud=$baud latency=${latency}ms flip=$flip bytes=$((kb * 1024))"
printf '%-5s %9s %7s %7s %7s %6s %7s\n' seed chars blocks dups resent eff intact
for seed in $(seq 1 "$seeds"); do
  rm -rf "$work/down" && mkdir "$work/down"
  rm -f "$work/recv.log" "$work/send.log"
  "$build/tools/cable" --baud "$baud" --latency "$latency" --flip "$flip" --seed "$seed" --timeout "$limit" \
    -a "cd '$work/down' && FERRY_LOG='$work/recv.log' exec '$build/ferry' r >/dev/null" \
    -b "cd '$work' && FERRY_LOG='$work/send.log' exec '$build/ferry' s file.bin >/dev/null" \
    2>"$work/cable.txt" || true
  intact=no
  cmp -s "$work/file.bin" "$work/down/file.bin" && intact=yes
  python3 - "$work" "$baud" "$seed" "$intact" <<'EOF'
import os, re, sys
work, baud, seed, intact = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
report = [l for l in open(f"{work}/cable.txt") if l.startswith("cable: ")][-1]
rep = dict(kv.split("=", 1) for kv in report[7:].split())
# The logs hold each line's raw text, in which any character may stand, so
# they are searched as bytes for the meaning written after it.
recv = open(f"{work}/recv.log", "rb").read()
send = open(f"{work}/send.log", "rb").read()
have = []  # merged ranges of stream bytes come
blocks = dups = 0
for m in re.finditer(rb"< .*?fast D at (\d+), (\d+) bytes \(\d+ characters\)\n", recv, re.S):
    start, end = int(m.group(1)), int(m.group(1)) + int(m.group(2)) - 5
    blocks += 1
    if any(a <= start and end <= b for a, b in have):
        dups += 1
    have.append((start, end))
    have.sort()
    merged = []
    for a, b in have:
        if merged and a <= merged[-1][1]:
            merged[-1] = (merged[-1][0], max(merged[-1][1], b))
        else:
            merged.append((a, b))
    have = merged
resent = len(re.findall(rb"fast: block at \d+ sent again", send))
elapsed = float(rep["elapsed"])
size = os.path.getsize(f"{work}/file.bin")
eff = size / elapsed / (baud / 10) if intact == "yes" else 0.0
print(f"{seed:5} {int(rep['b2a_read']):9} {blocks:7} {dups:7} {resent:7} {eff:6.3f} {intact:>7}")
EOF
done

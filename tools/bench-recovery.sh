#!/usr/bin/env bash
# What the receiver's early failure reply gains on a noisy line: one file sent
# over the simulated cable with characters damaged at random, received once by
# ferry and once by a ferry that leaves the early reply out and waits out the
# 10-second line wait instead. Prints per run the wall time, the receiver's
# time-outs and whether the file arrived intact.
#
#   tools/bench-recovery.sh [RUNS] [FLIP] [BAUD] [BYTES]
#
# RUNS seeds (default 3), FLIP the chance that a character is damaged (default
# 0.003), BAUD the line speed (default 38400), BYTES the file size (default
# 20000). Builds without sanitizers in build/bench-recovery.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
runs=${1:-3}
flip=${2:-0.003}
baud=${3:-38400}
size=${4:-20000}
build=$top/build/bench-recovery
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=Release -DFERRY_TESTS=OFF >/dev/null
cmake --build "$build" --target ferry ferry_core cable -j "$(nproc 2>/dev/null || echo 2)" >/dev/null
"${CXX:-c++}" -std=c++17 -O2 -I"$top" "$top/tools/bench-recovery-main.cpp" "$build/libferry_core.a" -lpthread \
  -o "$build/ferry-slow-recovery"

work=$(mktemp -d "${TMPDIR:-/tmp}/bench-recovery.XXXXXX")
trap 'rm -rf "$work"' EXIT
head -c "$size" /dev/urandom >"$work/file.bin"

echo "flip=$flip baud=$baud bytes=$size"
printf '%-6s %-14s %8s %9s %7s\n' seed receiver wall_s time_outs intact
for seed in $(seq 1 "$runs"); do
  for variant in early-reply line-wait; do
    program=$build/ferry
    [ $variant = line-wait ] && program=$build/ferry-slow-recovery
    rm -rf "$work/down" && mkdir "$work/down"
    start=$(date +%s.%N)
    "$build/tools/cable" --baud "$baud" --flip "$flip" --seed "$seed" --timeout 900 \
      -a "cd '$work/down' && exec '$program' r >'$work/recv.log'" \
      -b "cd '$work' && exec '$build/ferry' s file.bin >'$work/send.log'" 2>"$work/cable.log" || true
    end=$(date +%s.%N)
    # grep finds nothing in a run without time-outs: not a failure here.
    timeouts=$({ grep -o '\.\.time out' "$work/recv.log" || true; } | wc -l)
    intact=no
    cmp -s "$work/file.bin" "$work/down/file.bin" && intact=yes
    printf '%-6s %-14s %8.1f %9d %7s\n' "$seed" "$variant" "$(echo "$end - $start" | bc)" "$timeouts" "$intact"
  done
done

#!/usr/bin/env bash
# FERRY.EXE in the PC-9801 harness against the Linux ferry over the
# simulated cable: file bytes per second, and that over the line's own
# bound (baud / 10 bytes a second, 8N1), each way, at each speed, for the
# original protocol (p at the Linux end) and with the Linux end offering the
# fast mode. A Release build in build/pc98-bench (or $FERRY_BENCH_BUILD).
#
#   tools/pc98/bench.sh [BYTES [BAUD...]]     (default 30000 bytes, 9600 38400)
#
# Two figures: the whole run (the cable's time, from the start of both ends
# to the end of both, so the start and the handshake count against it),
# and the data alone, from the Linux end's log (the original protocol:
# block 1 to the file's empty block; the fast mode: the first data frame to
# the end frame), as characters of 10 bits.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${FERRY_BENCH_BUILD:-$top/build/pc98-bench}
bytes=${1:-30000}
shift || true
bauds=("$@")
[ ${#bauds[@]} -gt 0 ] || bauds=(9600 38400)

cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=Release -DFERRY_TESTS=OFF >/dev/null
cmake --build "$build" -j 12 --target ferry cable pc98run >/dev/null
"$top/tools/build-dos" "$build/dos" >/dev/null
work=$(mktemp -d "${TMPDIR:-/tmp}/pc98-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
head -c "$bytes" /dev/urandom >"$work/DATA.BIN"

printf '%-24s %6s %9s %7s %7s %s\n' direction baud bytes/s "of line" "data" "statuses"
for baud in "${bauds[@]}"; do
  for way in "FERRY.EXE receives:r:sp" "FERRY.EXE receives:r:s" "FERRY.EXE sends:s:rp" "FERRY.EXE sends:s:r"; do
    IFS=: read -r label role args <<<"$way"
    rm -rf "$work/dos" "$work/linux" "$work/log"
    mkdir -p "$work/dos" "$work/linux"
    if [ "$role" = r ]; then
      cp "$work/DATA.BIN" "$work/linux/"
      dos="cd '$work/dos' && exec '$build/tools/pc98/pc98run' --baud $baud '$build/dos/FERRY.EXE' r"
      linux="cd '$work/linux' && FERRY_LOG='$work/log' FERRY_LINE=fd:3 exec '$build/ferry' $args DATA.BIN"
    else
      cp "$work/DATA.BIN" "$work/dos/"
      dos="cd '$work/dos' && exec '$build/tools/pc98/pc98run' --baud $baud '$build/dos/FERRY.EXE' s DATA.BIN"
      # started after FERRY.EXE has its handler in place, as a user would
      linux="sleep 0.3; cd '$work/linux' && FERRY_LOG='$work/log' FERRY_LINE=fd:3 exec '$build/ferry' $args"
    fi
    "$build/tools/cable" --timeout 600 --baud "$baud" --a-stdin /dev/null --b-stdin /dev/null \
      -a "$dos >/dev/null" -b "$linux >/dev/null" 2>"$work/report" || true
    elapsed=$(tr ' ' '\n' <"$work/report" | sed -n 's/^elapsed=//p')
    statuses="$(tr ' ' '\n' <"$work/report" | sed -n 's/^a_exit=//p') $(tr ' ' '\n' <"$work/report" | sed -n 's/^b_exit=//p')"
    delay=0
    [ "$role" = s ] && delay=0.3
    data=$(awk -v n="$bytes" -v b="$baud" '
      / block 1, / && !first { first = $1 }
      / block 0, 0 bytes/ && first && !last { last = $1 }
      / fast D at / && !fast { fast = $1 }
      / fast E at / && fast && !fast_last { fast_last = $1 }
      END { if (fast) { first = fast; last = fast_last }; t = last - first; if (t > 0) printf "%.3f", n * 10 / b / t; else print "-" }' "$work/log")
    awk -v l="$label (${args})" -v b="$baud" -v n="$bytes" -v t="$elapsed" -v d="$delay" -v s="$statuses" -v data="$data" \
      'BEGIN { t -= d; printf "%-24s %6d %9.0f %7.3f %7s %s\n", l, b, n / t, n / t / (b / 10), data, s }'
  done
done

#!/usr/bin/env bash
# The Windows ferry's efficiency under wine beside the Linux ferry's, on the
# simulated null-modem cable (tools/cable; the Windows end relayed to TCP on
# the loopback by tests/windows/wine_end.sh), with the same random file.
#
#   bench/windows.sh [-b BAUDS] [-l MS] [-p PROTOCOLS] [-s SECONDS] [-j JOBS]
#
#   -b BAUDS      line speeds (default 115200,921600)
#   -l MS         one-way latencies in ms (default 0,2)
#   -p PROTOCOLS  fast (the fast mode) and original (option p) (default both)
#   -s SECONDS    the line's time for the file at each speed (default 20)
#   -j JOBS       runs at once (default 1: a busy machine shows in the figures)
#
# Each setting runs three pairs: Linux to Linux, Windows to Linux, Linux to
# Windows. Efficiency is the file's bytes over the receiver's time from the
# first line it read to the last (its FERRY_LOG), over baud/10, so neither
# end's start (wine's is longer) counts. Every file received is compared
# with the original. Builds the Linux ferry and the cable without sanitizers
# in build/bench, and the Windows one with tools/build-windows.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bauds=115200,921600
latencies=0,2
protocols=fast,original
seconds=20
jobs=1
while getopts "b:l:p:s:j:h" opt; do
  case $opt in
    b) bauds=$OPTARG ;;
    l) latencies=$OPTARG ;;
    p) protocols=$OPTARG ;;
    s) seconds=$OPTARG ;;
    j) jobs=$OPTARG ;;
    *) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 2 ;;
  esac
done

bench=$top/build/bench
cmake -S "$top" -B "$bench" -DCMAKE_BUILD_TYPE=Release -DFERRY_TESTS=OFF >/dev/null
cmake --build "$bench" -j "${FERRY_JOBS:-4}" --target ferry cable >/dev/null
FERRY_JOBS=${FERRY_JOBS:-4} "$top/tools/build-windows" >/dev/null
ferry=$bench/ferry
cable=$bench/tools/cable
export FERRY_EXE=$top/build/windows/ferry.exe
export WINEDEBUG=-all
export WINEPREFIX=${WINEPREFIX:-$top/build/windows/wineprefix}
[ -d "$WINEPREFIX" ] || wineboot -i >/dev/null 2>&1
wineserver -p >/dev/null 2>&1  # its output away from ours: it outlives the script
trap 'wineserver -k 2>/dev/null || true' EXIT
wine_end=$top/tests/windows/wine_end.sh
export FERRY_RELAY=${FERRY_RELAY:-socat}  # the quicker relay: no run here ends early

work=$(mktemp -d "${TMPDIR:-/tmp}/ferry_winbench.XXXXXX")
trap 'wineserver -k 2>/dev/null || true; rm -rf "$work"' EXIT

# end KIND ARGS: one end's command (KIND linux or win).
end() {
  case $1 in
    linux) echo "exec '$ferry' $2" ;;
    win) echo "exec bash '$wine_end' $2" ;;
  esac
}

# run NAME BAUD LATENCY PROTOCOL SENDER RECEIVER: one transfer; prints the
# efficiency, or FAIL.
run() {
  local name=$1 baud=$2 lat=$3 proto=$4 send=$5 recv=$6
  local d=$work/$name opt=
  [ "$proto" = original ] && opt=p
  mkdir -p "$d/send" "$d/recv/down"
  ln "$work/file.$baud" "$d/send/file.bin"
  "$cable" --baud "$baud" --latency "$lat" --timeout 600 --a-stdin /dev/null --b-stdin /dev/null \
    -a "cd '$d/recv' && DOWNDIR=down FERRY_LOG='$d/recv.log' $(end "$recv" "rq$opt") >'$d/recv.out'" \
    -b "cd '$d/send' && $(end "$send" "sq$opt file.bin") >'$d/send.out'" 2>"$d/cable"
  if ! cmp -s "$work/file.$baud" "$d/recv/down/file.bin"; then
    echo FAIL
    return
  fi
  # The receiver's time from its first line read to its last.
  awk -v bytes="$(stat -c %s "$work/file.$baud")" -v baud="$baud" '
    $2 == "<" { if (first == "") first = $1; last = $1 }
    END { printf "%.3f\n", bytes / (last - first) / (baud / 10) }' "$d/recv.log"
}

IFS=, read -r -a baud_list <<<"$bauds"
IFS=, read -r -a lat_list <<<"$latencies"
IFS=, read -r -a proto_list <<<"$protocols"
for baud in "${baud_list[@]}"; do
  head -c $((baud / 10 * seconds)) /dev/urandom >"$work/file.$baud"
done

printf '%-8s %-4s %-9s %12s %14s %14s\n' baud ms protocol "linux>linux" "windows>linux" "linux>windows"
for baud in "${baud_list[@]}"; do
  for lat in "${lat_list[@]}"; do
    for proto in "${proto_list[@]}"; do
      key=$baud-$lat-$proto
      run "$key-ll" "$baud" "$lat" "$proto" linux linux >"$work/$key-ll.eff" &
      [ "$jobs" -gt 1 ] || wait
      run "$key-wl" "$baud" "$lat" "$proto" win linux >"$work/$key-wl.eff" &
      [ "$jobs" -gt 1 ] || wait
      run "$key-lw" "$baud" "$lat" "$proto" linux win >"$work/$key-lw.eff" &
      wait
      printf '%-8s %-4s %-9s %12s %14s %14s\n' "$baud" "$lat" "$proto" \
        "$(cat "$work/$key-ll.eff")" "$(cat "$work/$key-wl.eff")" "$(cat "$work/$key-lw.eff")"
    done
  done
done

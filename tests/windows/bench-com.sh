#!/usr/bin/env bash
# The Windows line's throughput over a COM port under wine, beside two Linux
# ferrys on a pty pair: a file of random bytes sent each way between
# ferry.exe on COM5 (a pty pair behind it, unpaced) and the Linux ferry on
# the pair's other end, in the fast mode and the original protocol (p); then
# the same between two Linux ferrys. Wall seconds from the sender's start to
# the receiver's end (wine's own start included for a Windows sender; the
# wine server already running), and whether the file arrived whole.
#
#   tests/windows/bench-com.sh [WINDOWS_BUILD] [LINUX_BUILD] [MEGABYTES]
#
# Defaults: build/windows, build/release (a Release build: sanitizers would
# slow the Linux end), 3 MB. A benchmark, not a test.
set -euo pipefail

win=$(cd "${1:-build/windows}" && pwd)
linux=$(cd "${2:-build/release}" && pwd)
mb=${3:-3}
[ -f "$win/ferry.exe" ] && [ -x "$linux/ferry" ] || { echo "bench-com: no $win/ferry.exe or $linux/ferry" >&2; exit 2; }
export WINEDEBUG=-all
export WINEPREFIX=${WINEPREFIX:-$win/wineprefix}
[ -d "$WINEPREFIX/dosdevices" ] || wineboot -i >/dev/null 2>&1
wineserver -p60 </dev/null >/dev/null 2>&1 || true

work=$(mktemp -d -t ferry_bench_com.XXXXXX)
socat_pid=
holders=()
end_pair() {
  local pid
  for pid in "${holders[@]}"; do kill "$pid" 2>/dev/null || true; done
  holders=()
  [ -z "$socat_pid" ] || { kill "$socat_pid" 2>/dev/null; wait "$socat_pid" 2>/dev/null || true; }
  socat_pid=
}
trap 'end_pair; rm -f "$WINEPREFIX/dosdevices/com5"; rm -rf "$work"' EXIT
# As in line.test.sh: each end a sleeper's controlling terminal, not the
# wine server's.
pty_pair() {
  end_pair
  rm -f "$work/pty-a" "$work/pty-b"
  socat pty,raw,echo=0,link="$work/pty-a" pty,raw,echo=0,link="$work/pty-b" &
  socat_pid=$!
  for _ in $(seq 200); do [ -e "$work/pty-a" ] && [ -e "$work/pty-b" ] && break; sleep 0.02; done
  for end in pty-a pty-b; do
    setsid -c sleep 600 <"$work/$end" >/dev/null 2>&1 &
    holders+=($!)
  done
  ln -sfn "$(readlink -f "$work/pty-a")" "$WINEPREFIX/dosdevices/com5"
}

head -c $((mb * 1000000)) /dev/urandom >"$work/data.bin"
mkdir -p "$work/down"

# run LABEL RECEIVER_CMD SENDER_CMD: each a command line; the receiver
# starts first.
run() {
  local label=$1 recv=$2 send=$3
  pty_pair
  rm -f "$work/down/data.bin"
  (cd "$work" && eval "$recv" </dev/null >"$work/recv.out" 2>&1) &
  local r=$!
  sleep 1.5
  local t0 t1
  t0=$(date +%s.%N)
  (cd "$work" && eval "$send" </dev/null >"$work/send.out" 2>&1) || true
  wait $r || true
  t1=$(date +%s.%N)
  printf '%-40s %6.2f s  %s\n' "$label" "$(echo "$t1 - $t0" | bc)" \
    "$(cmp -s "$work/data.bin" "$work/down/data.bin" && echo whole || echo NOT WHOLE)"
}

exe="wine '$win/ferry.exe'"
lin="FERRY_LOCK_DIR='$work' '$linux/ferry'"
for p in "" p; do
  name=${p:+original}
  name=${name:-fast mode}
  run "Windows sends, $name" "FERRY_LINE='$work/pty-b' DOWNDIR=down $lin rq$p" "FERRY_LINE=COM5 $exe sq$p data.bin"
  run "Windows receives, $name" "FERRY_LINE=COM5 DOWNDIR=down $exe rq$p" "FERRY_LINE='$work/pty-b' $lin sq$p data.bin"
  run "Linux to Linux, $name" "FERRY_LINE='$work/pty-b' DOWNDIR=down $lin rq$p" "FERRY_LINE='$work/pty-a' $lin sq$p data.bin"
done

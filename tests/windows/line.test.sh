#!/usr/bin/env bash
# The Windows line over a COM port under wine. The prefix's COM5 and COM6 are
# the two ends of a pty pair that socat keeps (wine maps COMn to the device
# its dosdevices folder links to):
# - win_line_test.exe, the line's own tests (tests/windows/win_line_test.cpp):
#   the line under test opens COM5, the test's far end COM6; its TCP and
#   rfc2217 cases need no port;
# - whole transfers over COM5 against the Linux ferry on the pty pair's other
#   end, both ways, the fast mode and the original protocol (p), when the
#   Linux build is given.
#
#   bash tests/windows/line.test.sh WINDOWS_BUILD SOURCE_DIR [LINUX_BUILD]
#
# GTEST_FILTER picks the line's tests to run, as for any GoogleTest program.
# WINEPREFIX, when set, is the prefix (tools/test makes one for the stage);
# otherwise one is made in WINDOWS_BUILD. Without wine or socat: skipped (77).
set -euo pipefail

build=$(cd "${1:?WINDOWS_BUILD}" && pwd)
src=$(cd "${2:?SOURCE_DIR}" && pwd)
linux=${3:-}
for tool in wine socat; do
  command -v "$tool" >/dev/null || { echo "SKIP: no $tool"; exit 77; }
done
exe=$build/tests/win_line_test.exe
[ -f "$exe" ] || { echo "no $exe: build the Windows tests (FERRY_WINDOWS_TESTS=1 tools/build-windows)"; exit 1; }

export WINEDEBUG=-all
export WINEPREFIX=${WINEPREFIX:-$build/wineprefix}
[ -d "$WINEPREFIX/dosdevices" ] || wineboot -i >/dev/null 2>&1
# The prefix's server (tools/test's, or one for this script alone), which
# must not hold this script's output: it writes its own words at its end.
wineserver -p5 </dev/null >/dev/null 2>&1 || true

work=$(mktemp -d -t ferry_winline.XXXXXX)
socat_pid=
cleanup() {
  end_pair
  rm -f "$WINEPREFIX/dosdevices/com5" "$WINEPREFIX/dosdevices/com6"
  [ -n "${KEEP:-}" ] || rm -rf "$work"
}
trap cleanup EXIT

# pty_pair: a fresh pty pair, its ends at $work/pty-a (COM5) and $work/pty-b.
# Each end is the controlling terminal of a sleeper of its own: the wine
# server opens the ports as a session leader with no terminal, and would
# otherwise take one as its own and get a SIGHUP when the pair goes.
holders=()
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
  ln -sfn "$(readlink -f "$work/pty-b")" "$WINEPREFIX/dosdevices/com6"
}
end_pair() {
  local pid
  for pid in "${holders[@]}"; do kill "$pid" 2>/dev/null || true; done
  holders=()
  [ -z "$socat_pid" ] || { kill "$socat_pid" 2>/dev/null; wait "$socat_pid" 2>/dev/null || true; }
  socat_pid=
}

pty_pair
status=0
FERRY_TEST_COM=COM5 FERRY_TEST_PEER=COM6 wine "$exe" || status=1

[ -f "$build/ferry.exe" ] || { echo "no ferry.exe: the runs of ferry over COM5 are left out"; exit $status; }
passed=0 failed=0
check() {  # NAME COMMAND...
  if "${@:2}"; then passed=$((passed + 1)); else failed=$((failed + 1)); echo "FAIL: $1"; fi
}

# A second ferry on a port the first holds is refused, and says so; the
# first, its pty pair gone, says the line is lost and why.
pty_pair
(cd "$work" && FERRY_LINE=COM5 DOWNDIR=. exec wine "$build/ferry.exe" rq </dev/null >"$work/first.out" 2>&1) &
first=$!
timeout 20 head -c 1 "$work/pty-b" >/dev/null  # its first offer: it has the port
second=0
(cd "$work" && FERRY_LINE=COM5 exec timeout 20 wine "$build/ferry.exe" rq </dev/null >"$work/second.out" 2>&1) ||
  second=$?
check "a second ferry on COM5: status 253" [ "$second" = 253 ]
check "a second ferry on COM5: the message" \
  grep -qxF "ferry: line COM5: in use by another program (another ferry has it)" <(tr -d '\r' <"$work/second.out")
end_pair
first_status=0
timeout 20 tail --pid=$first -f /dev/null || kill $first
wait $first || first_status=$?
check "a lost port ends the run with too many errors" [ "$first_status" = 255 ]
check "a lost port: the reason" grep -q "^Line lost: COM5: ReadFile: " <(tr -d '\r' <"$work/first.out")

if [ -z "$linux" ] || [ ! -x "$linux/ferry" ]; then
  echo "COM5 runs: $passed passed, $failed failed (no Linux build: no transfers)"
  [ $failed = 0 ] || status=1
  exit $status
fi
linux=$(cd "$linux" && pwd)

# Sample files: every byte value, and blocks whose numbers wrap past 255.
mkdir -p "$work/files"
python3 - "$work/files" <<'EOF'
import os, random, sys
d = sys.argv[1]
open(os.path.join(d, "bytes.bin"), "wb").write(bytes(range(256)) * 8)
random.seed(5)
open(os.path.join(d, "wrap.bin"), "wb").write(bytes(random.getrandbits(8) for _ in range(28000)))
EOF

# transfer NAME WINDOWS_MODE LINUX_MODE: the Windows ferry on COM5 and the
# Linux one on the pty's other end; the receiver starts first.
transfer() {
  local name=$1 wmode=$2 lmode=$3 dir=$work/$1
  pty_pair
  mkdir -p "$dir/down"
  local recv send
  if [ "${wmode:0:1}" = r ]; then
    (cd "$dir" && FERRY_LINE=COM5 FERRY_SPEED=115200 DOWNDIR=down timeout 60 wine "$build/ferry.exe" "$wmode" \
      </dev/null >"$dir/recv.out" 2>&1) &
    recv=$!
    sleep 1
    (cd "$work/files" && FERRY_LINE="$work/pty-b" FERRY_LOCK_DIR="$work" FERRY_SPEED=115200 timeout 60 \
      "$linux/ferry" "$lmode" bytes.bin wrap.bin </dev/null >"$dir/send.out" 2>&1) &
    send=$!
  else
    (cd "$dir" && FERRY_LINE="$work/pty-b" FERRY_LOCK_DIR="$work" FERRY_SPEED=115200 DOWNDIR=down timeout 60 \
      "$linux/ferry" "$lmode" </dev/null >"$dir/recv.out" 2>&1) &
    recv=$!
    sleep 0.3
    (cd "$work/files" && FERRY_LINE=COM5 FERRY_SPEED=115200 timeout 60 wine "$build/ferry.exe" "$wmode" bytes.bin \
      wrap.bin </dev/null >"$dir/send.out" 2>&1) &
    send=$!
  fi
  local rs=0 ss=0
  wait $send || ss=$?
  wait $recv || rs=$?
  if [ $rs = 0 ] && [ $ss = 0 ] && cmp -s "$work/files/bytes.bin" "$dir/down/bytes.bin" &&
     cmp -s "$work/files/wrap.bin" "$dir/down/wrap.bin"; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    echo "FAIL: $name (receiver $rs, sender $ss)"
    echo "--- receiver:"; tr '\r' '\n' <"$dir/recv.out" | tail -8
    echo "--- sender:"; tr '\r' '\n' <"$dir/send.out" | tail -8
  fi
}
transfer "windows sends, fast mode" sq rq
transfer "windows receives, original protocol" rqp sqp
echo "COM5 runs: $passed passed, $failed failed"
[ $failed = 0 ] || status=1
exit $status

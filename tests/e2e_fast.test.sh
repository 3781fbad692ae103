#!/usr/bin/env bash
# The fast mode with the real binary. A peer of the original protocol (the
# test peer, tools/ferry-plain, which has no mends and no fast mode) sees
# byte for byte the lines it saw before, in both directions; two ferrys agree
# on the fast mode and keep every file whole through damaged, lost and
# doubled lines; and a stop in the middle ends both ends as it should.
# Usage: bash e2e_fast.test.sh BUILD_DIR SOURCE_DIR
. "$(dirname "$0")/e2e_lib.sh" "$1"
plain=$(cd "$1" && pwd)/tools/ferry-plain
[ -x "$plain" ] || { echo "no tools/ferry-plain under $1"; exit 1; }

files="a.bin empty note.txt"
sample "$work/a.bin" 9000  # the same in every run, so that lines compare
make_files() {
  fresh
  cp "$work/a.bin" "$work/send/a.bin"
  : >"$work/send/empty"
  printf 'one\r\ntwo\r\n' >"$work/send/note.txt"
}
all_arrived() {
  local f
  for f in $files; do same "$work/send/$f" "$work/recv/down/$f" || return 1; done
}

# rec NAME RECEIVER SENDER [CABLE_OPTION...]: both ends, the line recorded
# in NAME.a2b (the receiver's characters) and NAME.b2a (the sender's), the
# test peer's log in NAME.log.
rec() {
  local name=$1 r=$2 s=$3
  shift 3
  make_files
  "$cable" --timeout 60 --record "$work/$name" --a-stdin /dev/null --b-stdin /dev/null "$@" \
    -a "cd '$work/recv' && DOWNDIR=down FERRY_LOG='$work/$name.rlog' exec $r >'$work/$name.recv'" \
    -b "cd '$work/send' && FERRY_LOG='$work/$name.slog' exec $s $files >'$work/$name.send'" 2>"$work/$name.cable"
  check "$name: statuses" is "$(statuses "$name")" "0 0"
  check "$name: every file whole" all_arrived
}
# The lines a side sent, each once, without the XON and XOFF that its ring's
# level sent among them whenever the host was slow to read. A line sent again
# (a slow host's time-out, or a NAK that a quiet line brought early) is one the
# peer has seen before, so only the first of each counts.
lines() { tr -d '\021\023' <"$1" | tr '\r' '\n' | awk '!seen[$0]++'; }
same_lines() { cmp -s <(lines "$1") <(lines "$2"); }
# What a log says came in one direction (< or >), without the times, the
# failed tries and what they brought, and with the length of each offer left
# out. Each direction on its own, since how the two interleave is timing.
view() {
  sed -e 's/^ *[0-9.]* //' -e 's/offer, [0-9]* bytes, \([a-z-]*\) ([0-9]* characters)/offer, \1/' "$1" |
    grep -e "^$2 " | grep -v -e 'NAK' -e 'time-out' | awk '!seen[$0]++'
}
same_view() { cmp -s <(view "$1" '<') <(view "$2" '<') && cmp -s <(view "$1" '>') <(view "$2" '>'); }

# ---- A receiver of the original protocol ----------------------------------------
rec to_plain "'$plain' r" "'$ferry' s" --baud 0
rec to_plain_p "'$plain' r" "'$ferry' sp" --baud 0
check "to the test peer: the sender's lines as with option p" same_lines "$work/to_plain.b2a" "$work/to_plain_p.b2a"
check "to the test peer: and its own lines the same" same_lines "$work/to_plain.a2b" "$work/to_plain_p.a2b"
check "to the test peer: window 4, the seven-bit coding" has "$work/to_plain.rlog" '< block 4, 106 bytes, seven-bit'
check "to the test peer: no fast frame" lacks "$work/to_plain.slog" 'fast'

# ---- A sender of the original protocol ------------------------------------------
rec from_plain "'$ferry' r" "'$plain' s" --baud 0
rec from_plain_p "'$ferry' rp" "'$plain' s" --baud 0
check "from the test peer: its lines as with option p" same_lines "$work/from_plain.b2a" "$work/from_plain_p.b2a"
check "from the test peer: what it reads differs only in the offers' item" \
  same_view "$work/from_plain.slog" "$work/from_plain_p.slog"
check "from the test peer: the offers carry the item" not_same "$work/from_plain.a2b" "$work/from_plain_p.a2b"
check "from the test peer: no fast frame" lacks "$work/from_plain.rlog" 'fast'

# ---- Two ferrys ------------------------------------------------------------------
rec fast_clean "'$ferry' r" "'$ferry' s" --baud 115200
check "two ferrys: the fast mode" has "$work/fast_clean.slog" '> fast D at '
check "two ferrys: the end confirmed" has "$work/fast_clean.slog" '< fast Y'
# Damaged, lost and doubled lines, the first header and the last answers
# among them: never a damaged file kept, never a good transfer ending badly.
for seed in 1 2 3; do
  rec "noisy$seed" "'$ferry' r" "'$ferry' s" --baud 115200 --flip 0.0005 --drop-line 0.03 --dup-line 0.03 --seed "$seed"
done

# ---- A stop in the middle ------------------------------------------------------------
fresh
sample "$work/send/big.bin" 200000
"$cable" --timeout 60 --baud 38400 --a-stdin /dev/null --b-stdin /dev/null \
  -a "cd '$work/recv' && DOWNDIR=down exec '$ferry' r >'$work/stop.recv'" \
  -b "cd '$work/send' && { '$ferry' s big.bin >'$work/stop.send' & p=\$!; sleep 2; kill -INT \$p; wait \$p; }" \
  2>"$work/stop.cable"
check "stop: the receiver's status" is "$(rep stop a_exit)" 252
check "stop: the sender's status" is "$(rep stop b_exit)" 254
check "stop: the receiver says so" has "$work/stop.recv" 'Transfer terminated'
check "stop: the sender says so" has "$work/stop.send" 'User abort'
check "stop: nothing cut short is put in place" is "$(ls "$work/recv/down")" "big.bin.part"

finish

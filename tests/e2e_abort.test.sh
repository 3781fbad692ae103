#!/usr/bin/env bash
# Two ferry processes over the simulated cable, one of them stopped in the
# middle of a file: killed outright (its line closes, so the other end finds
# the line lost), or told to stop by a signal (it says "User abort", sends the
# terminate packet and exits 254; the other end says "Transfer terminated"
# and exits 252), or giving up on a file it cannot create. The blocks
# written before the stop are the file's start, kept as big.bin.part.
# Usage: bash e2e_abort.test.sh BUILD_DIR SOURCE_DIR
. "$(dirname "$0")/e2e_lib.sh" "$1"

files=$work/files
mkdir -p "$files"
sample "$files/big.bin" 60000

# True when the received part is the start of the original.
prefix() {
  local n
  n=$(wc -c <"$2")
  [ "$n" -gt 0 ] && cmp -s -n "$n" "$1" "$2"
}

# ---- Killed: the survivor's outcome ----------------------------------------------
# name | cable option | the survivor (recv or send) | its exit status
while IFS='|' read -r name kill survivor status; do
  fresh
  cp "$files/big.bin" "$work/send/"
  pair "$name" r "s big.bin" --baud 0 --hangup "$kill" 20000
  gone=$([ "$survivor" = send ] && echo a || echo b)
  left=$([ "$survivor" = send ] && echo b || echo a)
  screen=$work/$name.$survivor
  check "$name: killed by the cable" is "$(rep "$name" ${gone}_killed)" 1
  check "$name: the $survivor end's status" is "$(rep "$name" ${left}_exit)" "$status"
  check "$name: the line is lost" has "$screen" '\r\nLine lost: fd:3: end of file\r\n'
  check "$name: and given up" has "$screen" '\r\nToo many errors\a\a\r\n'
  check "$name: what was written is the file's start" prefix "$files/big.bin" "$work/recv/down/big.bin.part"
  check "$name: not the whole file" not_same "$files/big.bin" "$work/recv/down/big.bin.part"
done <<'EOF'
receiver killed|--kill-a|send|255
sender killed|--kill-b|recv|255
EOF

end_of() { [ "$1" = recv ] && echo a || echo b; }

# ---- The receiver gives up: it cannot create the file ----------------------------
# In the original protocol, which has no way to refuse one file: a directory
# in the file's place, with option o so that no question comes first.
fresh
cp "$files/big.bin" "$work/send/"
mkdir "$work/recv/down/big.bin"
R_ENV="DOWNDIR=down" pair nowhere rop "s big.bin" --baud 0
check "cannot create: the receiver's status" is "$(rep nowhere a_exit)" 255
check "cannot create: the receiver says why" has "$work/nowhere.recv" \
  '..Cannot create down/big.bin..abort transfer\r\n\r\nCannot create the file: it is a directory\a\a\r\n'
check "cannot create: the sender's status" is "$(rep nowhere b_exit)" 252
check "cannot create: the sender got the terminate packet" has "$work/nowhere.send" '\r\nTransfer terminated\a\a\r\n'

# ---- A signal to one end -------------------------------------------------------------
# name | signal | the end it goes to (recv or send)
while IFS='|' read -r name sig target; do
  fresh
  cp "$files/big.bin" "$work/send/"
  # 115200 baud: the file takes about six seconds, the signal comes early
  # (the wait is long only for a slow build, such as the thread-checked one).
  pair "$name" r "s big.bin" --baud 115200 &
  cable_pid=$!
  for _ in $(seq 600); do
    [ "$(wc -c 2>/dev/null <"$work/recv/down/big.bin.part" || echo 0)" -ge 3000 ] && break
    sleep 0.05
  done
  kill "-$sig" "$(cat "$work/$name.$target.pid")"
  wait $cable_pid
  other=$([ "$target" = send ] && echo recv || echo send)
  check "$name: the $target end's status" is "$(rep "$name" "$(end_of "$target")_exit")" 254
  check "$name: the $target end says so" has "$work/$name.$target" '\r\nUser abort\a\a\r\n'
  check "$name: the $other end's status" is "$(rep "$name" "$(end_of "$other")_exit")" 252
  check "$name: the $other end got the terminate packet" has "$work/$name.$other" '\r\nTransfer terminated\a\a\r\n'
  check "$name: what was written is the file's start" prefix "$files/big.bin" "$work/recv/down/big.bin.part"
done <<'EOF'
SIGINT to the sender|INT|send
SIGINT to the receiver|INT|recv
SIGTERM to the receiver|TERM|recv
EOF

finish

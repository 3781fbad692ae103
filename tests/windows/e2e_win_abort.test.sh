#!/usr/bin/env bash
# ferry.exe under wine stopped in the middle of a file by Ctrl-C (SIGINT to
# wine, which hands it to the console's control handler): that end says
# "User abort", sends the terminate packet and exits 254; the Linux ferry at
# the other end says "Transfer terminated" and exits 252; what was written
# is kept as the part file. Sent again, the file resumes from there.
# Usage: bash e2e_win_abort.test.sh WINDOWS_BUILD SOURCE_DIR LINUX_BUILD
. "$(dirname "$0")/win_lib.sh" "$@"

files=$work/files
mkdir -p "$files"
sample "$files/big.bin" 60000

prefix() {
  local n
  n=$(wc -c <"$2")
  [ "$n" -gt 0 ] && cmp -s -n "$n" "$1" "$2"
}
end_of() { [ "$1" = recv ] && echo a || echo b; }

# name | receiver | sender | the end Ctrl-C goes to (recv or send)
while IFS='|' read -r name recv send target; do
  fresh
  cp "$files/big.bin" "$work/send/"
  # 57600 baud: the file takes about ten seconds, Ctrl-C comes after 3000 bytes.
  wpair "$name" "$recv r" "$send s big.bin" --baud 57600 &
  cable_pid=$!
  for _ in $(seq 400); do
    [ "$(wc -c 2>/dev/null <"$work/recv/down/big.bin.part" || echo 0)" -ge 3000 ] && break
    sleep 0.05
  done
  kill -INT "$(cat "$work/$name.$target.pid")"
  wait $cable_pid
  other=$([ "$target" = send ] && echo recv || echo send)
  check "$name: the $target end's status" is "$(rep "$name" "$(end_of "$target")_exit")" 254
  check "$name: the $target end says so" has "$work/$name.$target" '\r\nUser abort\a\a\r\n'
  check "$name: the $other end's status" is "$(rep "$name" "$(end_of "$other")_exit")" 252
  check "$name: the $other end got the terminate packet" has "$work/$name.$other" '\r\nTransfer terminated\a\a\r\n'
  check "$name: what was written is the file's start" prefix "$files/big.bin" "$work/recv/down/big.bin.part"

  # Again: the rest goes, from where the part file ends.
  kept=$(wc -c <"$work/recv/down/big.bin.part")
  wpair "$name again" "$recv r" "$send s big.bin" --baud 0
  check "$name again: statuses" is "$(statuses "$name again")" "0 0"
  check "$name again: the file arrives whole" same "$files/big.bin" "$work/recv/down/big.bin"
  check "$name again: the receiver resumed" has "$work/$name again.recv" "..Resumed at $kept bytes"
  check "$name again: so did the sender" has "$work/$name again.send" "..Resumed at $kept bytes"
done <<'EOF_CASES'
ctrl-c to the windows sender|linux|win|send
ctrl-c to the windows receiver|win|linux|recv
EOF_CASES

finish

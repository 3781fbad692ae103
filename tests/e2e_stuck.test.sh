#!/usr/bin/env bash
# The real binary against a peer that stops reading, and one that says goodbye
# and closes (tests/support/stuck_peer.py), in both protocols (the fast mode
# between two ferrys; option p: the original protocol only).
#
# Stuck: the sender runs against a real receiver until the transfer is under
# way; then the peer holds the line open, reads nothing and fills the line's
# buffer, so the sender's writes find no room. A signal must still end the
# sender at once, as any user abort does, and so must Ctrl-C typed on its
# console: status 254, "User abort", its line and its console put back as
# found.
#
# Goodbye: the peer sends the receiver lines it answers, then the terminate
# packet, and closes at once, so the receiver's answers fail while the
# terminate packet still waits unread. The receiver must read it and end
# with "Transfer terminated" (252), not with the line lost.
# Usage: bash e2e_stuck.test.sh BUILD_DIR SOURCE_DIR
. "$(dirname "$0")/e2e_lib.sh" "$1"
peer=$(dirname "$0")/support/stuck_peer.py

sample "$work/big.bin" 1000000

# A value from the peer's report: val REPORT KEY.
val() { tr ' ' '\n' <<<"$1" | sed -n "s/^$2=//p"; }
# Within SECONDS: true when the elapsed time is at most the limit.
within() { awk -v e="$1" -v l="$2" 'BEGIN { exit !(e <= l) }'; }

# ---- Stuck: a signal to a sender whose line takes nothing -----------------------
# name | line (pty, socket) | mode | signal (KEY: Ctrl-C typed)
while IFS='|' read -r name line mode sig; do
  fresh
  cp "$work/big.bin" "$work/send/"
  report=$(python3 "$peer" stall --ferry "$ferry" --line "$line" --mode "$mode" --file big.bin \
    --send-dir "$work/send" --recv-dir "$work/recv" --send-screen "$work/$name.send" \
    --recv-screen "$work/$name.recv" --after 100000 --hold 1 --signal "$sig" --limit 20)
  check "$name: the sender's status" is "$(val "$report" status)" 254
  # The end gives a full line two seconds for the terminate packet.
  check "$name: it ended at once ($(val "$report" elapsed) s)" within "$(val "$report" elapsed)" 5
  check "$name: it says so" has "$work/$name.send" '\r\nUser abort\a\a\r\n'
  check "$name: and not the line lost" lacks "$work/$name.send" 'Line lost'
  check "$name: the line's settings came back" is "$(val "$report" line)" same
  check "$name: the console's settings came back" is "$(val "$report" console)" same
done <<'EOF'
fast mode on a socket, SIGINT|socket|s|INT
fast mode on a socket, SIGTERM|socket|s|TERM
fast mode on a socket, Ctrl-C typed|socket|s|KEY
fast mode on a pty, SIGQUIT|pty|s|QUIT
original protocol on a socket, SIGQUIT|socket|sp|QUIT
original protocol on a pty, SIGINT|pty|sp|INT
EOF

# ---- Goodbye: the terminate packet before the line's end ----------------------------
# name | the sender's mode, which sets the protocol
while IFS='|' read -r name mode; do
  fresh
  cp "$work/big.bin" "$work/send/"
  report=$(python3 "$peer" goodbye --ferry "$ferry" --mode "$mode" --file big.bin \
    --send-dir "$work/send" --recv-dir "$work/recv" --recv-screen "$work/$name.recv" \
    --after 50000 --limit 20)
  check "$name: the receiver's status" is "$(val "$report" status)" 252
  check "$name: it read the terminate packet" has "$work/$name.recv" '\r\nTransfer terminated\a\a\r\n'
  check "$name: and not the line lost" lacks "$work/$name.recv" 'Line lost'
done <<'EOF'
goodbye in the fast mode|s
goodbye in the original protocol|sp
EOF

finish

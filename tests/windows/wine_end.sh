#!/usr/bin/env bash
# One end of the cable (tools/cable) for ferry.exe under wine: the cable's
# socket on fd 3 is relayed (relay.py) to a TCP port on the loopback, and
# ferry.exe connects to it as FERRY_LINE=tcp:127.0.0.1:PORT. The arguments
# are ferry.exe's; FERRY_EXE names it, PIDFILE (when set) gets the process id
# of wine (the Windows process, for a signal). Exits with ferry.exe's status.
set -u
exe=${FERRY_EXE:?FERRY_EXE names ferry.exe}
# FERRY_RELAY=socat relays with socat instead, a little quicker (for
# benchmarks), but what ferry.exe wrote last may be lost when it ends first.
if [ "${FERRY_RELAY:-}" = socat ]; then
  log=$(mktemp "${TMPDIR:-/tmp}/ferry_relay.XXXXXX")
  socat -d -d TCP-LISTEN:0,bind=127.0.0.1,nodelay FD:3 2>"$log" &
  relay=$!
  for _ in $(seq 1000); do
    port=$(sed -n 's/.* listening on .*:\([0-9][0-9]*\)$/\1/p' "$log")
    [ -n "$port" ] && break
    sleep 0.01
  done
  rm -f "$log"
else
  portfile=$(mktemp -u "${TMPDIR:-/tmp}/ferry_relay.XXXXXX")
  python3 "$(dirname "$0")/relay.py" "$portfile" &
  relay=$!
  for _ in $(seq 1000); do
    [ -s "$portfile" ] && break
    sleep 0.01
  done
  port=$(cat "$portfile" 2>/dev/null)
  rm -f "$portfile"
fi
[ -n "${port:-}" ] || { echo "wine_end: the relay did not listen" >&2; kill $relay; exit 125; }
# ferry.exe must not hold the cable's socket beside the relay: when it ends,
# the relay alone closes the line. Job control on, so that the background
# wine takes SIGINT (a shell without it would start it ignored).
set -m
FERRY_LINE=tcp:127.0.0.1:$port wine "$exe" "$@" 3<&- &
ferry=$!
[ -n "${PIDFILE:-}" ] && echo $ferry >"$PIDFILE"
wait $ferry
status=$?
# The relay ends once it has passed on all that ferry.exe wrote (what the
# loopback held when ferry.exe ended, its terminate packet last); one that
# never took a connection gives up by itself.
wait $relay 2>/dev/null
exit $status

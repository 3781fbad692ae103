#!/usr/bin/env bash
# The fast mode's file features between two ferrys over the simulated cable:
# the modification time and the owner's execute bit, and option m that
# leaves both alone; a peer of the original protocol gets neither.
# Usage: bash e2e_files.test.sh BUILD_DIR SOURCE_DIR
. "$(dirname "$0")/e2e_lib.sh" "$1"

files=$work/files
mkdir -p "$files"
sample "$files/tool" 3000
sample "$files/data.bin" 2000

mtime() { stat -c %y "$1"; }
# Received in this run, not years ago.
not_same_time() { [ "$(stat -c %Y "$1")" -gt "$(($(date +%s) - 600))" ]; }
owner_x() { [ -x "$1" ] && echo x || echo -; }

# receiver-args sender-args  time-kept  execute-bit-kept
while read -r rargs sargs kept; do
  name="times $rargs $sargs"
  fresh
  cp "$files/tool" "$files/data.bin" "$work/send/"
  chmod 755 "$work/send/tool"
  chmod 644 "$work/send/data.bin"
  touch -d '2001-02-03 04:05:06.123456789' "$work/send/tool"
  touch -d '1999-12-31 23:59:59' "$work/send/data.bin"
  pair times "$rargs" "$sargs tool data.bin" --baud 0
  check "$name: statuses" is "$(statuses times)" "0 0"
  for f in tool data.bin; do
    check "$name: $f intact" same "$work/send/$f" "$work/recv/down/$f"
    if [ "$kept" = yes ]; then
      check "$name: $f has its time" is "$(mtime "$work/recv/down/$f")" "$(mtime "$work/send/$f")"
      check "$name: $f has its execute bit" is "$(owner_x "$work/recv/down/$f")" "$(owner_x "$work/send/$f")"
    else
      check "$name: $f has the time of arrival" not_same_time "$work/recv/down/$f"
      check "$name: $f is not executable" is "$(owner_x "$work/recv/down/$f")" -
    fi
  done
done <<'TABLE'
r  s   yes
rm s   no
r  sm  no
rp s   no
r  sp  no
TABLE

finish

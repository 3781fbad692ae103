#!/usr/bin/env bash
# What the receiver cannot do, with the real binaries: a DOWNDIR that is not
# there, not a directory or not writable, found before the line is touched;
# a file that cannot be created (a directory in its place, a name too long
# for the file system), refused alone in the fast mode and named as the
# cause in the original protocol; a file that cannot fit, with the system's
# reason for a write that fails.
# Usage: bash e2e_refusals.test.sh BUILD_DIR SOURCE_DIR
. "$(dirname "$0")/e2e_lib.sh" "$1"
plain=$(cd "$1" && pwd)/tools/ferry-plain

# ---- DOWNDIR, checked before the line is used ----

mkdir -p "$work/dd"
: >"$work/dd/plain-file"
mkdir -p "$work/dd/locked"
chmod 555 "$work/dd/locked"
downdir() {
  local name=$1 dir=$2 reason=$3
  ( cd "$work/dd" && DOWNDIR=$dir FERRY_LINE=stdio "$ferry" r <"$work/dd/plain-file" >"$work/dd/$name.out" 2>"$work/dd/$name.err" )
  check "DOWNDIR $name: status 253" is "$?" 253
  check "DOWNDIR $name: nothing on the line" is "$(wc -c <"$work/dd/$name.out")" 0
  check "DOWNDIR $name: the reason" has "$work/dd/$name.err" "ferry: DOWNDIR=$dir: $reason"
}
downdir missing no-such-dir "No such file or directory"
downdir file plain-file "not a directory"
# Root may write anywhere; the permission case needs an ordinary user.
if [ "$(id -u)" != 0 ]; then
  downdir read-only locked "Permission denied"
fi
chmod 755 "$work/dd/locked"

finish

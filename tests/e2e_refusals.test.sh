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

# ---- The fast mode refuses one file and goes on ----

mkdir -p "$work/files"
sample "$work/files/a.bin" 3000
sample "$work/files/c.bin" 2000

# A directory in the place of b.bin (option o: no question first).
fresh
cp "$work/files/a.bin" "$work/files/c.bin" "$work/send/"
sample "$work/send/b.bin" 1500
mkdir "$work/recv/down/b.bin"
pair dir ro "s a.bin b.bin c.bin" --baud 0
check "directory: statuses" is "$(statuses dir)" "251 251"
check "directory: a.bin arrived" same "$work/files/a.bin" "$work/recv/down/a.bin"
check "directory: c.bin arrived after it" same "$work/files/c.bin" "$work/recv/down/c.bin"
check "directory: the directory stays empty" is "$(ls -A "$work/recv/down/b.bin" | wc -l)" 0
check "directory: no part file" is "$(ls "$work/recv/down" | grep -c part)" 0
check "directory: the sender says why" has "$work/dir.send" \
  '\r..Transfer failed: the receiver could not create it: it is a directory\033[K\r\n'
check "directory: the receiver says it refused" has "$work/dir.recv" '..Cannot create down/b.bin: it is a directory: refused'
check "directory: no give-up" lacks "$work/dir.recv" 'Too many errors'

# A name that makes the path under a deep DOWNDIR longer than a path may be
# is cut to fit (tests/e2e_names_fast.test.sh has the rule); under one that
# leaves no room for a name it is refused, and a shorter one after it goes.
fresh
deep=down/$(printf 'd%.0s' $(seq 1 90))/$(printf 'e%.0s' $(seq 1 90))
deeper=$deep/$(printf 'f%.0s' $(seq 1 56))
mkdir -p "$work/recv/$deeper"
name=$(printf 'm%.0s' $(seq 1 80))
cp "$work/files/a.bin" "$work/send/"
sample "$work/send/$name" 100
R_ENV="DOWNDIR=$deep" pair cut r "s $name a.bin" --baud 0
check "long name: statuses" is "$(statuses cut)" "0 0"
check "long name: cut to fit" same "$work/send/$name" "$work/recv/$deep/$(ls "$work/recv/$deep" | grep '^m')"
R_ENV="DOWNDIR=$deeper" pair long r "s $name a.bin" --baud 0
check "no room for a name: statuses" is "$(statuses long)" "251 251"
check "no room for a name: a.bin arrived after it" same "$work/files/a.bin" "$work/recv/$deeper/a.bin"
check "no room for a name: the sender says why" has "$work/long.send" 'the receiver could not create it: the path would be too long'

# A file larger than the receiver may write (a file-size limit stands for a
# full disk): refused before its data; the small ones go.
fresh
cp "$work/files/a.bin" "$work/files/c.bin" "$work/send/"
sample "$work/send/big.bin" 20000
R_ENV="ulimit -f 8; DOWNDIR=down" pair room r "s a.bin big.bin c.bin" --baud 0
check "no room: statuses" is "$(statuses room)" "251 251"
check "no room: a.bin arrived" same "$work/files/a.bin" "$work/recv/down/a.bin"
check "no room: c.bin arrived" same "$work/files/c.bin" "$work/recv/down/c.bin"
check "no room: nothing of big.bin" is "$(ls "$work/recv/down" | grep -c big)" 0
check "no room: the sender says why" has "$work/room.send" \
  'the receiver could not create it: larger than the file size limit of '

# ---- The original protocol: the write fails, with the system's reason ----

fresh
cp "$work/files/a.bin" "$work/send/"
sample "$work/send/big.bin" 20000
# The log goes through a FIFO, which the file-size limit does not cut short.
mkfifo "$work/full.fifo"
cat "$work/full.fifo" >"$work/full.log" &
# No trap for SIGXFSZ: ferry itself must turn the limit into a failed write.
R_ENV="ulimit -f 8; DOWNDIR=down FERRY_LOG='$work/full.fifo'" pair full rp "s big.bin" --baud 0
wait
check "disk full: statuses" is "$(statuses full)" "254 252"
check "disk full: the reason on the screen" has "$work/full.recv" \
  '\r\nDisk write error/ abort transfer (File too large)\r\n\r\nUser abort\a\a\r\n'
check "disk full: the reason in the log" has "$work/full.log" 'disk write error: File too large'
check "disk full: the abort's cause in the log" has "$work/full.log" 'abort: disk write error: File too large'
check "disk full: the part kept" test -s "$work/recv/down/big.bin.part"

finish

#!/usr/bin/env bash
# A received file whose name is taken, with no one to answer or with
# FERRY_EXISTING: between two ferrys the same file again is not received
# again and costs no data, a different one goes as NAME.1; the settings skip
# (refused alone), overwrite, rename, back up or update; in the original
# protocol a skipped file's blocks are taken and written nowhere, the wire
# as for a file received; a bad setting ends the run at once.
# Usage: bash e2e_existing.test.sh BUILD_DIR SOURCE_DIR
. "$(dirname "$0")/e2e_lib.sh" "$1"
plain=$(cd "$1" && pwd)/tools/ferry-plain
[ -x "$plain" ] || { echo "no tools/ferry-plain under $1"; exit 1; }

files=$work/files
mkdir -p "$files"
sample "$files/x.bin" 20000
cp "$files/x.bin" "$files/other.bin"
printf 'X' | dd of="$files/other.bin" bs=1 seek=10000 conv=notrunc 2>/dev/null
echo old >"$files/old"
sent_at='2002-03-04 05:06:07 UTC'

# ---- No one answers -------------------------------------------------------------
# name | what is there as down/x.bin (a file of files/, or "x.bin:TIME") |
# receiver's letters | the sender | the files after | x.bin after | the
# receiver's screen has | the sender's screen has
while IFS='|' read -r name there rletters sender after keeps rshows sshows; do
  fresh
  cp "$files/x.bin" "$work/send/"
  touch -d "$sent_at" "$work/send/x.bin"
  cp "$files/${there%%:*}" "$work/recv/down/x.bin"
  touch -d "${there#*:}" "$work/recv/down/x.bin"
  S_BIN=$sender pair "$name" "$rletters" "s x.bin" --baud 0 --record "$work/$name.wire"
  check "$name: statuses" is "$(statuses "$name")" "0 0"
  check "$name: the files after" is "$(ls "$work/recv/down" | tr '\n' ' ')" "$after"
  check "$name: down/x.bin is $keeps" same "$files/$keeps" "$work/recv/down/x.bin"
  case $after in *x.bin.1*) check "$name: the new one is x.bin.1" same "$files/x.bin" "$work/recv/down/x.bin.1" ;; esac
  check "$name: the receiver's screen" has "$work/$name.recv" "$rshows"
  check "$name: the sender's screen" has "$work/$name.send" "$sshows"
done <<EOF2
the same file again|x.bin:$sent_at|r|$ferry|x.bin |x.bin|..The same file is here already (its size, time and CRC-32): not received again|..The receiver has this file already (its size, time and CRC-32): nothing sent
the same size and time, other bytes|other.bin:$sent_at|r|$ferry|x.bin x.bin.1 |other.bin|\r"down/x.bin.1" (binary:20256bytes)|..The receiver's 20256 bytes are not this file's: from byte 0
the same bytes, another time|x.bin:2001-01-01 00:00:00 UTC|r|$ferry|x.bin x.bin.1 |x.bin|\r"down/x.bin.1" (binary:20256bytes)|..Transfer succeeded
the same file, no resume at the receiver|x.bin:$sent_at|rw|$ferry|x.bin x.bin.1 |x.bin|\r"down/x.bin.1" (binary:20256bytes)|..Transfer succeeded
the same file, the original protocol|x.bin:$sent_at|r|$plain|x.bin x.bin.1 |x.bin|\r"down/x.bin.1" (binary:20256bytes)|..Transfer succeeded
EOF2
# Nothing of the file went on the line: the sender's side of it is far
# smaller than the file.
sent=$(stat -c %s "$work/the same file again.wire.b2a")
check "the same file again: no data on the line ($sent bytes sent)" test "$sent" -lt 2000

# A tree sent twice, no one answering: nothing is received again, so no
# NAME.1 beside any file, the empty one included.
fresh
mkdir -p "$work/send/t/sub"
cp "$files/x.bin" "$work/send/t/a.bin"
cp "$files/other.bin" "$work/send/t/sub/b.bin"
: >"$work/send/t/sub/empty"
pair "tree once" r "s t" --baud 0
pair "tree twice" r "s t" --baud 0
check "tree twice: statuses" is "$(statuses "tree twice")" "0 0"
check "tree twice: no copies" is "$(cd "$work/recv/down" && find . -type f | sort | tr '\n' ' ')" \
  "./t/a.bin ./t/sub/b.bin ./t/sub/empty "
check "tree twice: said so" has "$work/tree twice.recv" '..The same file is here already'

# ---- FERRY_EXISTING ----------------------------------------------------------
# name | setting | receiver's letters | the sender | the time of the file
# there | the files after | x.bin after | the statuses | the receiver's
# screen has | the sender's screen has
while IFS='|' read -r name setting rletters sender here_at after keeps status rshows sshows; do
  fresh
  cp "$files/x.bin" "$work/send/"
  touch -d "$sent_at" "$work/send/x.bin"
  cp "$files/old" "$work/recv/down/x.bin"
  touch -d "$here_at" "$work/recv/down/x.bin"
  R_ENV="DOWNDIR=down FERRY_EXISTING=$setting" S_BIN=$sender \
    pair "$name" "$rletters" "s x.bin" --baud 0 --record "$work/$name.wire"
  check "$name: statuses" is "$(statuses "$name")" "$status"
  check "$name: the files after" is "$(ls "$work/recv/down" | tr '\n' ' ')" "$after"
  check "$name: down/x.bin is $keeps" same "$files/$keeps" "$work/recv/down/x.bin"
  case $after in *x.bin.1*)
    if [ "$keeps" = old ]; then other=x.bin; else other=old; fi
    check "$name: x.bin.1 is $other" same "$files/$other" "$work/recv/down/x.bin.1" ;;
  esac
  check "$name: no question" lacks "$work/$name.recv" 'Over-write'
  check "$name: the receiver's screen" has "$work/$name.recv" "$rshows"
  check "$name: the sender's screen" has "$work/$name.send" "$sshows"
done <<EOF2
skip|skip|r|$ferry|2001-01-01|x.bin |old|251 251|..Skipped: a file of that name is here|..Not sent: the receiver skipped: a file of that name is there
skip, the original protocol|skip|r|$plain|2001-01-01|x.bin |old|251 0|..Skipped: a file of that name is here; what comes is written nowhere|..Transfer succeeded
o overwrites whatever it says|skip|ro|$ferry|2001-01-01|x.bin |x.bin|0 0|..Transfer succeeded|..Transfer succeeded
overwrite|overwrite|r|$ferry|2001-01-01|x.bin |x.bin|0 0|..Transfer succeeded|..Transfer succeeded
rename|rename|r|$ferry|2001-01-01|x.bin x.bin.1 |old|0 0|\r"down/x.bin.1" (binary:20256bytes)|..Transfer succeeded
backup|backup|r|$ferry|2001-01-01|x.bin x.bin.1 |x.bin|0 0|..The file there is now down/x.bin.1|..Transfer succeeded
update, the new one newer|update|r|$ferry|2001-01-01|x.bin |x.bin|0 0|..Transfer succeeded|..Transfer succeeded
update, the new one older|update|r|$ferry|2003-01-01|x.bin |old|251 251|..Skipped|..Not sent: the receiver skipped
update, the original protocol: no time|update|r|$plain|2001-01-01|x.bin |old|251 0|..Skipped|..Transfer succeeded
EOF2

# backup moves only a file: a directory in the file's place stays, and the
# file is refused as it would be without the setting.
fresh
cp "$files/x.bin" "$work/send/"
mkdir "$work/recv/down/x.bin"
R_ENV="DOWNDIR=down FERRY_EXISTING=backup" pair "backup, a directory there" r "s x.bin" --baud 0
check "backup, a directory there: statuses" is "$(statuses "backup, a directory there")" "251 251"
check "backup, a directory there: left as it was" is "$(cd "$work/recv/down" && find . | sort | tr '\n' ' ')" ". ./x.bin "
check "backup, a directory there: the sender says why" has "$work/backup, a directory there.send" \
  '..Transfer failed: the receiver could not create it: it is a directory'

# In the original protocol the receiver has no way to refuse one file: what
# it sends while skipping one is what it sends while receiving it (but for
# XON and XOFF, which go as the receiving end's input fills).
fresh
cp "$files/x.bin" "$work/send/"
S_BIN=$plain pair "received" r "s x.bin" --baud 0 --record "$work/received.wire"
check "received: statuses" is "$(statuses received)" "0 0"
no_flow() { tr -d '\021\023' <"$1"; }
check "skip, the original protocol: the receiver's wire is that of a file received" \
  is "$(no_flow "$work/received.wire.a2b" | od -An -tx1)" "$(no_flow "$work/skip, the original protocol.wire.a2b" | od -An -tx1)"
check "skip, the original protocol: the sender's wire too" \
  same "$work/received.wire.b2a" "$work/skip, the original protocol.wire.b2a"

# A setting that names no policy ends the run before the line is opened.
out=$(cd "$work" && FERRY_EXISTING=keep FERRY_LINE=/nonexistent/ttyS9 "$ferry" r 2>&1 </dev/null)
status=$?
check "bad setting: status 253" is "$status" 253
check "bad setting: said so" is "$out" "ferry: FERRY_EXISTING=keep: not one of ask, skip, overwrite, rename, backup, update"

finish

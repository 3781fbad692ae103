#!/usr/bin/env bash
# The fast mode's file features between two ferrys over the simulated cable:
# the modification time and the owner's execute bit, and option m that
# leaves both alone; a peer of the original protocol gets neither;
# compression of incompressible, compressible and mixed files, and option z;
# a transfer broken at several points and resumed, with what the receiver
# kept intact or changed at either end, and option w.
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

# ---- Compression ----
# Text that compresses, random bytes that do not, and a file of both with
# long runs between; each also with compression turned off at either end.
sed 's/$/ line of a text that says much the same thing again and again/' \
  <(seq 1 3000) >"$files/text.txt"
head -c 60000 /dev/urandom >"$files/random.bin"
{ head -c 20000 "$files/text.txt"; head -c 30000 /dev/urandom; head -c 30000 /dev/zero; tail -c 20000 "$files/text.txt"; } \
  >"$files/mixed.bin"
chars() { rep "$1" b2a_passed; }
size() { stat -c %s "$1"; }
# file  receiver-args  sender-args  most-characters-per-100-bytes  fewest
while read -r f rargs sargs most fewest; do
  name="compress $f $rargs $sargs"
  fresh
  cp "$files/$f" "$work/send/"
  pair zip "$rargs" "$sargs $f" --baud 0
  check "$name: statuses" is "$(statuses zip)" "0 0"
  check "$name: intact" same "$files/$f" "$work/recv/down/$f"
  c=$(chars zip) n=$(size "$files/$f")
  check "$name: $c characters for $n bytes" \
    test $((c * 100)) -le $((n * most)) -a $((c * 100)) -ge $((n * fewest))
done <<'TABLE'
text.txt    r   s   10   0
text.txt    rz  s   200  100
text.txt    r   sz  200  100
random.bin  r   s   108  100
mixed.bin   r   s   70   20
TABLE
# Incompressible data cost no more than 1% against no compression.
fresh
cp "$files/random.bin" "$work/send/"
pair plain rz "s random.bin" --baud 0
pair zipped r "s random.bin" --baud 0
check "compress random: $(chars zipped) characters against $(chars plain)" \
  test $(($(chars zipped) * 100)) -le $(($(chars plain) * 101))

# ---- Resume ----
# A transfer broken by killing the sender, or the receiver (SIGKILL: it
# cannot tidy up), after so many characters, then the same file offered
# again. The receiver keeps whole blocks, so a break
# ends its part at a block boundary; cutting the part shorter puts the
# break inside a block. What it kept, or the sender's file, may be changed
# with its modification time kept, so that only the CRC-32 can tell; a new
# time on the sender's file makes it another file.
head -c 300000 /dev/urandom >"$files/big.bin"
held() { [ -e "$work/recv/down/$1.part" ] && size "$work/recv/down/$1.part" || echo 0; }
flip_first() { printf '\377' | dd of="$1" bs=1 count=1 conv=notrunc status=none; }
keep_time() { local t; t=$(stat -c %y "$1"); "${@:2}"; touch -d "$t" "$1"; }
# file  kill-after  change  receiver-args  sender-args  expected
#   resumed: only the rest goes; ours: what was kept is not the file's, so
#   from byte 0 with both ends saying so; from0: no resume at all; nothing:
#   broken right after the header, before any data, so nothing is kept.
while read -r f kill change rargs sargs expect; do
  name="resume $f kill=$kill change=$change $rargs $sargs"
  fresh
  cp "$files/$f" "$work/send/"
  touch -d '2020-01-02 03:04:05' "$work/send/$f"
  # KILL@BAUD breaks a paced line; aKILL kills the receiver instead.
  baud=0 killed=b
  [[ $kill == *@* ]] && baud=${kill#*@} kill=${kill%@*}
  [[ $kill == a* ]] && killed=a kill=${kill#a}
  pair broken "$rargs" "$sargs $f" --baud "$baud" --hangup --kill-$killed "$kill"
  part=$work/recv/down/$f.part
  if [ "$expect" = nothing ]; then
    check "$name: the header had come" has "$work/broken.recv" "\"down/$f\" (binary:"
    check "$name: the break leaves no part" test ! -e "$part"
  else
    check "$name: the break leaves a part" test -s "$part"
  fi
  case $change in
    mid-block) keep_time "$part" truncate -s 100001 "$part" ;;
    receiver) keep_time "$part" flip_first "$part" ;;
    sender) keep_time "$work/send/$f" flip_first "$work/send/$f" ;;
    time) touch -d '2020-01-02 03:04:06' "$work/send/$f" ;;
  esac
  h=$(held "$f")
  pair again "$rargs" "$sargs $f" --baud 0
  check "$name: statuses" is "$(statuses again)" "0 0"
  check "$name: intact" same "$work/send/$f" "$work/recv/down/$f"
  check "$name: no part left" test ! -e "$part"
  check "$name: its time" is "$(mtime "$work/recv/down/$f")" "$(mtime "$work/send/$f")"
  case $expect in
    resumed)
      check "$name: the receiver says from where" has "$work/again.recv" "..Resumed at $h bytes"
      check "$name: the sender says from where" has "$work/again.send" "..Resumed at $h bytes"
      check "$name: only the rest went ($(chars again) characters, $h held)" test "$(chars again)" -lt $((($(size "$files/$f") - h) * 102 / 100 + 2000)) ;;
    ours)
      check "$name: the receiver says it starts again" has "$work/again.recv" "..The $h bytes kept were not this file's: from byte 0"
      check "$name: the sender says it starts again" has "$work/again.send" "..The receiver's $h bytes are not this file's: from byte 0"
      check "$name: all of it went" test "$(chars again)" -gt "$(size "$files/$f")" ;;
    from0|nothing)
      check "$name: nothing resumed" lacks "$work/again.recv" "..Resumed"
      check "$name: all of it went" test "$(chars again)" -gt "$(size "$files/$f")" ;;
  esac
done <<'TABLE'
big.bin   150000  none       r   s   resumed
big.bin   a150000 none       r   s   resumed
big.bin   100@9600 none      r   s   nothing
big.bin   1000    none       r   s   resumed
big.bin   150000  mid-block  r   s   resumed
big.bin   150000  receiver   r   s   ours
big.bin   150000  sender     r   s   ours
big.bin   150000  time       r   s   from0
big.bin   150000  none       rw  s   from0
big.bin   150000  none       r   sw  from0
text.txt  4000    none       r   s   resumed
TABLE
# A peer of the original protocol neither keeps a part for a resume nor
# looks for one.
fresh
cp "$files/big.bin" "$work/send/"
pair broken rp "s big.bin" --baud 0 --hangup --kill-b 150000
pair again rp "s big.bin" --baud 0
check "resume rp: statuses" is "$(statuses again)" "0 0"
check "resume rp: intact" same "$files/big.bin" "$work/recv/down/big.bin"
check "resume rp: nothing resumed" lacks "$work/again.recv" "..Resumed"

finish

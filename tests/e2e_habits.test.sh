#!/usr/bin/env bash
# The habits users bring, with the real binary: --help and --version, names
# with Shift-JIS characters and colons, the charset setting, a status that
# tells a script a named file was not sent, option q, FERRY_LOG, and names
# from the line that would make dot-files, and input left on the line by an
# earlier run.
# Usage: bash e2e_habits.test.sh BUILD_DIR SOURCE_DIR
. "$(dirname "$0")/e2e_lib.sh" "$1"

# ---- Words that ask about the program ------------------------------------------
for word in --help -h; do
  out=$("$ferry" "$word" 2>"$work/err"); status=$?
  check "$word: status 0" is "$status" 0
  check "$word: the usage line first" is "$(echo "$out" | head -1)" "ferry <r[o][g]|s[t][g] {<path-name>}>"
  check "$word: the statuses" has <(echo "$out") 'Exit status: 0 done; 250 usage; 251 done, but not every named file was'
  check "$word: this platform's lines" has <(echo "$out") '  FERRY_LINE     the line: a device (default /dev/ttyS0), fd:N, stdio,'
  check "$word: this platform's settings" has <(echo "$out") '  FERRY_LOCK_DIR where device lock files go (default /var/lock)'
  check "$word: nothing on standard error" is "$(wc -c <"$work/err")" 0
done
for word in --version -V; do
  check "$word" is "$("$ferry" "$word")" "ferry $(sed -n 's/^project(ferry VERSION \([0-9.]*\).*/\1/p' "$2/CMakeLists.txt")"
done
"$ferry" >/dev/null 2>"$work/err"; status=$?
check "no argument: the usage on standard error" is "$status $(cat "$work/err")" "250 ferry <r[o][g]|s[t][g] {<path-name>}>"
"$ferry" -x >"$work/out" 2>/dev/null; status=$?
check "another word beginning with -: does nothing, as before" is "$status $(wc -c <"$work/out")" "0 0"

# ---- Names ------------------------------------------------------------------------
# A PC-98 name in Shift-JIS (CP932 bytes 83 5C 83 74 83 67: the 5C is a
# trail byte, no backslash), the same name in UTF-8, and a name with a colon.
# With the original program at the other end (the sender or the receiver
# here run with option p) names travel as Shift-JIS; between two ferrys the
# fast mode carries the exact name.
sjis=$(printf '\203\134\203\164\203\147.TXT')
utf8=$(printf '\343\202\275\343\203\225\343\203\210.TXT')   # ソフト.TXT
send_names() {  # NAME SENDER_LETTERS SENDER_ENV RECEIVER_ENV
  fresh
  printf 'one' >"$work/send/$utf8"
  printf 'two' >"$work/send/12:30.log"
  printf 'three' >"$work/send/.hidden"
  S_ENV="$3" R_ENV="$4" pair "$1" r "$2 $utf8 12:30.log .hidden" --baud 0
  check "$1: statuses" is "$(statuses "$1")" "0 0"
  check "$1: the Japanese name arrives as it was sent" same "$work/send/$utf8" "$work/recv/down/$utf8"
  check "$1: no dot-file from the line" same "$work/send/.hidden" "$work/recv/down/_hidden"
  check "$1: the file line shows the name" has "$work/$1.recv" "\"down/$utf8\" (binary:3bytes)"
}
send_names utf8 sp "LC_ALL=C.UTF-8" "LC_ALL=C.UTF-8 DOWNDIR=down"
check "utf8: a colon goes as _" same "$work/send/12:30.log" "$work/recv/down/12_30.log"
check "utf8: the sender says so" has "$work/utf8.send" '.."12:30.log" goes as "12_30.log"'
send_names exact s "LC_ALL=C.UTF-8" "LC_ALL=C.UTF-8 DOWNDIR=down"
check "exact: between two ferrys the colon stays" same "$work/send/12:30.log" "$work/recv/down/12:30.log"
check "exact: nothing to say" lacks "$work/exact.send" 'goes as'

# The receiver without conversion keeps the line's Shift-JIS bytes, whole.
fresh
printf 'one' >"$work/send/$utf8"
S_ENV="LC_ALL=C.UTF-8" R_ENV="FERRY_CHARSET=none DOWNDIR=down" pair sjis r "sp $utf8" --baud 0
check "sjis: statuses" is "$(statuses sjis)" "0 0"
check "sjis: the CP932 bytes, not cut at the 5C" same "$work/send/$utf8" "$work/recv/down/$sjis"

# A sender in a Shift-JIS world (its names already CP932) to a UTF-8 receiver.
fresh
printf 'one' >"$work/send/$sjis"
S_ENV="FERRY_CHARSET=none" R_ENV="LC_ALL=C.UTF-8 DOWNDIR=down" pair pc98 r "sp '$sjis'" --baud 0
check "pc98: statuses" is "$(statuses pc98)" "0 0"
check "pc98: arrives in UTF-8" same "$work/send/$sjis" "$work/recv/down/$utf8"

fresh
S_ENV="FERRY_CHARSET=no-such-charset" pair badset r "s x" --baud 0 --timeout 5
check "a charset iconv does not know: the line's status" is "$(rep badset b_exit)" 253
check "and why" has "$work/badset.cable" 'ferry: FERRY_CHARSET=no-such-charset: iconv_open: '

# ---- A status for scripts -----------------------------------------------------------
fresh
mkdir "$work/send/adir"
printf 'here' >"$work/send/here.txt"
pair missing r "s missing.txt adir here.txt" --baud 0
check "missing: the receiver's status" is "$(rep missing a_exit)" 0
check "missing: the sender's status says not every file went" is "$(rep missing b_exit)" 251
check "missing: the file that is there went" same "$work/send/here.txt" "$work/recv/down/here.txt"
check "missing: the reason" has "$work/missing.cable" 'ferry: missing.txt: No such file or directory'
check "missing: the transfer ends as before" has "$work/missing.send" 'End of Transfer'

# ---- Quiet, and the log -------------------------------------------------------------
fresh
sample "$work/send/q.bin" 5000
S_ENV="FERRY_LOG=$work/s.log" R_ENV="FERRY_LOG=$work/r.log DOWNDIR=down" pair quiet rq "sq q.bin" --baud 0
check "quiet: statuses" is "$(statuses quiet)" "0 0"
for end in send recv; do
  check "quiet: $end: no block lines" lacks "$work/quiet.$end" '..Block #'
  check "quiet: $end: no hand shaking" lacks "$work/quiet.$end" '..Hand shaking'
  check "quiet: $end: the result line" has "$work/quiet.$end" '\r..Transfer succeeded ('
  check "quiet: $end: the totals" has "$work/quiet.$end" '\rEnd of Transfer (Total '
done
check "log: the sender's offer taken" has "$work/s.log" '< offer, 17 bytes, six-bit (28 characters)'
check "log: the receiver's header" has "$work/r.log" '< block 0, '
check "log: the receiver's ACKs" has "$work/r.log" '> fast A at '
check "log: the end" has "$work/s.log" 'the end: status 0'
fresh
sample "$work/send/q.bin" 5000
S_ENV="FERRY_LOG=$work/s2.log" pair quiet2 r "sp q.bin" --baud 0
check "log: the original protocol's ACKs" has "$work/s2.log" '< ACK 1, 1 bytes, seven-bit'

# ---- Input from an earlier run --------------------------------------------------------
# stale NAME RECEIVER_SCRIPT SENDER_SCRIPT: both ends as shell scripts, for an
# earlier ferry on the line that a user stopped with Ctrl-C before this run.
stale() {
  fresh
  printf 'stale\n' >"$work/send/x.txt"
  "$cable" --timeout 40 --baud 0 --a-stdin /dev/null --b-stdin /dev/null \
    -a "cd '$work/recv' && export DOWNDIR=down && $2" -b "cd '$work/send' && $3" 2>"$work/$1.cable"
  check "$1: statuses" is "$(statuses "$1")" "0 0"
  check "$1: the file" same "$work/send/x.txt" "$work/recv/down/x.txt"
  check "$1: no wait for the next offer" is "$(awk -v t="$(rep "$1" elapsed)" 'BEGIN { print (t < 9) }')" 1
}
# The earlier ferry is stopped once it runs; the other end starts only after
# that (told by a file), when all it sent is waiting on the line.
stopped() { echo "{ '$ferry' $1 >/dev/null & p=\$!; sleep 1; kill -INT \$p; wait \$p; touch '$work/stopped'; } ;"; }
after_stop() { echo "while [ ! -e '$work/stopped' ]; do sleep 0.1; done; sleep 0.5;"; }
# An aborted sender's terminate packet waits for the receiver started next.
rm -f "$work/stopped"
stale stale_terminate "$(after_stop) exec '$ferry' r" "$(stopped 's x.txt') exec '$ferry' s x.txt"
# A receiver's offer that came before the sender started is taken at once;
# one stopped before it leaves a terminate packet that is not.
stale early_offer "exec '$ferry' r" "sleep 3 && exec '$ferry' s x.txt"
rm -f "$work/stopped"
stale stale_receiver "$(stopped r) exec '$ferry' r" "$(after_stop) exec '$ferry' s x.txt"

finish

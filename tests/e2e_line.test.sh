#!/usr/bin/env bash
# What ferry says of its run, off the line: a first word that is no mode,
# the line and speed given as --line and --speed, what a run with no other
# end says and why it gave up, the fast mode's progress and compression
# on the screen, and the log's first record and local errors. The runs with
# no other end use ferry-quick, whose clocks run 100 times as fast: ten line
# waits pass in about a second.
# Usage: bash e2e_line.test.sh BUILD_DIR SOURCE_DIR
. "$(dirname "$0")/e2e_lib.sh" "$1"
quick=$(cd "$1" && pwd)/tests/ferry-quick
[ -x "$quick" ] || { echo "no ferry-quick under $1"; exit 1; }
version=$(sed -n 's/^project(ferry VERSION \([0-9.]*\).*/\1/p' "$2/CMakeLists.txt")

# ---- A first word that is no mode -------------------------------------------------
# Status 0 and nothing done, as ever; standard error names the word.
# name | the words after ferry | the word named
while IFS='|' read -r name words word; do
  # shellcheck disable=SC2086 # the words are split on purpose
  FERRY_LINE=/nonexistent/ttyS9 "$ferry" $words >"$work/out" 2>"$work/err" </dev/null; status=$?
  check "$name: status 0" is "$status" 0
  check "$name: nothing on the screen" is "$(wc -c <"$work/out")" 0
  check "$name: standard error names it" is "$(cat "$work/err")" \
    "ferry: \"$word\" is not a mode (s sends, r receives): nothing done; ferry --help tells more"
done <<'EOF_CASES'
a capital S|S file.txt|S
a long option|--verbose|--verbose
another letter|x|x
after the line words|--line=fd:9 --speed=9600 R|R
EOF_CASES

# ---- --line and --speed --------------------------------------------------------
# Before the mode word they stand for FERRY_LINE and FERRY_SPEED, and win
# over them: the environment names a line that is not there.
fresh
sample "$work/send/a.bin" 3000
R_ENV="DOWNDIR=down FERRY_LINE=/nonexistent/ttyS9 FERRY_LOG='$work/words.rlog'" \
  S_ENV="FERRY_LINE=/nonexistent/ttyS9 FERRY_SPEED=oops FERRY_LOG='$work/words.slog'" \
  pair words "--line=fd:3 rq" "--line=fd:3 --speed=9600 s a.bin" --baud 0
check "--line: statuses" is "$(statuses words)" "0 0"
check "--line: the file arrived" same "$work/send/a.bin" "$work/recv/down/a.bin"
# The log's first record after its heading: date, version, role, line, options.
record() { sed -n 2p "$1" | sed 's/^ *[0-9.]* *//'; }
date_re='[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} UTC'
check "log: the receiver's record" grep -qE "^run: $date_re, ferry $version, receiver, line fd:3 \(speed not known\), options \"q\"$" \
  <(record "$work/words.rlog")
check "log: the sender's record" grep -qE "^run: $date_re, ferry $version, sender, line fd:3 \(speed not known\), options \"\"$" \
  <(record "$work/words.slog")
# --speed=oops is refused as FERRY_SPEED=oops would be, before anything is
# sent or connected: the line of --line, not the environment's, is the one set up.
out=$(FERRY_LINE=/nonexistent/ttyS9 FERRY_SPEED=9600 "$ferry" --line=rfc2217:127.0.0.1:1 --speed=oops s a.bin 2>&1 </dev/null)
status=$?
check "--speed: a speed that is none ends the run" is "$status" 253
check "--speed: and says so" has <(echo "$out") 'FERRY_SPEED=oops is not a speed in bits per second'

# ---- No other end -------------------------------------------------------------------
# The other end of the cable exits at once: a silent line. After the first
# line wait the screen names the line and speed, once; after ten the run
# gives up and standard error says why. A pty line has its speed.
matches() { grep -qE "$2" "$1"; }
count() { grep -oE "$2" "$1" | wc -l; }
# name | cable options | ferry's words | the line (a regular expression) | its speed as said
while IFS='|' read -r name opts words line speed; do
  rm -rf "$work/alone" && mkdir -p "$work/alone/down" && echo hello >"$work/alone/f"
  # shellcheck disable=SC2086
  "$cable" --timeout 60 $opts -a "cd '$work/alone' && DOWNDIR=down FERRY_LOG='$work/$name.log' exec '$quick' $words >'$work/$name.out' 2>'$work/$name.err'" \
    -b "exec true" 2>"$work/$name.cable" </dev/null
  tell="\.\.Waiting on $line $speed: nothing from the other end yet"
  check "$name: status 255" is "$(rep "$name" a_exit)" 255
  if [[ $words == *q* ]]; then
    check "$name: quiet: the line is not named" is "$(count "$work/$name.out" "Waiting on")" 0
  else
    check "$name: the line named once" is "$(count "$work/$name.out" "$tell")" 1
    check "$name: on a status line of its own" matches "$work/$name.out" $'\r'"$tell"$'\e\\[K\r$'
    check "$name: below the status line, not over it" has "$work/$name.out" '\r\n\r..Waiting on '
  fi
  check "$name: Too many errors" has "$work/$name.out" '\r\nToo many errors\a\a\r\n'
  check "$name: the cause on standard error" matches "$work/$name.err" "^ferry: no answer on $line\$"
  check "$name: nothing else there" is "$(wc -l <"$work/$name.err")" 1
  check "$name: the cause in the log" matches "$work/$name.log" "abort: too many errors: no answer on $line\$"
  check "$name: the end in the log" has "$work/$name.log" "the end: status 255"
  check "$name: in a few seconds" test "$(rep "$name" elapsed | cut -d. -f1)" -lt 20
done <<'EOF_CASES'
sender alone|| s f|fd:3|\(speed not known\)
receiver alone|| r|fd:3|\(speed not known\)
quiet sender alone|| sq f|fd:3|\(speed not known\)
receiver alone on a pty|--a-pty|--speed=4800 r|/dev/pts/[0-9]+|at 4800 baud
EOF_CASES

# Something answers, but no line of it reads: the cause says so.
rm -rf "$work/alone" && mkdir -p "$work/alone" && echo hello >"$work/alone/f"
"$cable" --timeout 60 -a "cd '$work/alone' && exec '$quick' s f >'$work/junk.out' 2>'$work/junk.err'" \
  -b "for i in \$(seq 150); do printf 'login: \r' >&3; sleep 0.02; done" 2>"$work/junk.cable" </dev/null
check "junk: status 255" is "$(rep junk a_exit)" 255
check "junk: the line is not waited on in silence" is "$(count "$work/junk.out" "Waiting on")" 0
check "junk: the cause" matches "$work/junk.err" \
  "^ferry: no answer on fd:3, only [0-9]+ lines that did not read \(the other end's speed\?\)\$"

# An other end that answers and then goes: the screen has the story
# (the line lost), no cause is added, and the line is never named as
# waited on.
fresh
sample "$work/send/a.bin" 60000
pair gone r "s a.bin" --baud 0 --hangup --kill-a 20000
check "gone: the line lost" has "$work/gone.send" 'Line lost: '
check "gone: no cause added" lacks "$work/gone.cable" 'no answer'
check "gone: the line not named" lacks "$work/gone.send" 'Waiting on'

# ---- The fast mode's screen ---------------------------------------------------------
# Every status line begins with CR: the receiver's progress does not run on
# and wrap. The result line says what compression gave, when it was at work.
text() { for i in $(seq 3000); do echo "line $i of a text that compresses well, as text does"; done; }
fresh
text >"$work/send/t.txt"
sample "$work/send/r.bin" 60000
pair fast r "s t.txt r.bin" --baud 115200
check "fast: statuses" is "$(statuses fast)" "0 0"
check "fast: the text arrived" same "$work/send/t.txt" "$work/recv/down/t.txt"
check "fast: progress on the receiver" has "$work/fast.recv" 'sec. remains'
check "fast: each progress line begins with CR" is "$(grep -oE '.\.\.[0-9]+bytes/' "$work/fast.recv" | grep -vc $'^\r')" 0
for end in recv send; do
  check "fast: the $end end's text result says the ratio" \
    matches "$work/fast.$end" $'\\.\\.Transfer succeeded \\([0-9]+sec\\.- [0-9]+bytes/sec\\.\\)\\.\\.compressed [0-9]+\\.[0-9]:1\e\\[K\r$'
  check "fast: the $end end's random file says none" is "$(grep -c 'compressed' "$work/fast.$end")" 1
done
# The ratio is the file's bytes over what went for them: well above 4 for this text.
ratio=$(grep -oE 'compressed [0-9]+' "$work/fast.recv" | grep -oE '[0-9]+$')
check "fast: a text ratio like a text's" test "$ratio" -ge 4
# Without compression (z), or in the original protocol (p), no ratio.
for letters in z p; do
  fresh
  text >"$work/send/t.txt"
  pair "plain$letters" r "s$letters t.txt" --baud 0
  check "option $letters: statuses" is "$(statuses "plain$letters")" "0 0"
  check "option $letters: no ratio" is "$(cat "$work/plain$letters.recv" "$work/plain$letters.send" | grep -c compressed)" 0
done

# ---- The log's local errors ---------------------------------------------------------
# A file that cannot be created: the log has it and the cause of the abort.
fresh
sample "$work/send/big.bin" 3000
mkdir "$work/recv/down/big.bin"
R_ENV="DOWNDIR=down FERRY_LOG='$work/nowhere.log'" pair nowhere rop "s big.bin" --baud 0
check "cannot create: status" is "$(rep nowhere a_exit)" 255
check "cannot create: in the log" has "$work/nowhere.log" 'cannot create down/big.bin: it is a directory'
check "cannot create: the abort's cause" has "$work/nowhere.log" 'abort: cannot create down/big.bin: it is a directory'
check "cannot create: no made-up cause on standard error" lacks "$work/nowhere.cable" 'no answer'
# A file the sender cannot open: the log has it, with the system's reason.
fresh
sample "$work/send/a.bin" 3000
S_ENV="FERRY_LOG='$work/missing.log'" pair missing r "s missing.bin a.bin" --baud 0
check "cannot open: statuses" is "$(statuses missing)" "0 251"
check "cannot open: in the log" has "$work/missing.log" 'cannot open missing.bin: No such file or directory'
# A user abort, and the other end's terminate packet, say which.
fresh
sample "$work/send/big.bin" 60000
R_ENV="DOWNDIR=down FERRY_LOG='$work/stop.rlog'" S_ENV="FERRY_LOG='$work/stop.slog'" pair stop r "s big.bin" --baud 115200 &
cable_pid=$!
for _ in $(seq 600); do
  [ "$(wc -c 2>/dev/null <"$work/recv/down/big.bin.part" || echo 0)" -ge 3000 ] && break
  sleep 0.05
done
kill -INT "$(cat "$work/stop.send.pid")"
wait $cable_pid
check "user abort: statuses" is "$(statuses stop)" "252 254"
check "user abort: the sender's log" has "$work/stop.slog" 'abort: user abort'
check "user abort: the receiver's log" has "$work/stop.rlog" 'abort: the other end ended the transfer'

finish

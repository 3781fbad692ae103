#!/usr/bin/env bash
# The simulated null-modem cable: pacing, transparency in every mode, seeded
# faults, the stall and kill faults, the time limit and the exit statuses.
# Usage: bash cable.test.sh BUILD_DIR SOURCE_DIR
set -u
BUILD_DIR=$1
CABLE=$(cd "$BUILD_DIR" && pwd)/tools/cable
[ -x "$CABLE" ] || { echo "no cable at $CABLE"; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1

passed=0
failed=0
ok() { passed=$((passed + 1)); }
bad() { failed=$((failed + 1)); echo "FAIL: $*"; }
expect() { # name condition-command...
  local name=$1; shift
  if "$@"; then ok; else bad "$name"; fi
}

not() { ! "$@"; }
# The value of KEY in the cable's report line in FILE.
stat() { grep '^cable: .*=' "$2" | tr ' ' '\n' | sed -n "s/^$1=//p"; }
now() { date +%s.%N; }
# True when LO <= X <= HI (decimals allowed).
between() { awk -v x="$1" -v lo="$2" -v hi="$3" 'BEGIN { exit !(x >= lo && x <= hi) }'; }

# Fixtures.
for i in $(seq 0 255); do printf "\\$(printf %03o "$i")"; done > one.bin
cat one.bin one.bin one.bin one.bin > all.bin            # every byte value, 1024 bytes
head -c 20000 /dev/zero | tr '\0' 'U' > u.bin            # 0x55: any single flipped bit shows
for i in 1 2 3 4 5 6; do cat all.bin; done | head -c 6000 > six.bin
# 1000 CR-ended lines, each after an XON, which no line fault may touch.
awk 'BEGIN { for (i = 0; i < 1000; i++) printf "\021LINE%04d\r", i }' > lines.txt

# ---- Pacing: never faster than baud/10 characters a second, plus latency ----
# The sender stamps the time just before it writes, once the other end is
# surely reading; the receiver stamps the time just after the last character.
# Start-up cannot hide a fast line that way, and every error makes the
# measured time longer, never shorter.
send='sleep 0.3; echo $EPOCHREALTIME > sent.$E; cat p.in >&3'
recv='head -c $N <&3 > p.$E; echo $EPOCHREALTIME > got.$E'
# baud  chars  latency(ms)  jitter(ms)  both-ways
while read -r baud n lat jit both; do
  name="pacing baud=$baud n=$n latency=$lat jitter=$jit both=$both"
  head -c "$n" six.bin > p.in
  if [ "$both" = yes ]; then
    cmd="$send & $recv; wait"
  else
    cmd="if [ \$E = a ]; then $send; else $recv; fi"
  fi
  rm -f p.a p.b sent.a sent.b got.a got.b
  N=$n "$CABLE" --baud "$baud" --latency "$lat" --jitter "$jit" --timeout 20 \
    -a "E=a exec bash -c '$cmd'" -b "E=b exec bash -c '$cmd'" 2> p.err
  rc=$?
  min=$(awk -v n="$n" -v b="$baud" -v l="$lat" 'BEGIN { print n * 10 / b + l / 1000 }')
  # The upper bound only says that the cable keeps up.
  max=$(awk -v m="$min" 'BEGIN { print m + 1 }')
  expect "$name: status $rc" [ "$rc" = 0 ]
  for e in b $([ "$both" = yes ] && echo a); do
    o=$([ $e = a ] && echo b || echo a)
    expect "$name: $e got it all" cmp -s p.in "p.$e"
    dt=$(cat "sent.$o" "got.$e" | awk 'NR == 1 { t = $1 } NR == 2 { print $1 - t }')
    expect "$name: to $e in ${dt}s, minimum ${min}s" between "$dt" "$min" "$max"
  done
done <<'EOF'
9600   500  0   0  no
38400  2000 0   0  no
38400  2000 0   0  yes
115200 6000 0   0  yes
115200 6000 5   40 no
115200 100  300 0  no
EOF

# With no pacing the same transfer is far quicker than any line.
head -c 200000 /dev/urandom > big.bin
t0=$(now)
"$CABLE" --baud 0 --hangup --timeout 20 -a 'cat big.bin >&3' -b 'cat <&3 > big.out' 2> big.err
t1=$(now)
expect "baud 0 passes everything" cmp -s big.bin big.out
expect "baud 0 does not pace" between "$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')" 0 5

# ---- Every byte value, both ways at once, in every way of joining an end ----
# mode flags   how an end writes its line   how it reads it
while IFS='|' read -r flags put get want; do
  "$CABLE" --baud 115200 --timeout 20 $flags \
    -a 'echo "$FERRY_LINE" > line.a; '"$put"' & '"${get/OUT/t.a}"'; wait' \
    -b 'echo "$FERRY_LINE" > line.b; '"$put"' & '"${get/OUT/t.b}"'; wait' 2> t.err
  rc=$?
  expect "[$flags] status $rc" [ "$rc" = 0 ]
  expect "[$flags] a to b exact" cmp -s all.bin t.b
  expect "[$flags] b to a exact" cmp -s all.bin t.a
  expect "[$flags] FERRY_LINE $(cat line.a)" grep -Eq "^$want\$" line.a
  expect "[$flags] no faults counted" [ "$(stat a2b_flipped t.err)$(stat b2a_dropped t.err)" = 00 ]
done <<'EOF'
|cat all.bin >&3|head -c 1024 <&3 > OUT|fd:3
--stdio|cat all.bin|head -c 1024 > OUT|fd:0
--pty|cat all.bin > "$FERRY_LINE"|head -c 1024 < "$FERRY_LINE" > OUT|/dev/pts/[0-9]+
--pty --stdio|cat all.bin|head -c 1024 > OUT|/dev/pts/[0-9]+
EOF

# A stdio end's standard error stays the cable's; another end's stdin can be a file.
printf 'yes\n' > answers
"$CABLE" --baud 0 --hangup --timeout 20 --a-stdio --b-stdin answers \
  -a 'cat; echo "a says hello" >&2' \
  -b 'read -r x; echo "$x" > answer; printf "ping\r" >&3; head -c 5 <&3 > echoed' 2> s.err
rc=$?
expect "stdio end: status $rc" [ "$rc" = 0 ]
expect "stdio end: stderr reaches the cable's" grep -q "a says hello" s.err
expect "stdin file: answer read" [ "$(cat answer)" = yes ]
expect "stdio end: echoed" [ "$(cat echoed)" = "$(printf 'ping\r')" ]

# ---- Character faults: reproducible by seed, at about the asked rate ----
# The second run paces the line, so the cable reads in other chunks and at
# other times: the faults must not move.
head -c 5000 u.bin > u5.bin
flip_run() { # seed baud out
  "$CABLE" --baud "$2" --seed "$1" --a2b-flip 0.05 --timeout 20 \
    -a 'cat u5.bin >&3 & head -c 5000 <&3 > /dev/null; wait' \
    -b 'cat u5.bin >&3 & head -c 5000 <&3 > '"$3"'; wait' 2> "$3.err"
}
flip_run 7 0 f1
flip_run 7 115200 f2
flip_run 8 0 f3
n1=$(stat a2b_flipped f1.err)
expect "flip: same seed, same output" cmp -s f1 f2
expect "flip: same seed, same counts" [ "$n1" = "$(stat a2b_flipped f2.err)" ]
expect "flip: another seed, other output" not cmp -s f1 f3
expect "flip: rate 0.05 of 5000 gave $n1" between "$n1" 180 320
expect "flip: only the asked direction" [ "$(stat b2a_flipped f1.err)" = 0 ]
# Each damaged byte differs from 0x55 in exactly one bit, and all are counted.
onebit=$(cmp -l u5.bin f1 | awk '{
  d = 0; x = 85; y = 0; o = $3
  for (k = 1; k <= length(o); k++) y = y * 8 + substr(o, k, 1)
  for (b = 0; b < 8; b++) { if (int(x / 2) * 2 != x) xb = 1; else xb = 0
    if (int(y / 2) * 2 != y) yb = 1; else yb = 0
    if (xb != yb) d++; x = int(x / 2); y = int(y / 2) }
  if (d == 1) n++; else bad++ } END { print n + 0, bad + 0 }')
expect "flip: one bit each ($onebit)" [ "$onebit" = "$n1 0" ]

"$CABLE" --baud 0 --seed 3 --drop 0.01 --hangup --timeout 20 \
  -a 'cat u.bin >&3' -b 'cat <&3 > d.out' 2> d.err
nd=$(stat a2b_dropped d.err)
expect "drop: rate 0.01 of 20000 gave $nd" between "$nd" 140 260
expect "drop: what is left arrives" [ "$(wc -c < d.out)" = $((20000 - nd)) ]
expect "drop: passed counted" [ "$(stat a2b_passed d.err)" = $((20000 - nd)) ]

# ---- Line faults: whole CR-ended lines, flow control left alone ----
"$CABLE" --baud 0 --seed 5 --drop-line 0.1 --dup-line 0.1 --hangup --timeout 20 \
  -a 'cat lines.txt >&3' -b 'cat <&3 > l.out' 2> l.err
ldrop=$(stat a2b_lines_dropped l.err)
ldup=$(stat a2b_lines_duped l.err)
seen=$(tr -d '\021' < l.out | tr '\r' '\n' | awk '
  !/^LINE[0-9][0-9][0-9][0-9]$/ { broken++; next }
  { n = substr($0, 5) + 0
    if (n == prev && NR > 1) { if (++times > 2) broken++; dup++ }
    else if (n < prev) broken++
    else { miss += n - prev - (NR > 1 ? 1 : 0); times = 1 }
    prev = n }
  END { miss += 999 - prev; print broken + 0, miss + 0, dup + 0 }')
expect "lines: whole lines only, in order (broken missing duped: $seen)" \
  [ "$seen" = "0 $ldrop $ldup" ]
expect "lines: dropped $ldrop at 0.1" between "$ldrop" 60 140
expect "lines: duplicated $ldup at 0.1" between "$ldup" 60 140
expect "lines: every XON passed once" [ "$(tr -cd '\021' < l.out | wc -c)" = 1000 ]

# ---- Stall: N characters, an XOFF, then silence (and no end of file) ----
"$CABLE" --baud 0 --a2b-stall 100 --timeout 1 --grace 0.2 \
  -a 'cat u.bin >&3' -b 'cat <&3 > st.out' 2> st.err
rc=$?
{ head -c 100 u.bin; printf '\023'; } > st.want
expect "stall: 100 characters then XOFF, nothing after" cmp -s st.want st.out
expect "stall: counted" [ "$(stat a2b_xoff st.err) $(stat a2b_discarded st.err)" = "1 19900" ]
expect "stall: the reader only ends by the time limit ($rc)" [ "$rc" = 2 ]

# ---- Kill: SIGKILL an end after N characters have passed ----
"$CABLE" --baud 38400 --kill-b 500 --timeout 20 \
  -a 'cat u.bin >&3' -b 'cat <&3 > /dev/null' 2> k.err
rc=$?
expect "kill: b killed by signal 9" [ "$(stat b_signal k.err) $(stat b_killed k.err)" = "9 1" ]
expect "kill: exactly 500 passed" [ "$(stat a2b_passed k.err)" = 500 ]
expect "kill: a unharmed" [ "$(stat a_exit k.err)" = 0 ]
expect "kill: cable status 1 ($rc)" [ "$rc" = 1 ]

# An end that is gone takes what is sent to it without holding up the sender.
# The writer keeps its line open a moment after writing: on a loaded machine
# a pty's last characters written just before its close can be lost in the
# kernel, which is not what this counts.
while IFS='|' read -r flags put; do
  "$CABLE" --baud 0 --timeout 10 $flags -a 'exit 0' \
    -b "sleep 0.3; head -c 200000 /dev/zero $put; sleep 0.5" 2> g.err
  rc=$?
  expect "[$flags] gone end: sender not held ($rc)" [ "$rc" = 0 ]
  expect "[$flags] gone end: discarded" [ "$(stat b2a_discarded g.err)" = 200000 ]
done <<'EOF'
|>&3
--pty|> "$FERRY_LINE"
EOF

# ---- Time limit: SIGTERM, then SIGKILL for an end that ignores it ----
t0=$(now)
# Durations unique to this run, to look for leftovers by.
"$CABLE" --timeout 1 --grace 0.3 -a "sleep 28.$$" -b "trap '' TERM; sleep 29.$$" 2> tl.err
rc=$?
t1=$(now)
expect "time limit: status 2 ($rc)" [ "$rc" = 2 ]
expect "time limit: a terminated" [ "$(stat a_signal tl.err)" = 15 ]
expect "time limit: b killed" [ "$(stat b_signal tl.err)" = 9 ]
expect "time limit: reported" [ "$(stat timeout tl.err)" = 1 ]
expect "time limit: prompt" between "$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')" 1 4
sleep 0.2
running() { pgrep -f "$1" > /dev/null; }
expect "time limit: no command left running" not running "sleep 2[89]\\.$$\$"

# ---- Exit statuses ----
# a command | b command | cable status | a_exit | b_exit
while IFS='|' read -r a b want ea eb; do
  "$CABLE" --baud 0 --timeout 20 -a "$a" -b "$b" 2> x.err
  rc=$?
  expect "statuses [$a] [$b]: cable $rc" [ "$rc" = "$want" ]
  expect "statuses [$a] [$b]: ends" [ "$(stat a_exit x.err) $(stat b_exit x.err)" = "$ea $eb" ]
done <<'EOF'
exit 0|exit 0|0|0|0
exit 0|exit 3|1|0|3
exit 254|exit 252|1|254|252
kill -9 $$|exit 0|1|137|0
EOF

# Bad usage is told apart from any end's failure.
while read -r args; do
  eval "\"\$CABLE\" $args" > /dev/null 2> u.err
  rc=$?
  expect "usage [$args]: status $rc" [ "$rc" = 3 ]
  expect "usage [$args]: says why" grep -q '^cable: ' u.err
done <<'EOF'
-a true
-a true -b true --frobnicate 1
-a true -b true --flip 2
-a true -b true --a2b-drop x
-a true -b true --a-stdio --a-stdin answers
-a true -b true --a-stdin /nonexistent/file
EOF

echo "$passed passed, $failed failed"
[ "$failed" = 0 ]

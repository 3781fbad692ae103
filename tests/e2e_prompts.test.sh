#!/usr/bin/env bash
# Two ferry processes over the simulated cable, their prompts answered on
# standard input: the receiver's overwrite question and new-name prompt, the
# sender's questions for a file it cannot open, and the end of input at each;
# the stdio line, whose prompts have no terminal to read.
# Usage: bash e2e_prompts.test.sh BUILD_DIR SOURCE_DIR
. "$(dirname "$0")/e2e_lib.sh" "$1"

files=$work/files
mkdir -p "$files"
sample "$files/x.bin" 2000
sample "$files/a.bin" 900
sample "$files/deep.bin" 300
echo old >"$files/old"

# ---- The receiver: x.bin already exists in DOWNDIR ----------------------------
# name | answers | x.bin afterwards | where the new file goes (none: skipped)
# | also there before | the statuses
while IFS='|' read -r name answers keeps lands before status; do
  fresh
  cp "$files/x.bin" "$work/send/"
  cp "$files/old" "$work/recv/down/x.bin"
  touch -d '2001-02-03 04:05:06 UTC' "$work/recv/down/x.bin"
  touch -d '2002-03-04 05:06:07 UTC' "$work/send/x.bin"
  mkdir -p "$work/recv/other"
  [ -n "$before" ] && cp "$files/old" "$work/recv/down/$before"
  printf '%b' "$answers" >"$work/answers"
  pair "$name" r "s x.bin" --baud 0 --a-stdin "$work/answers"
  screen=$work/$name.recv
  check "$name: statuses" is "$(statuses "$name")" "$status"
  check "$name: asked, both files described" has "$screen" '"down/x.bin" (binary:2256bytes)\033[K\r\n..Here: 4 bytes 2001-02-03 04:05:06 UTC; coming: 2256 bytes 2002-03-04 05:06:07 UTC; s skips it\r\nFile already exists!\a Over-write ?(y*/n)\a'
  if [ -n "$lands" ]; then
    check "$name: the new file is $lands" same "$files/x.bin" "$work/recv/$lands"
  else
    check "$name: nothing else received" is "$(ls "$work/recv/down" | tr '\n' ' ')" "x.bin "
    check "$name: the receiver says it skipped it" has "$screen" '..Skipped: a file of that name is here'
    check "$name: the sender shows why it was not sent" has "$work/$name.send" \
      '..Not sent: the receiver skipped: a file of that name is there'
  fi
  if [ "$keeps" = old ]; then
    check "$name: the old file is kept" same "$files/old" "$work/recv/down/x.bin"
  fi
  case $answers in
    [nN]*) check "$name: asked for a new name" has "$screen" 'Enter new name ? ' ;;
    *) check "$name: no new name asked" lacks "$screen" 'Enter new name ? ' ;;
  esac
  case $lands in
    down/x.bin.*) check "$name: the free name is shown" has "$screen" "\r\"$lands\" (binary:2256bytes)" ;;
  esac
done <<'EOF'
yes|y\n|new|down/x.bin||0 0
capital Y|Y\n|new|down/x.bin||0 0
empty answer|\n|new|down/x.bin||0 0
new name|n\n\nrenamed.bin\n|old|down/renamed.bin||0 0
capital N, a new name too|N\nrenamed.bin\n|old|down/renamed.bin||0 0
typed path inside DOWNDIR|n\n../other/typed.bin\n|old|down/typed.bin||0 0
no one answers|||down/x.bin.2|x.bin.1|0 0
input ends at the name|n\n|old|down/x.bin.1||0 0
skip|s\n|old|||251 251
capital S, after an answer it does not know|what\nS\n|old|||251 251
EOF

# ---- The sender: the first name cannot be opened -------------------------------
# name | answers | arguments | files that must arrive | the sender's status
# (251: a named file was not sent) | the screen holds
while IFS='|' read -r name answers args arrive status shows; do
  fresh
  mkdir -p "$work/send/sub" "$work/send/up"
  cp "$files/a.bin" "$work/send/"
  cp "$files/deep.bin" "$work/send/sub/"
  cp "$files/deep.bin" "$work/send/up/up.bin"
  cp "$files/deep.bin" "$files/up.bin"
  printf '%b' "$answers" >"$work/answers"
  S_ENV="UPDIR=up" pair "$name" r "s $args" --baud 0 --b-stdin "$work/answers"
  screen=$work/$name.send
  check "$name: statuses" is "$(statuses "$name")" "0 $status"
  check "$name: asked" has "$screen" 'Cannot open "nope"..Skip this file ? (y/n*) '
  check "$name: the reason" has "$work/$name.cable" 'ferry: nope: No such file or directory'
  check "$name: arrived: ${arrive:-nothing}" is "$(ls "$work/recv/down" | tr '\n' ' ')" "$arrive"
  for f in $arrive; do
    check "$name: $f intact" same "$files/$f" "$work/recv/down/$f"
  done
  check "$name: the screen" has "$screen" "$shows"
done <<'EOF'
skip|y\n|nope a.bin|a.bin |251|Skip this file ? (y/n*) ..Hand shaking\r"a.bin"
typed path|Y\nsub/deep.bin\n|nope|deep.bin |0|Skip this file ? (y/n*) Enter file name ? ..Hand shaking\r"deep.bin"
typed name under UPDIR|\n\n\nup.bin\n|nope|up.bin |0|(y/n*) Enter file name ? Enter file name ? Enter file name ? ..Hand shaking\r"up.bin"
typed name missing too|n\nstill\ny\n|nope a.bin|a.bin |251|Enter file name ? Cannot open "still"..Skip this file ? (y/n*) ..Hand shaking\r"a.bin"
input ends|n\n|nope a.bin|a.bin |251|Enter file name ? 
all skipped|y\n|nope||251|End of Transfer (Total 0sec.- 0bytes/sec.)
EOF

# ---- The stdio line with no terminal to ask ------------------------------------
# Standard input and output are the line (here two pipes, through cat, around
# ferry), there is no controlling terminal (setsid), so the question meets the
# end of input: the existing file is kept and the new one gets a free name.
# The question shows on standard error.
fresh
cp "$files/x.bin" "$work/send/"
cp "$files/old" "$work/recv/down/x.bin"
"$cable" --baud 0 --timeout 60 --hangup --a-stdio --b-stdin /dev/null \
  -a "cd '$work/recv' && cat | { DOWNDIR=down FERRY_LINE=stdio setsid -w '$ferry' r 2>'$work/stdio.recv';
      echo \$? >'$work/stdio.status'; } | cat" \
  -b "cd '$work/send' && exec '$ferry' s x.bin >'$work/stdio.send'" 2>"$work/stdio.cable"
check "stdio: the receiver's status" is "$(cat "$work/stdio.status")" 0
check "stdio: the sender's status" is "$(rep stdio b_exit)" 0
check "stdio: asked on standard error" has "$work/stdio.recv" 'File already exists!\a Over-write ?(y*/n)\a'
check "stdio: the old file is kept" same "$files/old" "$work/recv/down/x.bin"
check "stdio: the new one under a free name" same "$files/x.bin" "$work/recv/down/x.bin.1"

finish

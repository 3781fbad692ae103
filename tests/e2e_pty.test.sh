#!/usr/bin/env bash
# Two ferry processes over the simulated cable, each end's line a pty device
# (FERRY_LINE=/dev/pts/N, FERRY_SPEED=115200), so the real terminal-line code
# runs: several binary files, one long enough to take block numbers past 255,
# then a text file with the progress bar; and the stdio line on a pty. Each
# line's settings (4800 baud before the run) come back as they were found.
# Usage: bash e2e_pty.test.sh BUILD_DIR SOURCE_DIR
. "$(dirname "$0")/e2e_lib.sh" "$1"

files=$work/files
mkdir -p "$files"
sample "$files/a.bin" 4000
: >"$files/empty"
sample "$files/long.bin" $((300 * 106))
printf 'first\r\nsecond\r\n' >"$files/notes.txt"
printf 'first\nsecond\n' >"$files/notes.lf"
# Text files after the first of a run go whole in their metadata between two
# ferrys: the text coding must hold there too.
for n in 2 3; do
  printf 'line %s\r\nand\r\n\r\nthe end\r\n' "$n" >"$files/notes$n.txt"
  printf 'line %s\nand\n\nthe end\n' "$n" >"$files/notes$n.lf"
done

# An end's command: its settings before and after, the exit status of ferry.
end() {
  local dir=$1 tag=$2 env=$3 args=$4
  echo "cd '$work/$dir' && stty 4800 <\"\$FERRY_LINE\" && stty -g <\"\$FERRY_LINE\" >'$work/$tag.before' &&" \
    "$env FERRY_SPEED=115200 '$ferry' $args >'$work/$tag.screen'; rc=\$?;" \
    "stty -g <\"\$FERRY_LINE\" >'$work/$tag.after'; exit \$rc"
}

# name | receiver args | sender args | files
while IFS='|' read -r name rargs sargs list; do
  fresh
  for f in $list; do cp "$files/$f" "$work/send/"; done
  "$cable" --pty --baud 115200 --timeout 30 --a-stdin /dev/null --b-stdin /dev/null \
    -a "$(end recv "$name.recv" DOWNDIR=down "$rargs")" \
    -b "$(end send "$name.send" "" "$sargs $list")" 2>"$work/$name.cable"
  check "$name: statuses" is "$(statuses "$name")" "0 0"
  for f in $list; do
    want=$files/$f
    [ -f "$files/${f%.txt}.lf" ] && [ "$f" != "${f%.txt}" ] && want=$files/${f%.txt}.lf
    check "$name: $f arrived intact" same "$want" "$work/recv/down/$f"
  done
  for tag in "$name.recv" "$name.send"; do
    check "$tag: the line's settings came back" same "$work/$tag.before" "$work/$tag.after"
  done
done <<'EOF'
binary|r|s|a.bin empty long.bin
text with the bar|rg|stg|notes.txt
text, small files whole|r|st|notes.txt notes2.txt notes3.txt
EOF
# The stdio line on a pty, as a terminal program hands its line over, each
# end's screen on standard error. With FERRY_SPEED the terminal is set up as
# a device is: it starts in line mode with echo, which would wreck the
# transfer if left, and comes back so.
stdio_end() {  # DIR TAG ARGS
  echo "cd '$work/$1' && stty 4800 icanon echo && stty -g >'$work/$2.before' &&" \
    "FERRY_LINE=stdio FERRY_SPEED=115200 DOWNDIR=down '$ferry' $3 2>'$work/$2.screen'; rc=\$?;" \
    "stty -g >'$work/$2.after'; exit \$rc"
}
fresh
cp "$files/a.bin" "$work/send/"
"$cable" --pty --stdio --baud 115200 --timeout 30 \
  -a "$(stdio_end recv stdio.recv r)" -b "$(stdio_end send stdio.send 's a.bin')" 2>"$work/stdio.cable"
check "stdio: statuses" is "$(statuses stdio)" "0 0"
check "stdio: a.bin arrived intact" same "$files/a.bin" "$work/recv/down/a.bin"
check "stdio: the screen on standard error" has "$work/stdio.send.screen" 'End of Transfer (Total '
for tag in stdio.recv stdio.send; do
  check "$tag: the line's settings came back" same "$work/$tag.before" "$work/$tag.after"
done

check "text with the bar: the receiver writes text" has "$work/text with the bar.recv.screen" '"down/notes.txt" (text:'
check "text with the bar: the bar" has "$work/text with the bar.send.screen" '------\r'

finish

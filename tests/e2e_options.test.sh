#!/usr/bin/env bash
# Two ferry processes over the simulated cable: several files in one run,
# names found through UPDIR and cut to their base name, DOWNDIR, and the
# option letters t, g and o as both screens and the received files show them.
# Usage: bash e2e_options.test.sh BUILD_DIR SOURCE_DIR
. "$(dirname "$0")/e2e_lib.sh" "$1"

files=$work/files
mkdir -p "$files"
sample "$files/a.bin" 3000
sample "$files/deep.bin" 500
sample "$files/up.bin" 700
: >"$files/empty"
# CR LF lines, a lone CR, then a Ctrl-Z after which nothing is sent.
printf 'one\r\ntwo\r\nlone\rcr\r\n\032after the end\r\n' >"$files/notes.txt"
printf 'one\ntwo\nlone\rcr\n' >"$files/notes.lf"

setup_send() {
  fresh
  mkdir -p "$work/send/sub" "$work/send/up"
  cp "$files/a.bin" "$files/empty" "$files/notes.txt" "$work/send/"
  cp "$files/deep.bin" "$work/send/sub/"
  cp "$files/up.bin" "$work/send/up/"
}

# Several files in one run: a plain name, one with a directory part (sent
# under its base name), one found only under UPDIR, an empty one; DOWNDIR
# given with its separator.
setup_send
S_ENV="UPDIR=up" R_ENV="DOWNDIR=down/" pair several r "s a.bin sub/deep.bin up.bin empty" --baud 115200
check "several: statuses" is "$(statuses several)" "0 0"
for f in a.bin deep.bin up.bin empty; do
  check "several: $f arrived intact" same "$files/$f" "$work/recv/down/$f"
done
check "several: nothing else arrived" is "$(ls "$work/recv/down" | wc -l)" 4
check "several: the sender names the base name" has "$work/several.send" '\r"deep.bin" (binary:756bytes)\033[K\r\n'
check "several: the receiver names the path it creates" has "$work/several.recv" '"down/deep.bin" (binary:756bytes)'
check "several: the UPDIR file goes under its own name" has "$work/several.send" '"up.bin" (binary:956bytes)'
check "several: the closing line" has "$work/several.send" '\rEnd of Transfer (Total '

# Option t: CR LF read as LF, the lone CR kept, nothing after the Ctrl-Z; the
# header still announces the size on disk, and the receiver writes text.
setup_send
pair text r "st notes.txt" --baud 0
check "text: statuses" is "$(statuses text)" "0 0"
check "text: LF line ends, cut at the Ctrl-Z" same "$files/notes.lf" "$work/recv/down/notes.txt"
check "text: the sender says text" has "$work/text.send" '"notes.txt" (text:35bytes)'
check "text: the receiver says text" has "$work/text.recv" '"down/notes.txt" (text:35bytes)'

# Option g at both ends: the bar of 78 dashes, marks over it, no block lines.
setup_send
pair bar rg "sg a.bin" --baud 0
dashes=$(printf '%78s' '' | tr ' ' -)
check "bar: statuses" is "$(statuses bar)" "0 0"
check "bar: the file arrived" same "$files/a.bin" "$work/recv/down/a.bin"
for end in send recv; do
  check "bar: $end draws the bar" has "$work/bar.$end" "$dashes\r#"
  check "bar: $end shows 78 marks" is "$(tr -cd '#' <"$work/bar.$end" | wc -c)" 78
  check "bar: $end writes no bytes-to-go text" lacks "$work/bar.$end" 'sec. remains'
done
check "bar: the sender writes no block lines" lacks "$work/bar.send" '..Block #'

# Option o: an existing file is replaced without a question, even with no
# one to answer; without it the same run keeps the old file (see the prompts
# test for the answers).
setup_send
echo old >"$work/recv/down/a.bin"
pair overwrite ro "s a.bin" --baud 0
check "option o: statuses" is "$(statuses overwrite)" "0 0"
check "option o: replaced" same "$files/a.bin" "$work/recv/down/a.bin"
check "option o: no question" lacks "$work/overwrite.recv" 'File already exists!'
check "option o: no second name" is "$(ls "$work/recv/down")" a.bin

# Without DOWNDIR the receiver writes into its own directory.
setup_send
R_ENV="" pair here r "s a.bin" --baud 0
check "no DOWNDIR: statuses" is "$(statuses here)" "0 0"
check "no DOWNDIR: in the current directory" same "$files/a.bin" "$work/recv/a.bin"

finish

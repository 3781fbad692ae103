#!/usr/bin/env bash
# ferry on a platform that offers the core no compression and no charset
# conversion (the test build tools/ferry-bare) against ferry with both, each
# end in each role. Without a compressor the fast mode sends its records raw
# and is not sent compressed ones; with both ends having it the data go
# compressed as before. Without a charset conversion names go as their bytes
# are, as with FERRY_CHARSET=none, whatever the locale or the setting says.
# Usage: bash e2e_services.test.sh BUILD_DIR SOURCE_DIR
. "$(dirname "$0")/e2e_lib.sh" "$1"
bare=$(cd "$1" && pwd)/tools/ferry-bare
plain=$(cd "$1" && pwd)/tools/ferry-plain
[ -x "$bare" ] && [ -x "$plain" ] || { echo "no tools/ferry-bare or tools/ferry-plain under $1"; exit 1; }

# A text that compresses well (to under a tenth), and random bytes that do
# not.
for i in $(seq 1 3000); do echo "line $i of a text that says much the same"; done >"$work/text.txt"
sample "$work/random.bin" 20000
text_size=$(wc -c <"$work/text.txt")
files="text.txt random.bin"
all_arrived() {
  local f
  for f in $files; do same "$work/$f" "$work/recv/down/$f" || return 1; done
}
# What the sender put on the line, in bytes.
sent() { wc -c <"$work/$1.b2a"; }
below() { [ "$1" -lt "$2" ] || { echo "  ($1, wanted below $2)"; return 1; }; }
above() { [ "$1" -gt "$2" ] || { echo "  ($1, wanted above $2)"; return 1; }; }

# run NAME RECEIVER SENDER: both ends over an unpaced cable, what each sent
# recorded in NAME.a2b and NAME.b2a, the sender's log in NAME.slog.
run() {
  local name=$1 r=$2 s=$3
  fresh
  cp "$work/text.txt" "$work/random.bin" "$work/send/"
  "$cable" --timeout 60 --baud 0 --record "$work/$name" --a-stdin /dev/null --b-stdin /dev/null \
    -a "cd '$work/recv' && DOWNDIR=down exec $r >'$work/$name.recv'" \
    -b "cd '$work/send' && FERRY_LOG='$work/$name.slog' exec $s $files >'$work/$name.send'" 2>"$work/$name.cable"
  check "$name: statuses" is "$(statuses "$name")" "0 0"
  check "$name: every file whole" all_arrived
  check "$name: the fast mode" has "$work/$name.slog" '> fast D at '
}

# ---- Compression ------------------------------------------------------------------
# Raw, the text alone takes more than its size on the line; compressed, the
# text and the random bytes together take less than half of it.
run both "'$ferry' r" "'$ferry' s"
check "both have it: the text goes compressed" below "$(sent both)" $((text_size / 2))
run to_bare "'$bare' r" "'$ferry' s"
check "a receiver without it: the data go raw" above "$(sent to_bare)" "$text_size"
run from_bare "'$ferry' r" "'$bare' s"
check "a sender without it: the data go raw" above "$(sent from_bare)" "$text_size"
run bare_both "'$bare' r" "'$bare' s"
check "neither has it: the data go raw" above "$(sent bare_both)" "$text_size"

# ---- Names ----------------------------------------------------------------------------
# In the original protocol (the test peer receiving, which passes the bytes
# of names): in a UTF-8 locale ferry converts a name to Shift-JIS, and 'é',
# which Shift-JIS lacks, goes as '_'; ferry-bare sends the bytes as they are.
name=$(printf '\303\251t\303\251.txt')
# names SENDER_ENV SENDER: the name the test peer kept.
names() {
  fresh
  printf 'x\n' >"$work/send/$name"
  "$cable" --timeout 60 --baud 0 --a-stdin /dev/null --b-stdin /dev/null \
    -a "cd '$work/recv' && DOWNDIR=down FERRY_CHARSET=none exec '$plain' r >/dev/null" \
    -b "cd '$work/send' && $1 exec '$2' s '$name' >/dev/null" 2>"$work/names.cable"
  ls "$work/recv/down"
}
check "names: ferry converts" is "$(names "LC_ALL=C.UTF-8" "$ferry")" "_t_.txt"
check "names: ferry-bare passes the bytes" is "$(names "LC_ALL=C.UTF-8" "$bare")" "$name"
check "names: a passing setting" is "$(names "FERRY_CHARSET=Shift_JIS" "$bare")" "$name"
# A setting that asks for a conversion this build cannot make is refused at
# the start, before the line is touched, rather than ignored.
for setting in UTF-8 xyz; do
  out=$(cd "$work" && FERRY_CHARSET=$setting FERRY_LINE=/nonexistent "$bare" s x 2>&1 >/dev/null; echo "status $?")
  check "names: FERRY_CHARSET=$setting refused" is "$out" "ferry: FERRY_CHARSET=$setting: this build converts no charset
status 253"
done

finish

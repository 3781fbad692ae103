#!/usr/bin/env bash
# deflate, the fast mode's second method: ferry with deflate alone (the test
# build tools/ferry-deflate, as a build without zstd) against ferry with both
# methods, each end in each role, and against ferry with no compressor.
# Where both ends have zstd the data go in zstd; where only deflate is common
# they go in deflate, compressed as well; with no method in common, raw. Each
# end's FERRY_LOG names the method of each file's records.
# Usage: bash e2e_deflate.test.sh BUILD_DIR SOURCE_DIR
. "$(dirname "$0")/e2e_lib.sh" "$1"
tools=$(cd "$1" && pwd)/tools
deflate=$tools/ferry-deflate
bare=$tools/ferry-bare
[ -x "$deflate" ] && [ -x "$bare" ] || { echo "no tools/ferry-deflate or tools/ferry-bare under $1"; exit 1; }

# A text that compresses well, random bytes that do not, and a small text
# that goes whole in its metadata in a batch, compressed too.
for i in $(seq 1 3000); do echo "line $i of a text that says much the same"; done >"$work/text.txt"
sample "$work/random.bin" 20000
for i in $(seq 1 80); do echo "a small file, line $i"; done >"$work/small.txt"
text_size=$(wc -c <"$work/text.txt")
files="text.txt random.bin small.txt"
all_arrived() {
  local f
  for f in $files; do same "$work/$f" "$work/recv/down/$f" || return 1; done
}
# What the sender put on the line, in bytes.
sent() { wc -c <"$work/$1.b2a"; }
below() { [ "$1" -lt "$2" ] || { echo "  ($1, wanted below $2)"; return 1; }; }
above() { [ "$1" -gt "$2" ] || { echo "  ($1, wanted above $2)"; return 1; }; }
# each_file LOG TEXT: every file's line in LOG says TEXT, and there is one
# for each file.
each_file() {
  local lines said
  lines=$(grep -c "fast: the file's records" "$1")
  said=$(grep -c "fast: the file's records $2\$" "$1")
  is "$said of $lines" "3 of 3"
}

# run NAME RECEIVER SENDER METHOD: both ends over an unpaced cable, what each
# sent recorded in NAME.a2b and NAME.b2a, their logs in NAME.rlog and
# NAME.slog; METHOD is what both logs say of every file.
run() {
  local name=$1 r=$2 s=$3 method=$4
  fresh
  cp "$work/text.txt" "$work/random.bin" "$work/small.txt" "$work/send/"
  "$cable" --timeout 60 --baud 0 --record "$work/$name" --a-stdin /dev/null --b-stdin /dev/null \
    -a "cd '$work/recv' && DOWNDIR=down FERRY_LOG='$work/$name.rlog' exec $r >'$work/$name.recv'" \
    -b "cd '$work/send' && FERRY_LOG='$work/$name.slog' exec $s $files >'$work/$name.send'" 2>"$work/$name.cable"
  check "$name: statuses" is "$(statuses "$name")" "0 0"
  check "$name: every file whole" all_arrived
  check "$name: the fast mode" has "$work/$name.slog" '> fast D at '
  check "$name: the sender's records $method" each_file "$work/$name.slog" "$method"
  check "$name: the receiver's records $method" each_file "$work/$name.rlog" "$method"
}
compressed() {
  check "$1: the text goes compressed" below "$(sent "$1")" $((text_size / 2))
  check "$1: the sender's screen says so" has "$work/$1.send" '..compressed '
}
raw() { check "$1: the data go raw" above "$(sent "$1")" "$text_size"; }

run both "'$ferry' r" "'$ferry' s" "compressed with zstd"
compressed both
run to_deflate "'$deflate' r" "'$ferry' s" "compressed with deflate"
compressed to_deflate
run from_deflate "'$ferry' r" "'$deflate' s" "compressed with deflate"
compressed from_deflate
run deflate_both "'$deflate' r" "'$deflate' s" "compressed with deflate"
compressed deflate_both
# Compressed as well: deflate costs at most a tenth more line than zstd here.
check "deflate near zstd" below "$(sent to_deflate)" $(($(sent both) * 11 / 10))
# Without resume (field 4 0x0020 alone) the file still goes in records.
run deflate_w "'$deflate' rw" "'$ferry' s" "compressed with deflate"
compressed deflate_w
run deflate_z "'$deflate' rz" "'$ferry' s" "raw: no compression"
raw deflate_z
run to_bare "'$bare' r" "'$deflate' s" "raw: no compression"
raw to_bare
run from_bare "'$deflate' r" "'$bare' s" "raw: no compression"
raw from_bare

finish

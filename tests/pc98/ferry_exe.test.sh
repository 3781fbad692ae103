#!/usr/bin/env bash
# FERRY.EXE, the binary PC-98 users copy, built by tools/build-dos and run
# in the PC-9801 harness (pc98run), against the Linux ferry and the test
# peer of the original protocol over the simulated cable (tools/cable),
# both directions. A failing case shows FERRY.EXE's screen and the line's
# trace, and the other end's screen.
#
#   bash ferry_exe.test.sh BUILD_DIR SOURCE_DIR
#
# Skips (status 77) where there is no tools/build-dos or no pc98run.
set -u
build=$(cd "$1" && pwd)
src=$(cd "$2" && pwd)
pc98run=$build/tools/pc98/pc98run
plain=$build/tools/ferry-plain
[ -x "$src/tools/build-dos" ] || { echo "no tools/build-dos: skipped"; exit 77; }
[ -x "$pc98run" ] || { echo "no pc98run (libunicorn-dev): skipped"; exit 77; }
. "$src/tests/e2e_lib.sh" "$build"

if ! "$src/tools/build-dos" "$work/exe" >"$work/build.log" 2>&1; then
  if grep -q "m16\|multilib\|gnu/stubs-32" "$work/build.log"; then echo "no 16-bit compiler: skipped"; exit 77; fi
  cat "$work/build.log"
  exit 1
fi
exe=$work/exe/FERRY.EXE

files=$work/files
mkdir -p "$files"
sample "$files/ALLBYTES.BIN" 1000
head -c 70000 /dev/urandom >"$files/BIG.BIN"   # block numbers and sizes past 64 KB
: >"$files/EMPTY.TXT"
printf 'line one\r\nline two\r\n' >"$files/NOTES.TXT"
printf 'the first\n' >"$files/longfilename-first.txt"
printf 'the second\n' >"$files/longfilename-second.txt"

# run NAME DOS_MODE LINUX_BIN LINUX_ARGS BAUD FILE...: FERRY.EXE sends the
# files (DOS_MODE s...) or receives them (r...) in dos/; the other end in
# linux/.
# A receiver on the Linux side starts a little after FERRY.EXE, as its
# user would start it: an offer before FERRY.EXE has its handler in place
# is lost, as it would be on the real machine, and costs a retry's wait.
# Set for one run: DOS_OPTS (more pc98run options), SETUP (a command run
# in the case's directory first), WANT (the two statuses, FERRY.EXE's
# first; default "0 0") and CHECK (a command that checks the files,
# default: every file arrived intact), given the case's directory.
run() {
  local name=$1 mode=$2 bin=$3 args=$4 baud=$5
  shift 5
  local role=${mode:0:1}
  local dir=$work/$name
  mkdir -p "$dir/dos" "$dir/linux"
  local from=$dir/linux dos_cmd linux_cmd
  [ "$role" = s ] && from=$dir/dos
  for f in "$@"; do cp -r "$files/$f" "$from/"; done
  [ -z "${SETUP:-}" ] || (cd "$dir" && eval "$SETUP")
  dos_cmd="cd '$dir/dos' && exec '$pc98run' --baud $baud --trace-file '$dir/trace' ${DOS_OPTS:-} '$exe' $mode"
  [ "$role" = s ] && dos_cmd="$dos_cmd $*"
  linux_cmd="cd '$dir/linux' && FERRY_LOG='$dir/linux.log' FERRY_LINE=fd:3 exec '$bin' $args"
  [ "$role" = r ] && linux_cmd="$linux_cmd $*" || linux_cmd="sleep 0.3; $linux_cmd"
  "$cable" --timeout 90 --baud "$baud" --a-stdin /dev/null --b-stdin /dev/null \
    -a "$dos_cmd >'$dir/dos.screen'" -b "$linux_cmd >'$dir/linux.screen'" 2>"$dir/cable"
  local problems=() statuses
  statuses="$(tr ' ' '\n' <"$dir/cable" | sed -n 's/^a_exit=//p') $(tr ' ' '\n' <"$dir/cable" | sed -n 's/^b_exit=//p')"
  [ "$statuses" = "${WANT:-0 0}" ] || problems+=("statuses (FERRY.EXE, the other end) $statuses, wanted ${WANT:-0 0}")
  local why
  why=$(cd "$dir" && ${CHECK:-arrived} "$role" "$@") || problems+=("$why")
  if [ ${#problems[@]} = 0 ]; then
    ok
    echo "ok   $name ($(tr ' ' '\n' <"$dir/cable" | sed -n 's/^elapsed=//p') s)"
    return
  fi
  bad "$name: ${problems[*]}"
  sed -n '/^--- line trace/q;p' "$dir/trace" | tr -d '\033' | tail -30
  echo "--- the line's trace, its end:"
  sed -n '/^--- line trace/,$p' "$dir/trace" | tail -40
  echo "--- the other end's screen"
  tr '\r' '\n' <"$dir/linux.screen" | tail -20
  cat "$dir/cable"
}

# arrived ROLE FILE...: each file is at the receiving end as it was sent.
arrived() {
  local role=$1 to=dos f
  shift
  [ "$role" = s ] && to=linux
  for f in "$@"; do
    cmp -s "$files/$f" "$to/$f" || { echo "$f did not arrive intact"; return 1; }
  done
}

# The file already there is kept; the one coming goes under the name typed.
renamed() {
  [ "$(cat dos/NOTES.TXT)" = old ] || { echo "NOTES.TXT was replaced"; return 1; }
  cmp -s "$files/NOTES.TXT" dos/OTHER.TXT || { echo "OTHER.TXT is not the file sent"; return 1; }
}

# A text file from DOS arrives with LF line ends.
text_lf() {
  printf 'line one\nline two\n' | cmp -s - linux/NOTES.TXT || { echo "NOTES.TXT did not arrive as LF lines"; return 1; }
}

# Each file is in the DOWNDIR named, and only there.
in_downdir() {
  local f
  shift
  for f in "$@"; do
    cmp -s "$files/$f" "dos/IN/$f" || { echo "$f did not arrive intact in IN"; return 1; }
    [ ! -e "dos/$f" ] || { echo "$f arrived beside IN too"; return 1; }
  done
}

# The file already there is as it was.
kept() { [ "$(cat dos/NOTES.TXT)" = old ] || { echo "NOTES.TXT was replaced"; return 1; }; }

# The files arrived, and in the fast mode (its frames in the Linux end's log).
fast_arrived() {
  arrived "$@" || return 1
  grep -q "fast M at" linux.log || { echo "the fast mode was not used"; return 1; }
}

all=(ALLBYTES.BIN BIG.BIN EMPTY.TXT NOTES.TXT)
# name                      FERRY.EXE  the other end       its args  baud  files
run receives-original       r  "$ferry" sp 0 "${all[@]}"
CHECK=fast_arrived run receives-fast-offered r "$ferry" s 0 "${all[@]}"
run receives-from-plain     r  "$plain" s  0 "${all[@]}"
run receives-paced-38400    r  "$ferry" sp 38400 ALLBYTES.BIN NOTES.TXT
run sends-original          s  "$ferry" rp 0 "${all[@]}"
CHECK=fast_arrived run sends-fast-offered s "$ferry" r 0 "${all[@]}"
run sends-to-plain          s  "$plain" r  0 "${all[@]}"
run sends-paced-38400       s  "$ferry" rp 38400 ALLBYTES.BIN NOTES.TXT
# The timer's period at either input clock, which FERRY.EXE reads from the
# BIOS's flags: 10 ms.
ten_ms() {
  arrived "$@" || return 1
  grep -q "count $want_count, 10.000 ms" trace || { grep "8253" trace || echo "the timer was not set"; return 1; }
}
want_count=24576 CHECK=ten_ms run receives-timer-2.4576 r "$ferry" sp 38400 NOTES.TXT
want_count=19968 CHECK=ten_ms DOS_OPTS="--timer-clock 1.9968" run receives-timer-1.9968 r "$ferry" sp 38400 NOTES.TXT
# Text mode to DOS: LF lines on the line, CR LF lines on the disk.
run receives-text r "$ferry" stp 0 NOTES.TXT
# Text mode, the file found under UPDIR.
SETUP="mkdir dos/OUT && mv dos/NOTES.TXT dos/OUT/" DOS_OPTS="-e UPDIR=OUT" CHECK=text_lf \
  run sends-text-from-updir st "$ferry" rp 0 NOTES.TXT
# DOWNDIR, a directory of the current drive.
SETUP="mkdir dos/IN" DOS_OPTS="-e DOWNDIR=IN" CHECK=in_downdir \
  run receives-into-downdir r "$ferry" sp 0 NOTES.TXT BIG.BIN
# The question about a file already there, answered once it is shown.
SETUP="echo old >dos/NOTES.TXT" CHECK=renamed \
  DOS_OPTS="--answer 'Over-write ?=n\r' --answer 'new name ?=other.txt\r'" \
  run receives-existing-renamed r "$ferry" sp 0 NOTES.TXT
# Ctrl-C at that question: user abort, the file there kept, the other end told.
SETUP="echo old >dos/NOTES.TXT" DOS_OPTS="--answer 'Over-write ?=\x03'" WANT="254 252" CHECK=kept \
  run receives-ctrl-c-at-question r "$ferry" sp 0 NOTES.TXT
# Ctrl-C while a file comes in: the other end is told (the terminate packet
# on a line of its own, not the tail of a cut acknowledgement) and stops.
# The screen names what is kept as the disk has it (an 8.3 name).
part_shown() { grep -aq 'kept in BIG\.BI\$ ' dos.screen || { echo "the part file is not named BIG.BI\$ on the screen"; return 1; }; }
DOS_OPTS="--answer 'Block #3.=\x03'" WANT="254 252" CHECK=part_shown \
  run receives-ctrl-c-mid-file r "$ferry" sp 38400 BIG.BIN
# A long name sent again finds the file it was cut to before: the question
# is asked about it, and y replaces it; no other name is made.
resent() {
  cmp -s "$files/longfilename-second.txt" dos/LON~ED62.TXT || { echo "LON~ED62.TXT was not replaced"; return 1; }
  [ "$(ls dos)" = "LON~ED62.TXT" ] || { echo "other files made: $(ls dos | tr '\n' ' ')"; return 1; }
  grep -aq 'File already exists' dos.screen || { echo "the question was not asked"; return 1; }
}
SETUP="echo old >dos/LON~ED62.TXT" DOS_OPTS="--answer 'Over-write ?=y\r'" CHECK=resent \
  run receives-long-name-again r "$ferry" sp 0 longfilename-second.txt
# A typed new name, and a numbered one, are cut to 8.3 as a received name is.
typed_cut() {
  [ "$(cat dos/NOTES.TXT)" = old ] || { echo "NOTES.TXT was replaced"; return 1; }
  cmp -s "$files/NOTES.TXT" "dos/LON~A819.TEX" || { echo "LON~A819.TEX is not the file sent"; ls dos; return 1; }
}
SETUP="echo old >dos/NOTES.TXT" CHECK=typed_cut \
  DOS_OPTS="--answer 'Over-write ?=n\r' --answer 'new name ?=longer-name.text\r'" \
  run receives-typed-name-cut r "$ferry" sp 0 NOTES.TXT
numbered_cut() {
  [ "$(cat dos/NOTES.TXT)" = old ] || { echo "NOTES.TXT was replaced"; return 1; }
  cmp -s "$files/NOTES.TXT" "dos/NOT~00A2.1" || { echo "NOT~00A2.1 is not the file sent"; ls dos; return 1; }
}
SETUP="echo old >dos/NOTES.TXT" DOS_OPTS="-e FERRY_EXISTING=rename" CHECK=numbered_cut \
  run receives-numbered-name-cut r "$ferry" sp 0 NOTES.TXT
# DOS keeps local time (the harness's clock and stamps are the host's UTC
# read as local): with TZ=JST-9 the file there is shown nine hours earlier
# in UTC, and the file received is stamped with the local time of now.
zone_times() {
  grep -aqF 'Here: 4 bytes 2001-02-02 19:05:06 UTC' dos.screen || { echo "the time of the file there is not shown in UTC"; grep -a 'Here' dos.screen; return 1; }
  local age=$(( $(date +%s) - $(stat -c %Y dos/OTHER.TXT) ))
  [ "$age" -ge -5 ] && [ "$age" -le 120 ] || { echo "OTHER.TXT is stamped $age s ago"; return 1; }
}
SETUP="echo old >dos/NOTES.TXT && touch -d '2001-02-03 04:05:06 UTC' dos/NOTES.TXT" CHECK=zone_times \
  DOS_OPTS="-e TZ=JST-9 --answer 'Over-write ?=n\r' --answer 'new name ?=other.txt\r'" \
  run receives-local-times r "$ferry" sp 0 NOTES.TXT
# Two long names that cut to the same stem arrive as two files, and the
# screen shows both names of each.
cut_distinct() {
  cmp -s "$files/longfilename-first.txt" dos/LON~4BDD.TXT || { echo "LON~4BDD.TXT is not the first file"; ls dos; return 1; }
  cmp -s "$files/longfilename-second.txt" dos/LON~ED62.TXT || { echo "LON~ED62.TXT is not the second file"; ls dos; return 1; }
  local n
  for n in 'made "LON~4BDD.TXT" of "longfilename-first.txt"' 'made "LON~ED62.TXT" of "longfilename-second.txt"'; do
    grep -aqF "$n" dos.screen || { echo "the screen does not show $n"; return 1; }
  done
}
CHECK=cut_distinct run receives-long-names r "$ferry" sp 0 longfilename-first.txt longfilename-second.txt

# The fast mode's own: a tree each way (a long name in it cut to 8.3, an
# empty directory), the file's time kept to DOS's two seconds, the same
# file sent again not received again, a broken file resumed.
mkdir -p "$files/TREE/SUB" "$files/TREE/EMPTY"
cp "$files/NOTES.TXT" "$files/TREE/"
cp "$files/BIG.BIN" "$files/longfilename-first.txt" "$files/TREE/SUB/"
tree_in_dos() {
  cmp -s "$files/NOTES.TXT" dos/TREE/NOTES.TXT && cmp -s "$files/BIG.BIN" dos/TREE/SUB/BIG.BIN &&
    cmp -s "$files/longfilename-first.txt" dos/TREE/SUB/LON~4BDD.TXT && [ -d dos/TREE/EMPTY ] ||
    { echo "the tree did not arrive whole:"; find dos; return 1; }
}
tree_in_linux() {
  cmp -s "$files/NOTES.TXT" linux/TREE/NOTES.TXT && cmp -s "$files/BIG.BIN" linux/TREE/SUB/BIG.BIN &&
    [ -d linux/TREE/EMPTY ] || { echo "the tree did not arrive whole:"; find linux; return 1; }
}
CHECK=tree_in_dos run receives-tree r "$ferry" s 0 TREE
CHECK=tree_in_linux run sends-tree s "$ferry" r 0 TREE
# 2020-01-01 00:00:03 UTC: DOS keeps 00:00:02, and sends that.
odd_time=1577836803
time_kept() {
  fast_arrived "$@" || return 1
  local to=dos
  [ "$1" = s ] && to=linux
  [ "$(stat -c %Y "$to/NOTES.TXT")" = $((odd_time - 1)) ] ||
    { echo "NOTES.TXT has the time $(stat -c %Y "$to/NOTES.TXT"), not $((odd_time - 1))"; return 1; }
}
SETUP="touch -d @$odd_time linux/NOTES.TXT" CHECK=time_kept run receives-time r "$ferry" s 0 NOTES.TXT
SETUP="touch -d @$((odd_time - 1)) dos/NOTES.TXT" CHECK=time_kept run sends-time s "$ferry" r 0 NOTES.TXT
# The file received before, with its time in DOS's steps: the same file.
same_kept() {
  arrived "$@" || return 1
  grep -aq "has this file already" linux.screen || { echo "the same file was sent again"; return 1; }
}
SETUP="cp -p '$work/receives-time/dos/NOTES.TXT' dos/ && touch -d @$odd_time linux/NOTES.TXT" CHECK=same_kept \
  run receives-same-file r "$ferry" s 0 NOTES.TXT
# Ctrl-C in the middle of a file in the fast mode, then the same file again.
DOS_OPTS="--answer 'Block #6=\x03'" WANT="254 252" CHECK=true run receives-fast-broken r "$ferry" s 38400 BIG.BIN
resumed() {
  arrived "$@" || return 1
  grep -aq "Resumed at [1-9][0-9]* bytes" dos.screen || { echo "the file was not resumed"; return 1; }
}
SETUP="cp '$work/receives-fast-broken/dos/'* dos/" CHECK=resumed run receives-resumed r "$ferry" s 0 BIG.BIN
finish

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

# run NAME DOS_ROLE LINUX_BIN LINUX_ARGS BAUD FILE...: FERRY.EXE sends the
# files (DOS_ROLE s) or receives them (r) in dos/; the other end in linux/.
# A receiver on the Linux side starts a little after FERRY.EXE, as its
# user would start it: an offer before FERRY.EXE has its handler in place
# is lost, as it would be on the real machine, and costs a retry's wait.
run() {
  local name=$1 role=$2 bin=$3 args=$4 baud=$5
  shift 5
  local dir=$work/$name
  mkdir -p "$dir/dos" "$dir/linux"
  local from=$dir/linux to=$dir/dos dos_cmd linux_cmd
  [ "$role" = s ] && { from=$dir/dos; to=$dir/linux; }
  for f in "$@"; do cp "$files/$f" "$from/"; done
  dos_cmd="cd '$dir/dos' && exec '$pc98run' --baud $baud --trace-file '$dir/trace' '$exe' $role"
  [ "$role" = s ] && dos_cmd="$dos_cmd $*"
  linux_cmd="cd '$dir/linux' && FERRY_LINE=fd:3 exec '$bin' $args"
  [ "$role" = r ] && linux_cmd="$linux_cmd $*" || linux_cmd="sleep 0.3; $linux_cmd"
  "$cable" --timeout 90 --baud "$baud" --a-stdin /dev/null --b-stdin /dev/null \
    -a "$dos_cmd >'$dir/dos.screen'" -b "$linux_cmd >'$dir/linux.screen'" 2>"$dir/cable"
  local problems=()
  local a b
  a=$(tr ' ' '\n' <"$dir/cable" | sed -n 's/^a_exit=//p')
  b=$(tr ' ' '\n' <"$dir/cable" | sed -n 's/^b_exit=//p')
  [ "$a $b" = "0 0" ] || problems+=("statuses: FERRY.EXE ${a:-none}, the other end ${b:-none}")
  for f in "$@"; do
    cmp -s "$files/$f" "$to/$f" || problems+=("$f did not arrive intact")
  done
  if [ ${#problems[@]} = 0 ]; then
    ok
    echo "ok   $name ($(tr ' ' '\n' <"$dir/cable" | sed -n 's/^elapsed=//p') s)"
    return
  fi
  bad "$name: ${problems[*]}"
  echo "--- FERRY.EXE's screen and the line's trace (its end)"
  sed -n '1,/^--- line trace/p' "$dir/trace" | tr -d '\033' | tail -30
  sed -n '/^--- line trace/,$p' "$dir/trace" | tail -40
  echo "--- the other end's screen"
  tr '\r' '\n' <"$dir/linux.screen" | tail -20
  cat "$dir/cable"
}

all=(ALLBYTES.BIN BIG.BIN EMPTY.TXT NOTES.TXT)
# name                      FERRY.EXE  the other end       its args  baud  files
run receives-original       r  "$ferry" sp 0 "${all[@]}"
run receives-fast-offered   r  "$ferry" s  0 "${all[@]}"
run receives-from-plain     r  "$plain" s  0 "${all[@]}"
run receives-paced-38400    r  "$ferry" sp 38400 ALLBYTES.BIN NOTES.TXT
run sends-original          s  "$ferry" rp 0 "${all[@]}"
run sends-fast-offered      s  "$ferry" r  0 "${all[@]}"
run sends-to-plain          s  "$plain" r  0 "${all[@]}"
run sends-paced-38400       s  "$ferry" rp 38400 ALLBYTES.BIN NOTES.TXT
finish

#!/usr/bin/env bash
# FERRYAT.EXE, the very binary users copy, in DOSBox (headless: SDL's dummy
# video and audio), its COM1 a nullmodem on a loopback TCP port that the
# Linux ferry connects to. The original protocol (option p at the Linux end)
# both ways: several files, an empty one, one over 64 KB, every byte value;
# text files in text mode each way; and the fast mode each way with those
# files and a tree, the DOS end resuming a part file kept from before. The
# cases run side by side, each in a DOSBox of its own.
# A failing case shows the DOS screen (its output, redirected to a file)
# and the Linux end's log of the line.
#
#   bash dosbox.test.sh BUILD_DIR SOURCE_DIR
#
# Skips (status 77) without dosbox or without a -m16 compiler.
set -euo pipefail
build=$(cd "$1" && pwd)
src=$(cd "$2" && pwd)
ferry=$build/ferry
command -v dosbox >/dev/null || { echo "dosbox not installed: skipped"; exit 77; }
[ -x "$ferry" ] || { echo "no $ferry"; exit 1; }

work=$(mktemp -d -t ferry-dosbox.XXXXXX)
trap 'rm -rf "$work"' EXIT
if ! "$src/tools/build-dos" "$work/exe" >"$work/build.log" 2>&1; then
  if grep -q "m16\|multilib\|gnu/stubs-32" "$work/build.log"; then echo "no 16-bit compiler: skipped"; exit 77; fi
  cat "$work/build.log"; exit 1
fi

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# run_case NAME DOS_COMMAND LINUX_ROLE...: DOSBox runs DOS_COMMAND in C:\
# (the case's dos/ directory), with its screen in SCREEN.TXT; the Linux
# ferry runs in the case's linux/ directory.
run_case() {
  local name=$1 dos_command=$2
  shift 2
  local dir=$work/$name port
  port=$(free_port)
  mkdir -p "$dir/dos" "$dir/linux"
  cat >"$dir/dosbox.conf" <<CONF
[sdl]
output=surface
[cpu]
core=normal
cycles=max
[dosbox]
memsize=4
[serial]
serial1=nullmodem port:$port transparent:1
[autoexec]
mount c "$dir/dos"
c:
set FERRY_SPEED=115200
$dos_command > SCREEN.TXT
exit
CONF
  cp "$work/exe/FERRYAT.EXE" "$dir/dos/"
  setup_$name "$dir"
  # DOSBox gives DOS the host's local time: UTC here, as at the Linux end.
  TZ=UTC SDL_VIDEODRIVER=dummy SDL_AUDIODRIVER=dummy timeout 60 dosbox -conf "$dir/dosbox.conf" -exit \
    >"$dir/dosbox.log" 2>&1 &
  local box=$!
  # DOSBox listens on the port once it is up (looked at without connecting:
  # it takes one caller only).
  for _ in $(seq 200); do
    ss -ltnH "sport = :$port" 2>/dev/null | grep -q . && break
    sleep 0.05
  done
  local status=0
  (cd "$dir/linux" && FERRY_LINE=tcp:127.0.0.1:$port FERRY_LOG=$dir/line.log DOWNDIR=. \
     timeout 60 "$ferry" "$@" </dev/null >"$dir/linux.screen" 2>&1) || status=$?
  wait $box || true
  if [ $status -ne 0 ] || ! check_$name "$dir"; then
    echo "FAIL: $name (Linux ferry status $status)"
    echo "--- DOS screen (its end)"; tr '\r' '\n' <"$dir/dos/SCREEN.TXT" 2>/dev/null | grep -v '^ *$' | tail -8 || true
    echo "--- Linux screen (its end)"; tr '\r' '\n' <"$dir/linux.screen" | grep -v '^ *$' | tail -8
    echo "--- the line"; tail -30 "$dir/line.log" 2>/dev/null || true
    return 1
  fi
  echo "ok: $name"
}

make_files() {  # DIR: the files sent
  python3 - "$1" <<'PY'
import os, sys
d = sys.argv[1]
open(os.path.join(d, "ALL.BIN"), "wb").write(bytes(range(256)) * 3)
open(os.path.join(d, "EMPTY.DAT"), "wb").close()
open(os.path.join(d, "BIG.BIN"), "wb").write(os.urandom(70000))
PY
}

same_files() {  # FROM TO
  for f in ALL.BIN EMPTY.DAT BIG.BIN; do
    cmp "$1/$f" "$2/$f" || return 1
  done
}

# Text mode from DOS: CR LF lines arrive as LF lines, and a Ctrl-Z ends
# the data.
setup_dos_sends_text() { printf 'one\r\ntwo\r\n\r\nlast\r\n\032junk' >"$1/dos/NOTE.TXT"; }
check_dos_sends_text() { printf 'one\ntwo\n\nlast\n' | cmp - "$1/linux/NOTE.TXT"; }

# Text mode to DOS: LF lines arrive as CR LF lines.
setup_dos_receives_text() { printf 'one\ntwo\n\nlast\n' >"$1/linux/NOTE.TXT"; }
check_dos_receives_text() { printf 'one\r\ntwo\r\n\r\nlast\r\n' | cmp - "$1/dos/NOTE.TXT"; }

make_tree() {  # DIR: a tree of 8.3 names, an empty directory in it
  mkdir -p "$1/TREE/SUB" "$1/TREE/EMPTY"
  printf 'in the tree\r\n' >"$1/TREE/NOTE.TXT"
  head -c 5000 /dev/urandom >"$1/TREE/SUB/PART.BIN"
}

same_tree() {  # FROM TO
  cmp "$1/TREE/NOTE.TXT" "$2/TREE/NOTE.TXT" && cmp "$1/TREE/SUB/PART.BIN" "$2/TREE/SUB/PART.BIN" &&
    [ -d "$2/TREE/EMPTY" ]
}

# The fast mode to DOS, BIG.BIN's first 30000 bytes already there as the
# part file a broken transfer leaves (BIG.BIN.part as DOS names it), with
# the file's time: the rest only comes.
setup_dos_receives_fast() {
  make_files "$1/linux"
  make_tree "$1/linux"
  touch -d @1577836802 "$1/linux/BIG.BIN"
  head -c 30000 "$1/linux/BIG.BIN" >"$1/dos/BIG.BI\$"
  touch -d @1577836802 "$1/dos/BIG.BI\$"
}
check_dos_receives_fast() {
  same_files "$1/linux" "$1/dos" && same_tree "$1/linux" "$1/dos" &&
    grep -aq "Resumed at 30000 bytes" "$1/dos/SCREEN.TXT" && grep -q "fast M at" "$1/line.log"
}
setup_dos_sends_fast() { make_files "$1/dos"; make_tree "$1/dos"; }
check_dos_sends_fast() { same_files "$1/dos" "$1/linux" && same_tree "$1/dos" "$1/linux" && grep -q "fast M at" "$1/line.log"; }

setup_dos_receives() { make_files "$1/linux"; }
check_dos_receives() { same_files "$1/linux" "$1/dos"; }
setup_dos_sends() { make_files "$1/dos"; }
check_dos_sends() { same_files "$1/dos" "$1/linux"; }

status=0
start=$(date +%s)
cases=(
  'dos_receives|FERRYAT.EXE r|sp ALL.BIN EMPTY.DAT BIG.BIN'
  'dos_sends|FERRYAT.EXE s ALL.BIN EMPTY.DAT BIG.BIN|rp'
  'dos_sends_text|FERRYAT.EXE st NOTE.TXT|rp'
  'dos_receives_text|FERRYAT.EXE r|stp NOTE.TXT'
  'dos_receives_fast|FERRYAT.EXE r|s ALL.BIN EMPTY.DAT BIG.BIN TREE'
  'dos_sends_fast|FERRYAT.EXE s ALL.BIN EMPTY.DAT BIG.BIN TREE|r'
)
pids=()
for c in "${cases[@]}"; do
  IFS='|' read -r name command linux <<<"$c"
  # shellcheck disable=SC2086
  run_case "$name" "$command" $linux >"$work/$name.out" 2>&1 &
  pids+=($!)
done
for i in "${!cases[@]}"; do
  wait "${pids[$i]}" || status=1
  cat "$work/${cases[$i]%%|*}.out"
done
echo "DOS cases: $(( $(date +%s) - start )) s"
exit $status

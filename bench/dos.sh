#!/usr/bin/env bash
# FERRYAT.EXE in DOSBox against the Linux ferry, the original protocol
# (option p) and the fast mode, one random file each way at each speed: the
# share of the line the file's bytes took, from the Linux end's log (the
# original protocol: first block sent or taken to the file's last block;
# the fast mode: the first data frame to the end frame), as characters of
# 10 bits.
#
#   bench/dos.sh [-f FERRY] [-b BYTES] [SPEED...]    (default 20000 bytes, 9600 38400)
#
# FERRY defaults to build/release/ferry (built when missing). Not a test:
# DOSBox's own pacing of its UART sets what the line is.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
ferry=$root/build/release/ferry
bytes=20000
while getopts f:b: opt; do
  case $opt in
    f) ferry=$OPTARG ;;
    b) bytes=$OPTARG ;;
    *) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
ferry=$(realpath -m "$ferry")
speeds=("$@")
[ ${#speeds[@]} -gt 0 ] || speeds=(9600 38400)
if [ ! -x "$ferry" ]; then
  cmake -S "$root" -B "$root/build/release" -DCMAKE_BUILD_TYPE=Release -DFERRY_TESTS=OFF >/dev/null
  cmake --build "$root/build/release" -j 12 --target ferry >/dev/null
fi
work=$(mktemp -d -t ferry-dos-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
"$root/tools/build-dos" "$work/exe" >/dev/null

run() {  # SPEED DIRECTION(dos-receives|dos-sends) PROTOCOL(original|fast)
  local speed=$1 way=$2 protocol=$3 dir=$work/$1-$2-$3 port dos_command role p=p
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  mkdir -p "$dir/dos" "$dir/linux"
  [ "$protocol" = original ] || p=
  if [ "$way" = dos-receives ]; then
    head -c "$bytes" /dev/urandom >"$dir/linux/DATA.BIN"
    dos_command="FERRYAT.EXE r"; role=("s$p" DATA.BIN)
  else
    head -c "$bytes" /dev/urandom >"$dir/dos/DATA.BIN"
    dos_command="FERRYAT.EXE s DATA.BIN"; role=("r$p")
  fi
  cp "$work/exe/FERRYAT.EXE" "$dir/dos/"
  cat >"$dir/dosbox.conf" <<CONF
[sdl]
output=surface
[cpu]
core=normal
cycles=max
[serial]
serial1=nullmodem port:$port transparent:1
[autoexec]
mount c "$dir/dos"
c:
set FERRY_SPEED=$speed
$dos_command > SCREEN.TXT
exit
CONF
  SDL_VIDEODRIVER=dummy SDL_AUDIODRIVER=dummy timeout 300 dosbox -conf "$dir/dosbox.conf" -exit >/dev/null 2>&1 &
  local box=$!
  for _ in $(seq 200); do ss -ltnH "sport = :$port" | grep -q . && break; sleep 0.05; done
  (cd "$dir/linux" && FERRY_LINE=tcp:127.0.0.1:$port FERRY_LOG=$dir/line.log DOWNDIR=. \
     timeout 300 "$ferry" "${role[@]}" </dev/null >/dev/null 2>&1) || true
  wait $box || true
  cmp -s "$dir/linux/DATA.BIN" "$dir/dos/DATA.BIN" || { echo "$speed $way $protocol: the file did not arrive whole"; return; }
  awk -v bytes="$bytes" -v speed="$speed" -v way="$way" -v protocol="$protocol" '
    protocol == "original" && / block 1, / && !first { first = $1 }
    protocol == "original" && / block 0, 0 bytes/ && first && !last { last = $1 }
    protocol == "fast" && / fast D at / && !first { first = $1 }
    protocol == "fast" && / fast E at / && first && !last { last = $1 }
    END { t = last - first; printf "%-6s %-13s %-9s %7.2f s  %6.0f bytes/s  %.3f of the line\n", speed, way, protocol, t, bytes / t, bytes * 10 / speed / t }' \
    "$dir/line.log"
}

for speed in "${speeds[@]}"; do
  for protocol in original fast; do
    run "$speed" dos-receives "$protocol"
    run "$speed" dos-sends "$protocol"
  done
done

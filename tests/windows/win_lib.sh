# Shared by the tests/windows/*.test.sh scripts: ferry.exe under wine at one
# end of the simulated cable (tools/cable, through tests/windows/wine_end.sh)
# and, at the other, the Linux ferry or the test peer (tools/ferry-plain).
# Source it with the Windows build, the source tree and the Linux build;
# without the Linux build or ferry.exe's line, the script is skipped (77).
# The helpers of tests/e2e_lib.sh (check, has, same, rep, ...) come with it.
win_build=$(cd "$1" && pwd)
src=$(cd "$2" && pwd)
linux_build=${3:-}
if [ -z "$linux_build" ] || [ ! -x "$linux_build/ferry" ]; then
  echo "no Linux build of ferry (FERRY_LINUX_BUILD): skipped"
  exit 77
fi
command -v python3 >/dev/null 2>&1 || { echo "no python3: skipped"; exit 77; }
. "$src/tests/e2e_lib.sh" "$linux_build"
plain=$(cd "$linux_build" && pwd)/tools/ferry-plain
export FERRY_EXE=$win_build/ferry.exe
export WINEDEBUG=-all
: "${WINEPREFIX:=$win_build/wineprefix}"
export WINEPREFIX
wine_end=$src/tests/windows/wine_end.sh

# wpair NAME RECV SEND [CABLE_OPTION...]: runs both ends, the receiver as end
# a, the sender as end b. RECV and SEND are "win WORDS..." (ferry.exe under
# wine), "linux WORDS..." (the Linux ferry) or "plain WORDS..." (the test
# peer); environment settings for an end go in R_ENV and S_ENV. The screens
# land in $work/NAME.recv and NAME.send, the process ids (wine's for
# ferry.exe) in NAME.recv.pid and NAME.send.pid, the cable's report in
# NAME.cable. Standard input is /dev/null for both.
wpair() {
  local name=$1 recv=$2 send=$3
  shift 3
  "$cable" --timeout 90 --a-stdin /dev/null --b-stdin /dev/null "$@" \
    -a "cd '$work/recv' && $(end_command "$recv" "$work/$name.recv.pid" "${R_ENV-DOWNDIR=down}") >'$work/$name.recv'" \
    -b "cd '$work/send' && $(end_command "$send" "$work/$name.send.pid" "${S_ENV-}") >'$work/$name.send'" \
    2>"$work/$name.cable"
  grep -q '^cable: ' "$work/$name.cable" || { echo "  cable did not report:"; cat "$work/$name.cable"; }
}

# The shell command of one end: KIND WORDS, its pid file, its environment.
end_command() {
  local kind=${1%% *} words=${1#* } pidfile=$2 env=$3
  [ "$kind" = "$1" ] && words=
  case $kind in
    win) echo "PIDFILE='$pidfile' $env exec bash '$wine_end' $words" ;;
    linux) echo "echo \$\$ >'$pidfile' && $env exec '$ferry' $words" ;;
    plain) echo "echo \$\$ >'$pidfile' && $env exec '$plain' $words" ;;
  esac
}

# Shared by the tests/e2e_*.test.sh scripts: two ferry processes joined by the
# simulated null-modem cable (tools/cable), the receiver as end a and the
# sender as end b, each in its own directory under a scratch directory.
# Source it with the build directory as $1.
set -u
ferry=$(cd "$1" && pwd)/ferry
cable=$(cd "$1" && pwd)/tools/cable
[ -x "$ferry" ] && [ -x "$cable" ] || { echo "no ferry or cable under $1"; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/ferry_e2e.XXXXXX")
trap '[ -n "${KEEP:-}" ] || rm -rf "$work"' EXIT
passed=0
failed=0

ok() { passed=$((passed + 1)); }
bad() { failed=$((failed + 1)); echo "FAIL: $*"; }
# check NAME COMMAND...: counts one check.
check() {
  local name=$1
  shift
  if "$@"; then ok; else bad "$name"; fi
}
# has FILE TEXT: FILE holds TEXT (printf escapes allowed, e.g. \r and \a).
has() {
  local text want
  text=$(cat "$1"; echo .)
  want=$(printf '%b.' "$2")
  [[ $text == *"${want%.}"* ]]
}
lacks() { ! has "$@"; }
same() { cmp -s "$1" "$2"; }
not_same() { ! same "$@"; }
# A value from the cable's report line: rep NAME KEY (the run's name).
rep() { tr ' ' '\n' <"$work/$1.cable" | sed -n "s/^$2=//p"; }
is() { [ "$1" = "$2" ] || { echo "  ($1, wanted $2)"; return 1; }; }

# Fresh directories for one run: send/ (the sender's), recv/ (the receiver's,
# with DOWNDIR=down unless the run says otherwise).
fresh() {
  rm -rf "$work/send" "$work/recv"
  mkdir -p "$work/send" "$work/recv/down"
}

# pair NAME RECEIVER_ARGS SENDER_ARGS [CABLE_OPTION...]: runs both ends.
# RECEIVER_ARGS and SENDER_ARGS are shell words after "ferry"; environment
# settings for an end go in R_ENV and S_ENV, and S_BIN is another program for
# the sender's end. Their screens land in
# $work/NAME.recv and $work/NAME.send, their process ids in NAME.recv.pid and
# NAME.send.pid, the cable's report in $work/NAME.cable.
# Standard input is /dev/null for both unless a --X-stdin option says else.
pair() {
  local name=$1 rargs=$2 sargs=$3
  shift 3
  local stdin_a=(--a-stdin /dev/null) stdin_b=(--b-stdin /dev/null) o
  for o in "$@"; do
    case $o in --a-stdin|--a-stdio) stdin_a=() ;; --b-stdin|--b-stdio) stdin_b=() ;; esac
  done
  "$cable" --timeout 60 "${stdin_a[@]}" "${stdin_b[@]}" "$@" \
    -a "cd '$work/recv' && echo \$\$ >'$work/$name.recv.pid' && ${R_ENV-DOWNDIR=down} exec '$ferry' $rargs >'$work/$name.recv'" \
    -b "cd '$work/send' && echo \$\$ >'$work/$name.send.pid' && ${S_ENV-} exec '${S_BIN:-$ferry}' $sargs >'$work/$name.send'" 2>"$work/$name.cable"
  grep -q '^cable: ' "$work/$name.cable" || { echo "  cable did not report:"; cat "$work/$name.cable"; }
}

# statuses NAME: the receiver's and the sender's exit status.
statuses() { echo "$(rep "$1" a_exit) $(rep "$1" b_exit)"; }

# Random bytes with every byte value among them.
sample() {
  local i
  { for i in $(seq 0 255); do printf "\\$(printf %03o "$i")"; done; head -c "$2" /dev/urandom; } >"$1"
}

finish() {
  echo "$(basename "$0" .test.sh): $passed passed, $failed failed"
  [ $failed = 0 ]
}

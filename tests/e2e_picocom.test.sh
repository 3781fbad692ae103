#!/usr/bin/env bash
# ferry as the transfer program of a terminal program: picocom runs it on its
# send and receive keys with the line as standard input and output
# (FERRY_LINE=stdio), and a plain ferry at the other end of the simulated
# cable (tools/cable, both ends ptys) does the other half. The test types at
# picocom on a pty of its own (tests/support/term_drive.py): the send key and
# a file name; the receive key and the answers to ferry's prompts, which come
# from the terminal since standard input is the line; Ctrl-C in the middle of
# a file. ferry's screen goes to standard error, which picocom shows.
# Usage: bash e2e_picocom.test.sh BUILD_DIR SOURCE_DIR
. "$(dirname "$0")/e2e_lib.sh" "$1"
src=$(cd "$2" && pwd)

if ! command -v picocom >/dev/null 2>&1 && [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get install -y -qq --no-install-recommends picocom >/dev/null 2>&1 ||
    { apt-get update -qq >/dev/null 2>&1 && apt-get install -y -qq --no-install-recommends picocom >/dev/null 2>&1; }
fi
if ! command -v picocom >/dev/null 2>&1; then
  echo "SKIP: picocom is not installed and cannot be installed"
  exit 0
fi

files=$work/files
mkdir -p "$files"
sample "$files/x.bin" 6000
sample "$files/big.bin" 30000
echo old >"$files/old"

# Fresh directories for the two ends: near/ (picocom's, with down/ for what
# its ferry receives) and far/ (the plain ferry's, the same).
ends() {
  rm -rf "$work/near" "$work/far" "$work/started"
  mkdir -p "$work/near/down" "$work/far/down"
}

# run NAME BAUD FAR_END_COMMAND STEP...: picocom (end b, driven by the steps)
# and the far end (end a, a shell command run in far/). Picocom runs in near/;
# its screen lands in $work/NAME.screen, the far end's in $work/NAME.far. A
# far-end receiver waits for $work/started, which the steps make once the
# near ferry is on its way, so that its first offer is not spent unheard.
run() {
  local name=$1 baud=$2 far=$3 steps="" step
  shift 3
  for step in 'wait:Terminal ready' "$@" 'type:\x01\x18'; do steps+=" $(printf %q "$step")"; done
  "$cable" --pty --baud "$baud" --timeout 50 --a-stdin /dev/null --b-stdin /dev/null \
    -a "cd '$work/far' && $far >'$work/$name.far' 2>&1" \
    -b "cd '$work/near' && python3 '$src/tests/support/term_drive.py' '$work/$name.screen' $steps -- \
        picocom -b $baud --send-cmd 'env FERRY_LINE=stdio $ferry s' \
        --receive-cmd 'env FERRY_LINE=stdio DOWNDIR=down $ferry r' \"\$FERRY_LINE\"" \
    2>"$work/$name.cable"
  grep -q '^cable: ' "$work/$name.cable" || { echo "  cable did not report:"; cat "$work/$name.cable"; }
}
far_receiver="while [ ! -e '$work/started' ]; do sleep 0.05; done; FERRY_LOG='$work/far.log' DOWNDIR=down '$ferry' r"

# ---- Sending: C-a C-s, then the file's name ------------------------------------
ends
cp "$files/x.bin" "$work/near/"
run send 115200 "$far_receiver" \
  'type:\x01\x13' 'wait:*** file: ' 'type:x.bin\r' "touch:$work/started" 'wait:*** exit status: ' 'wait:***'
check "send: the driver and the far end" is "$(statuses send)" "0 0"
check "send: the file arrived intact" same "$files/x.bin" "$work/far/down/x.bin"
check "send: ferry's screen on picocom's" has "$work/send.screen" '..Hand shaking\r"x.bin" (binary:6256bytes)'
check "send: to its end" has "$work/send.screen" 'End of Transfer (Total '
check "send: ferry's status" has "$work/send.screen" '*** exit status: 0 ***'

# ---- Receiving: C-a C-r; the file exists, and the prompts are answered on the terminal
ends
cp "$files/x.bin" "$work/far/"
cp "$files/old" "$work/near/down/x.bin"
run receive 115200 "'$ferry' s x.bin" \
  'type:\x01\x12' 'wait:*** file: ' 'type:\r' \
  'wait:Over-write ?(y*/n)' 'type:n\r' 'wait:Enter new name ? ' 'type:renamed.bin\r' \
  'wait:*** exit status: ' 'wait:***'
check "receive: the driver and the far end" is "$(statuses receive)" "0 0"
check "receive: the file arrived under the name typed" same "$files/x.bin" "$work/near/down/renamed.bin"
check "receive: the old file is kept" same "$files/old" "$work/near/down/x.bin"
check "receive: asked on picocom's screen" has "$work/receive.screen" 'File already exists!\a Over-write ?(y*/n)\a'
check "receive: ferry's status" has "$work/receive.screen" '*** exit status: 0 ***'

# ---- Ctrl-C in the middle of a file --------------------------------------------
ends
cp "$files/big.bin" "$work/near/"
run interrupt 9600 "$far_receiver" \
  'type:\x01\x13' 'wait:*** file: ' 'type:big.bin\r' "touch:$work/started" 'wait:..Block #2.' \
  'type:\x03' 'wait:*** exit status: ' 'wait:***' 'pause:1'
check "interrupt: the driver and the far end" is "$(statuses interrupt)" "252 0"
check "interrupt: ferry says so" has "$work/interrupt.screen" 'User abort\a\a'
check "interrupt: ferry's status" has "$work/interrupt.screen" '*** exit status: 254 ***'
check "interrupt: the far end got the terminate packet" has "$work/interrupt.far" '\r\nTransfer terminated\a\a\r\n'

finish

#!/usr/bin/env bash
# Two ferry processes joined by a socketpair, each finding its end on fd 3:
# a set of files (binary, text, empty, more than 256 blocks) must arrive byte
# for byte, and both ends must exit 0. In text mode a CR LF file arrives with
# the LF line ends that travel on the line.
set -euo pipefail
build=$1
ferry=$(cd "$build" && pwd)/ferry
work=$(mktemp -d "${TMPDIR:-/tmp}/ferry_two_ends.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir "$work/send" "$work/down"

python3 - "$work/send" <<'EOF'
import random, sys
d = sys.argv[1]
rng = random.Random(5)
open(f"{d}/photo.bin", "wb").write(bytes(rng.randrange(256) for _ in range(5000)))
open(f"{d}/notes.txt", "wb").write(b"first line\r\nsecond line\nno end")
open(f"{d}/unix.txt", "wb").write(b"".join(b"line %d\n" % i for i in range(500)))
open(f"{d}/empty", "wb").write(b"")
# 300 blocks of 106 bytes and a short one: block numbers wrap past 256.
open(f"{d}/long.dat", "wb").write(bytes(rng.randrange(256) for _ in range(300 * 106 + 40)))
EOF

# run_pair SENDER_ARGS RECEIVER_ARGS FILE...: runs both ends, prints their exit statuses.
run_pair() {
  python3 - "$ferry" "$work" "$@" <<'EOF'
import os, socket, subprocess, sys
ferry, work, send_args, recv_args, *files = sys.argv[1:]
ends = socket.socketpair()

def start(args, sock, cwd, extra):
    fd = sock.fileno()

    def line_on_fd3():
        os.dup2(fd, 3)
        os.set_inheritable(3, True)

    env = dict(os.environ, FERRY_LINE="fd:3", **extra)
    # Python's own descriptors are not inherited, so fd 3 is the only one passed on.
    return subprocess.Popen([ferry, args, *files] if args[0] == "s" else [ferry, args], cwd=cwd, env=env,
                            close_fds=False, preexec_fn=line_on_fd3,
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)

receiver = start(recv_args, ends[0], work, {"DOWNDIR": "down"})
sender = start(send_args, ends[1], f"{work}/send", {})
for s in ends:
    s.close()
try:
    out_s, _ = sender.communicate(timeout=60)
    out_r, _ = receiver.communicate(timeout=60)
except subprocess.TimeoutExpired:
    sender.kill()
    receiver.kill()
    print("timeout")
    sys.exit(1)
open(f"{work}/receiver.out", "wb").write(out_r)
print(sender.returncode, receiver.returncode)
EOF
}

fail=0
# check WHAT SENDER_ARGS RECEIVER_ARGS FILE...: sends the files, which must
# arrive as they are in send/ (or in expect/, when there).
check() {
  local what=$1 send_args=$2 recv_args=$3 statuses f want
  shift 3
  statuses=$(run_pair "$send_args" "$recv_args" "$@") || true
  if [ "$statuses" != "0 0" ]; then
    echo "FAIL $what: exit statuses (sender receiver) $statuses"
    fail=1
  fi
  for f in "$@"; do
    want=$work/send/$f
    [ -e "$work/expect/$f" ] && want=$work/expect/$f
    if ! cmp -s "$want" "$work/down/$f"; then
      echo "FAIL $what: $f differs"
      fail=1
    fi
  done
  rm -f "$work"/down/*
}

check "binary" s r photo.bin notes.txt empty long.dat unix.txt
mkdir "$work/expect"
printf 'first line\nsecond line\nno end' >"$work/expect/notes.txt"
check "text mode, bar progress" stg rg notes.txt unix.txt
grep -q '"down/notes.txt" (text:' "$work/receiver.out" || { echo "FAIL text mode not shown"; fail=1; }

if [ $fail = 0 ]; then
  echo "two ends: 7 files moved intact in 2 runs"
fi
exit $fail

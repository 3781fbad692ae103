#!/usr/bin/env bash
# Two ferry processes over a socketpair. The sender cannot open its second
# name and its user answers 25 s late, while the receiver repeats its offer
# after each 10-second wait. The repeats must not turn into a second copy of a
# file: all three files arrive intact, nothing else appears, both ends exit 0.
# Takes about half a minute of real time: the receiver's line wait is fixed.
set -euo pipefail
build=$1
ferry=$(cd "$build" && pwd)/ferry
work=$(mktemp -d "${TMPDIR:-/tmp}/ferry_slow_prompt.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir "$work/send" "$work/down"

python3 - "$work/send" <<'EOF'
import random, sys
d = sys.argv[1]
rng = random.Random(7)
open(f"{d}/one.bin", "wb").write(bytes(rng.randrange(256) for _ in range(150)))
# Two data blocks and the empty block: with the header, the whole window.
open(f"{d}/two.bin", "wb").write(bytes(rng.randrange(256) for _ in range(200)))
open(f"{d}/three.bin", "wb").write(bytes(rng.randrange(256) for _ in range(50)))
EOF

statuses=$(python3 - "$ferry" "$work" <<'EOF'
import os, socket, subprocess, sys, time
ferry, work = sys.argv[1:]
ends = socket.socketpair()

def start(argv, sock, cwd, extra, stdin):
    fd = sock.fileno()

    def line_on_fd3():
        os.dup2(fd, 3)
        os.set_inheritable(3, True)

    env = dict(os.environ, FERRY_LINE="fd:3", **extra)
    return subprocess.Popen([ferry, *argv], cwd=cwd, env=env, close_fds=False, preexec_fn=line_on_fd3,
                            stdin=stdin, stdout=subprocess.PIPE)

receiver = start(["r"], ends[0], work, {"DOWNDIR": "down"}, subprocess.DEVNULL)
sender = start(["s", "one.bin", "two", "three.bin"], ends[1], f"{work}/send", {}, subprocess.PIPE)
for s in ends:
    s.close()
try:
    # "Skip this file ?" at once, the name 25 s later.
    sender.stdin.write(b"n\n")
    sender.stdin.flush()
    time.sleep(25)
    sender.stdin.write(b"two.bin\n")
    sender.stdin.flush()
    out_s, _ = sender.communicate(timeout=60)
    out_r, _ = receiver.communicate(timeout=60)
except subprocess.TimeoutExpired:
    sender.kill()
    receiver.kill()
    print("timeout")
    sys.exit(0)
open(f"{work}/sender.out", "wb").write(out_s)
print(sender.returncode, receiver.returncode)
EOF
)

fail=0
if [ "$statuses" != "0 0" ]; then
  echo "FAIL exit statuses (sender receiver): $statuses"
  fail=1
fi
for f in one.bin two.bin three.bin; do
  if ! cmp -s "$work/send/$f" "$work/down/$f"; then
    echo "FAIL $f did not arrive intact"
    fail=1
  fi
done
extra=$(ls "$work/down" | grep -vx -e one.bin -e two.bin -e three.bin || true)
if [ -n "$extra" ]; then
  echo "FAIL unexpected files: $extra"
  fail=1
fi
grep -q 'Cannot open "two"..Skip this file ? (y/n\*) Enter file name ? ' "$work/sender.out" ||
  { echo "FAIL the prompt was not shown"; fail=1; }
[ $fail = 0 ] && echo "slow prompt: 3 files intact after a 25 s answer"
exit $fail

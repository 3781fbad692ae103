#!/usr/bin/env bash
# What waiting costs the Windows ferry under wine: the CPU time of a receiver
# whose peer never answers, over SECONDS of its line wait, on a COM port (a
# pty pair behind COM5) and on a tcp: line to a listener that says nothing.
# The receiver's start (wine's own) is left out: the count begins 3 s in.
# wineserver's time over the same span is shown beside it, since every wait
# of a wine process passes through it.
#
#   tests/windows/bench-idle.sh [WINDOWS_BUILD] [SECONDS]
#
# WINDOWS_BUILD holds ferry.exe (default build/windows); SECONDS defaults
# to 10. A benchmark, not a test: run it by hand on a quiet machine.
set -euo pipefail

build=$(cd "${1:-build/windows}" && pwd)
seconds=${2:-10}
[ -f "$build/ferry.exe" ] || { echo "bench-idle: no $build/ferry.exe" >&2; exit 2; }
export WINEDEBUG=-all
export WINEPREFIX=${WINEPREFIX:-$build/wineprefix}
[ -d "$WINEPREFIX/dosdevices" ] || wineboot -i >/dev/null 2>&1
wineserver -p30 >/dev/null 2>&1 </dev/null  # one server for both runs, its start not counted

python3 - "$build/ferry.exe" "$seconds" "$WINEPREFIX" <<'EOF'
import os, socket, subprocess, sys, tempfile, time

exe, seconds, prefix = sys.argv[1], float(sys.argv[2]), sys.argv[3]
tick = os.sysconf("SC_CLK_TCK")

def cpu(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / tick

# The prefix's own server, by its directory (named after the prefix's
# device and inode), beside the other prefixes' servers on the machine.
def wineserver():
    st = os.stat(prefix)
    want = "server-%x-%x" % (st.st_dev, st.st_ino)
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            if os.path.basename(os.readlink("/proc/%s/cwd" % pid)) == want:
                with open("/proc/%s/comm" % pid) as f:
                    if f.read().startswith("wineserver"):
                        found.append(int(pid))
        except OSError:
            pass
    return found

def measure(what, line, keep):
    d = tempfile.mkdtemp()
    env = dict(os.environ, FERRY_LINE=line, DOWNDIR=d)
    env.pop("FERRY_SPEED", None)
    p = subprocess.Popen(["wine", exe, "rq"], env=env, stdin=subprocess.DEVNULL,
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, cwd=d)
    time.sleep(3)
    servers = wineserver()
    before, sbefore, t0 = cpu(p.pid), sum(cpu(s) for s in servers), time.monotonic()
    time.sleep(seconds)
    after, safter, wall = cpu(p.pid), sum(cpu(s) for s in servers), time.monotonic() - t0
    p.kill()
    p.wait()
    print("%-9s ferry.exe %.3f s CPU in %.1f s (%.2f%%); wineserver %.3f s (%.2f%%)"
          % (what, after - before, wall, 100 * (after - before) / wall, safter - sbefore,
             100 * (safter - sbefore) / wall))

work = tempfile.mkdtemp()
a, b = os.path.join(work, "pty-a"), os.path.join(work, "pty-b")
relay = subprocess.Popen(["socat", "pty,raw,echo=0,link=" + a, "pty,raw,echo=0,link=" + b],
                         stderr=subprocess.DEVNULL)
for _ in range(200):
    if os.path.exists(a) and os.path.exists(b):
        break
    time.sleep(0.02)
com = os.path.join(prefix, "dosdevices", "com5")
if os.path.lexists(com):
    os.unlink(com)
os.symlink(os.path.realpath(a), com)
try:
    measure("COM5", "COM5", None)
finally:
    os.unlink(com)
    relay.kill()

listener = socket.socket()
listener.bind(("127.0.0.1", 0))
listener.listen(1)
measure("tcp:", "tcp:127.0.0.1:%d" % listener.getsockname()[1], listener)
EOF

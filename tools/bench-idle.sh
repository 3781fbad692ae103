#!/usr/bin/env bash
# What waiting costs: CPU time of a receiver whose peer never answers, over one
# 10-second line wait, on each kind of line (pty, socketpair) and with the
# keyboard a terminal or not. The goal is below 1% of the wall time.
#
#   tools/bench-idle.sh [FERRY] [SECONDS]
#
# FERRY is the program to measure (default build/release/ferry; build it
# without sanitizers for figures that mean something). SECONDS is how long
# each run waits (default 10).
set -euo pipefail

ferry=${1:-build/release/ferry}
seconds=${2:-10}
[ -x "$ferry" ] || { echo "bench-idle: no program at $ferry" >&2; exit 2; }

python3 - "$ferry" "$seconds" <<'EOF'
import os, pty, signal, socket, subprocess, sys, tempfile, time

ferry, seconds = os.path.abspath(sys.argv[1]), float(sys.argv[2])

def run(line_kind, keyboard):
    keep = []
    env = dict(os.environ)
    env.pop("FERRY_SPEED", None)
    if line_kind == "pty":
        master, slave = pty.openpty()
        env["FERRY_LINE"] = os.ttyname(slave)
        keep += [master, slave]
        pass_fds = ()
    else:
        a, b = socket.socketpair()
        env["FERRY_LINE"] = "fd:%d" % a.fileno()
        keep += [a, b]
        pass_fds = (a.fileno(),)
    if keyboard == "terminal":
        km, ks = pty.openpty()
        keep += [km, ks]
        stdin = ks
    else:
        stdin = subprocess.DEVNULL
    workdir = tempfile.mkdtemp(prefix="bench-idle.")
    p = subprocess.Popen([ferry, "r"], env=env, stdin=stdin, stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL, pass_fds=pass_fds, cwd=workdir)
    start = time.monotonic()
    time.sleep(seconds)
    p.send_signal(signal.SIGINT)
    _, status, usage = os.wait4(p.pid, 0)
    wall = time.monotonic() - start
    for k in keep:
        if isinstance(k, int):
            os.close(k)
        else:
            k.close()
    os.rmdir(workdir)
    cpu = usage.ru_utime + usage.ru_stime
    code = os.waitstatus_to_exitcode(status)
    return wall, cpu, code

print("line        keyboard   wall s   cpu ms   cpu/wall   exit")
for line_kind in ("pty", "socketpair"):
    for keyboard in ("none", "terminal"):
        wall, cpu, code = run(line_kind, keyboard)
        print("%-11s %-10s %6.2f %8.1f %9.3f%% %6d" % (line_kind, keyboard, wall, cpu * 1000, 100 * cpu / wall, code))
EOF

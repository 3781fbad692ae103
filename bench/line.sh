#!/usr/bin/env bash
# What the line itself costs: two ferrys joined directly, with nothing to pace
# them, over a socketpair and over a pty pair, in the fast mode and in the
# original protocol (option p). Prints the wall time and each end's CPU.
#
#   bench/line.sh [-f FERRY] [-m MB] [-k KINDS] [-t TOOLS] [-n TIMES]
#
#   -f FERRY   the program (default build/bench/ferry; build it without
#              sanitizers for figures that mean something)
#   -m MB      file size in millions of bytes (default 20), random bytes
#   -k KINDS   socketpair,pty (default both)
#   -t TOOLS   fast,original (default both)
#   -n TIMES   runs of each setting; the median run is shown (default 1)
#
# The paced figures (a real line speed and latency) come from tools/cable,
# which prints each end's CPU: bench/throughput.sh -t fast,original -b 921600 -l 2.
set -euo pipefail

ferry=build/bench/ferry
mb=20
kinds=socketpair,pty
tools=fast,original
times=1
while getopts "f:m:k:t:n:h" opt; do
  case $opt in
    f) ferry=$OPTARG ;;
    m) mb=$OPTARG ;;
    k) kinds=$OPTARG ;;
    t) tools=$OPTARG ;;
    n) times=$OPTARG ;;
    *) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 2 ;;
  esac
done
[ -x "$ferry" ] || { echo "bench/line: no program at $ferry" >&2; exit 2; }

python3 - "$ferry" "$mb" "$kinds" "$tools" "$times" <<'EOF'
import filecmp, os, pty, random, shutil, socket, subprocess, sys, tempfile, time, tty

ferry, mb, kinds, tools, times = os.path.abspath(sys.argv[1]), float(sys.argv[2]), sys.argv[3], sys.argv[4], int(sys.argv[5])
work = tempfile.mkdtemp(prefix="bench-line.")
src = os.path.join(work, "file.bin")
rng = random.Random(1984)
left = int(mb * 1e6)
with open(src, "wb") as f:
    while left:
        k = min(left, 1 << 20)
        f.write(rng.randbytes(k))
        left -= k

def cpu(ru):
    return ru.ru_utime + ru.ru_stime

def run(kind, tool):
    d = tempfile.mkdtemp(dir=work)
    os.makedirs(os.path.join(d, "down"))
    os.symlink(src, os.path.join(d, "file.bin"))
    env = dict(os.environ)
    env.pop("FERRY_SPEED", None)
    env["FERRY_LOCK_DIR"] = d
    keep = []
    if kind == "socketpair":
        a, b = socket.socketpair()
        keep += [a, b]
        fa, fb = a.fileno(), b.fileno()
        line_a, line_b = "fd:%d" % fa, "fd:%d" % fb
        pass_a, pass_b = (fa,), (fb,)
    else:
        master, slave = pty.openpty()
        tty.setraw(master)
        keep += [master, slave]
        line_a, line_b = "fd:%d" % master, os.ttyname(slave)
        pass_a, pass_b = (master,), ()
    letters = "p" if tool == "original" else ""
    start = time.monotonic()
    r = subprocess.Popen([ferry, "r" + letters], env=dict(env, FERRY_LINE=line_a), pass_fds=pass_a,
                         cwd=os.path.join(d, "down"), stdin=subprocess.DEVNULL,
                         stdout=open(os.path.join(d, "recv.log"), "wb"), stderr=subprocess.STDOUT)
    s = subprocess.Popen([ferry, "s" + letters, "file.bin"], env=dict(env, FERRY_LINE=line_b), pass_fds=pass_b,
                         cwd=d, stdin=subprocess.DEVNULL, stdout=open(os.path.join(d, "send.log"), "wb"),
                         stderr=subprocess.STDOUT)
    # A pty's master reads EIO while no one holds its slave open: the slave is
    # kept here until the end, as the sender opens it only after it starts.
    usage = {}
    while len(usage) < 2:
        pid, status, ru = os.wait4(-1, 0)
        usage[pid] = (status, ru)
    for k in keep:
        k.close() if hasattr(k, "close") else os.close(k)
    wall = time.monotonic() - start
    ok = all(os.waitstatus_to_exitcode(st) == 0 for st, _ in usage.values())
    got = os.path.join(d, "down", "file.bin")
    ok = ok and os.path.exists(got) and filecmp.cmp(src, got, shallow=False)
    if not ok:
        for end in ("send", "recv"):
            tail = open(os.path.join(d, end + ".log"), "rb").read()[-300:]
            print(f"  {end}: {tail!r}", file=sys.stderr)
    shutil.rmtree(d)
    return wall, cpu(usage[s.pid][1]), cpu(usage[r.pid][1]), ok

print(f"{'line':>10} {'protocol':>9} {'wall s':>8} {'send cpu':>9} {'recv cpu':>9}  ({mb:g} MB random)")
for kind in kinds.split(","):
    for tool in tools.split(","):
        rs = sorted((run(kind, tool) for _ in range(times)), key=lambda r: r[0])
        wall, scpu, rcpu, ok = rs[len(rs) // 2]
        print(f"{kind:>10} {tool:>9} {wall:8.2f} {scpu:9.2f} {rcpu:9.2f}  {'ok' if ok else 'FAILED'}", flush=True)
shutil.rmtree(work)
EOF

#!/usr/bin/env bash
# Many small files over the simulated cable (tools/cable) at 115200 baud:
# ferry's fast mode in batches beside ZMODEM (lrzsz), and beside an older
# ferry when one is named (one built from before batches, at both ends):
#
#   bench/batch.sh [-o OLDER_FERRY] [-n RUNS] [-s SETS]
#
#   small    1000 random files of 1 KiB, 0 and 10 ms one way
#   medium   100 random files of 20 KiB, 10 ms one way
#   empty    a tree of 3000 empty files (ferry only: ZMODEM sends no tree), 0 ms
#   large    one random file of 4 MiB, 0 ms
#
# SETS is a comma list of those names (default all). Each figure is the
# median wall time of RUNS runs (default 1), beside the line's own time:
# the files' bytes at baud/10 characters a second. Runs a few transfers at
# once. Builds ferry and the cable without sanitizers in build/bench.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
older=""
runs=1
sets=small,medium,empty,large
while getopts o:n:s: opt; do
  case $opt in
    o) older=$(cd "$(dirname "$OPTARG")" && pwd)/$(basename "$OPTARG") ;;
    n) runs=$OPTARG ;;
    s) sets=$OPTARG ;;
    *) exit 2 ;;
  esac
done

build=$top/build/bench
generator=()
command -v ninja >/dev/null 2>&1 && [ ! -f "$build/Makefile" ] && generator=(-G Ninja)
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=Release -DFERRY_TESTS=OFF "${generator[@]}" >/dev/null
cmake --build "$build" --target ferry cable -j 8 >/dev/null
command -v sz >/dev/null && command -v rz >/dev/null || echo "no sz/rz: ZMODEM left out" >&2

work=$(mktemp -d -t ferry-batch-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT

python3 - "$build" "$work" "$older" "$runs" "$sets" <<'PY'
import concurrent.futures, filecmp, itertools, os, random, shlex, shutil, statistics, subprocess, sys

build, work, older, runs, sets = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5].split(",")
ferry = os.path.join(build, "ferry")
cable = os.path.join(build, "tools", "cable")
baud = 115200
have_zmodem = shutil.which("sz") and shutil.which("rz")
q = shlex.quote

def make_set(name, count, size, tree=False):
    src = os.path.join(work, "src-" + name)
    top = os.path.join(src, "tree") if tree else src
    os.makedirs(top)
    rnd = random.Random(count * 7919 + size)
    for i in range(count):
        with open(os.path.join(top, f"f{i:05d}.bin"), "wb") as f:
            f.write(rnd.randbytes(size))
    return src

counter = itertools.count(1)

def run(tool, src, lat, tree):
    d = os.path.join(work, f"run{next(counter)}")
    down = os.path.join(d, "down")
    os.makedirs(down)
    names = "tree" if tree else "*.bin"
    if tool in ("ferry", "older"):
        exe = q(ferry if tool == "ferry" else older)
        recv = f"cd {q(down)} && exec {exe} rq </dev/null >{q(d)}/recv.log"
        send = f"cd {q(src)} && exec {exe} sq {names} </dev/null >{q(d)}/send.log"
        mode = []
    else:
        recv = f"cd {q(down)} && exec rz -b -q 2>{q(d)}/recv.log"
        send = f"cd {q(src)} && exec sz -b -q {names} 2>{q(d)}/send.log"
        mode = ["--stdio"]
    argv = [cable, "--baud", str(baud), "--latency", str(lat), "--timeout", "1500", "--hangup"] + mode
    argv += ["-a", recv, "-b", send]
    p = subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    line = [l for l in p.stderr.splitlines() if l.startswith("cable: ")]
    rep = dict(kv.split("=", 1) for kv in line[-1][7:].split()) if line else {}
    cmp = filecmp.dircmp(src, down)
    ok = p.returncode == 0 and not cmp.left_only and not cmp.diff_files
    if tree:
        got = os.path.join(down, "tree")
        ok = p.returncode == 0 and os.path.isdir(got) and len(os.listdir(got)) == len(os.listdir(os.path.join(src, "tree")))
    return float(rep.get("elapsed", "nan")), ok

plan = {
    "small": [("1000 x 1 KiB", 1000, 1024, False, (0, 10))],
    "medium": [("100 x 20 KiB", 100, 20 * 1024, False, (10,))],
    "empty": [("tree of 3000 empty", 3000, 0, True, (0,))],
    "large": [("1 x 4 MiB", 1, 4 << 20, False, (0,))],
}
jobs = []
for s in sets:
    for label, count, size, tree, lats in plan[s]:
        src = make_set(s, count, size, tree)
        tools = ["ferry"] + (["older"] if older else []) + (["zmodem"] if have_zmodem and not tree else [])
        for lat in lats:
            for tool in tools:
                jobs.append((label, count * size, tool, src, lat, tree))

with concurrent.futures.ThreadPoolExecutor(max_workers=6) as pool:
    futures = [(j, [pool.submit(run, j[2], j[3], j[4], j[5]) for _ in range(runs)]) for j in jobs]
    print(f"{'set':20} {'latency':>7} {'tool':7} {'wall':>8} {'line':>7} {'per file beyond the line':>26}")
    for (label, nbytes, tool, src, lat, tree), fs in futures:
        results = [f.result() for f in fs]
        wall = statistics.median(r[0] for r in results)
        ok = all(r[1] for r in results)
        line = nbytes * 10 / baud
        count = int(label.split()[0]) if label[0].isdigit() else 3000
        per = (wall - line) / count * 1000
        print(f"{label:20} {lat:5d} ms {tool:7} {wall:7.1f}s {line:6.1f}s {per:20.1f} ms"
              f"{'' if ok else '  FAILED'}", flush=True)
PY

#!/usr/bin/env bash
# Each end's CPU over a paced line: a random file over the simulated cable
# (tools/cable) at 921600 baud with 2 ms each way, in the fast mode and in
# the original protocol (option p), for one program or several side by side
# (a build before a change and one after), their runs taken in turns so that
# the machine's load falls on each alike.
#
#   bench/cpu.sh [-f FERRY]... [-k KB] [-b BAUD] [-l MS] [-n TIMES] [-j JOBS]
#
#   -f FERRY   a program to measure; may be given more than once
#              (default build/bench/ferry, built without sanitizers)
#   -k KB      file size in KiB (default 2048)
#   -b BAUD    line speed (default 921600)
#   -l MS      one-way latency in ms (default 2)
#   -n TIMES   runs of each setting; the median and the range are shown (default 3)
#   -j JOBS    runs at once (default 1: a busy machine shows in the figures)
#
# CPU is user+sys of each end over the wall time of the run, as a share of
# one core; RSS is each end's peak resident set, the largest of the runs.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)

programs=()
kb=2048
baud=921600
latency=2
times=3
jobs=1
while getopts "f:k:b:l:n:j:h" opt; do
  case $opt in
    f) programs+=("$OPTARG") ;;
    k) kb=$OPTARG ;;
    b) baud=$OPTARG ;;
    l) latency=$OPTARG ;;
    n) times=$OPTARG ;;
    j) jobs=$OPTARG ;;
    *) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 2 ;;
  esac
done

build=$top/build/bench
generator=()
command -v ninja >/dev/null 2>&1 && [ ! -f "$build/Makefile" ] && generator=(-G Ninja)
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=Release -DFERRY_TESTS=OFF "${generator[@]}" >/dev/null
targets=(cable)
[ ${#programs[@]} -eq 0 ] && { programs=("$build/ferry"); targets+=(ferry); }
cmake --build "$build" --target "${targets[@]}" -j 8 >/dev/null
for p in "${programs[@]}"; do
  [ -x "$p" ] || { echo "bench/cpu: no program at $p" >&2; exit 2; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/ferry-cpu-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

python3 - "$build/tools/cable" "$work" "$kb" "$baud" "$latency" "$times" "$jobs" "${programs[@]}" <<'EOF'
import concurrent.futures, filecmp, itertools, os, random, shlex, statistics, subprocess, sys

cable, work, kb, baud, latency, times, jobs = sys.argv[1:8]
programs = [os.path.abspath(p) for p in sys.argv[8:]]
kb, times, jobs = int(kb), int(times), int(jobs)
src = os.path.join(work, "file.bin")
with open(src, "wb") as f:
    f.write(random.Random(1984).randbytes(kb * 1024))
counter = itertools.count(1)

def run(ferry, letters):
    d = os.path.join(work, f"run{next(counter)}")
    os.makedirs(os.path.join(d, "down"))
    os.symlink(src, os.path.join(d, "file.bin"))
    q = shlex.quote
    env = dict(os.environ, FERRY_LOCK_DIR=d)
    env.pop("FERRY_SPEED", None)
    argv = [cable, "--baud", baud, "--latency", latency, "--timeout", "900",
            "-a", f"cd {q(d)}/down && exec {q(ferry)} r{letters} </dev/null >{q(d)}/recv.log",
            "-b", f"cd {q(d)} && exec {q(ferry)} s{letters} file.bin </dev/null >{q(d)}/send.log"]
    p = subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, env=env)
    line = [l for l in p.stderr.splitlines() if l.startswith("cable: ")][-1]
    rep = dict(kv.split("=", 1) for kv in line[7:].split())
    got = os.path.join(d, "down", "file.bin")
    intact = p.returncode == 0 and os.path.exists(got) and filecmp.cmp(src, got, shallow=False)
    elapsed = float(rep["elapsed"])
    return dict(elapsed=elapsed, recv=100 * float(rep["a_cpu"]) / elapsed, send=100 * float(rep["b_cpu"]) / elapsed,
                recv_rss=int(rep["a_maxrss"]), send_rss=int(rep["b_maxrss"]), intact=intact)

settings = [(p, mode) for mode in ("fast", "original") for p in programs]
order = [s for _ in range(times) for s in settings]  # in turns
with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
    futures = [(s, pool.submit(run, s[0], "p" if s[1] == "original" else "")) for s in order]
    results = {}
    for s, f in futures:
        results.setdefault(s, []).append(f.result())

def spread(rows, key, fmt):
    v = [r[key] for r in rows]
    return f"{fmt.format(statistics.median(v))} ({fmt.format(min(v))}-{fmt.format(max(v))})"

print(f"\n{kb} KiB random at {baud} baud, {latency} ms each way, median (range) of {times}")
print("| program | protocol | seconds | CPU receiver | CPU sender | RSS receiver | RSS sender | intact |")
print("|---|---|---|---|---|---|---|---|")
for s in settings:
    rows = results[s]
    print(f"| {s[0]} | {s[1]} | {spread(rows, 'elapsed', '{:.1f}')} | {spread(rows, 'recv', '{:.2f}%')} |"
          f" {spread(rows, 'send', '{:.2f}%')} | {max(r['recv_rss'] for r in rows) / 1024:.1f} MiB |"
          f" {max(r['send_rss'] for r in rows) / 1024:.1f} MiB | {sum(r['intact'] for r in rows)}/{len(rows)} |")
EOF

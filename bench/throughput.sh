#!/usr/bin/env bash
# Throughput of ferry beside ZMODEM (lrzsz) and C-Kermit, all on the same
# simulated null-modem cable (tools/cable), with the same binary file.
#
#   bench/throughput.sh [options]
#
#   -t TOOLS    tools on the clean line, comma-separated (default ferry,zmodem,kermit;
#               ferry-pty is ferry over pty devices instead of sockets)
#   -b BAUDS    line speeds (default 9600,38400,115200)
#   -l MS       one-way latencies in ms (default 0,10)
#   -f FLIPS    bit-flip rates for the noisy runs at 9600 baud, ferry and ZMODEM
#               (default 1e-4,1e-3; "none" skips them)
#   -r RUNS     seeds per noisy setting (default 3)
#   -k KB       file size in KiB (default 200)
#   -n TIMES    runs of each clean setting, the median is shown (default 1)
#   -j JOBS     noisy runs at once (default 1). Clean runs go one at a time:
#               at 115200 baud with 10 ms latency the window's slack is a few
#               milliseconds, and a busy machine shows in the figure
#   -R          also run tools/bench-recovery.sh (the receiver's early
#               failure reply against waiting out the line wait)
#   -M          also the memory check: ferry unpaced with the file and with a
#               file twenty times larger
#   -q          no progress lines while running
#
# Exit status 1 when a transfer failed or a target was missed (listed at the
# end of the tables), 0 otherwise.
#
# A clean run of 200 KiB at 9600 baud takes about four minutes per tool, a
# noisy ZMODEM run at 1e-3 up to twenty: the full set (-R -M -r 5 -j 20) takes
# about an hour, nearly four hours with -j 1. Installs lrzsz and ckermit from
# Debian when missing. Builds ferry and the cable without sanitizers in
# build/bench.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)

tools=ferry,zmodem,kermit
bauds=9600,38400,115200
latencies=0,10
flips=1e-4,1e-3
runs=3
repeat=1
kb=200
jobs=1
recovery=0
memory=0
quiet=0
while getopts "t:b:l:f:r:n:k:j:RMqh" opt; do
  case $opt in
    t) tools=$OPTARG ;;
    b) bauds=$OPTARG ;;
    l) latencies=$OPTARG ;;
    f) flips=$OPTARG ;;
    r) runs=$OPTARG ;;
    n) repeat=$OPTARG ;;
    k) kb=$OPTARG ;;
    j) jobs=$OPTARG ;;
    R) recovery=1 ;;
    M) memory=1 ;;
    q) quiet=1 ;;
    *) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 2 ;;
  esac
done

# The peers, from Debian, only when missing.
need=()
if [[ ",$tools," == *,zmodem,* || $flips != none ]] && ! { command -v sz && command -v rz; } >/dev/null; then
  need+=(lrzsz)
fi
[[ ",$tools," == *,kermit,* ]] && ! command -v kermit >/dev/null && need+=(ckermit)
if [ ${#need[@]} -gt 0 ]; then
  echo "installing ${need[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq >/dev/null
  apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
fi

build=$top/build/bench
generator=()
command -v ninja >/dev/null 2>&1 && [ ! -f "$build/Makefile" ] && generator=(-G Ninja)
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=Release -DFERRY_TESTS=OFF "${generator[@]}" >/dev/null
cmake --build "$build" --target ferry cable -j "$(nproc 2>/dev/null || echo 2)" >/dev/null

work=$(mktemp -d "${TMPDIR:-/tmp}/ferry-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

status=0
python3 - "$build" "$work" "$tools" "$bauds" "$latencies" "$flips" "$runs" "$repeat" "$kb" "$jobs" "$memory" "$quiet" <<'EOF' || status=$?
import concurrent.futures, itertools, os, random, shlex, subprocess, sys

build, work, tools, bauds, lats, flips, runs, repeat, kb, jobs, memory, quiet = sys.argv[1:]
tools = [t for t in tools.split(",") if t]
bauds = [int(b) for b in bauds.split(",") if b]
lats = [float(l) for l in lats.split(",") if l]
flips = [] if flips == "none" else [float(f) for f in flips.split(",") if f]
runs, repeat, size, jobs = int(runs), int(repeat), int(kb) * 1024, int(jobs)
memory, quiet = memory == "1", quiet == "1"
ferry = os.path.join(build, "ferry")
cable = os.path.join(build, "tools", "cable")
CEILING = 106 / 128  # payload bytes per line character of a full data block

def make_file(path, n):
    rng = random.Random(1984)
    with open(path, "wb") as f:
        left = n
        while left:
            k = min(left, 1 << 20)
            f.write(rng.randbytes(k))
            left -= k

source = os.path.join(work, "file.bin")
make_file(source, size)

# Kermit: its fastest settings for a clean 8-bit line. Long packets, a wide
# window, no control prefixing, streaming, no start-up delay, no host command
# sent ahead of the packets and no hang-up pause at the end.
KERMIT = os.path.join(work, "kermit.ini")
with open(KERMIT, "w") as f:
    f.write("\n".join([
        r"set line \$(FERRY_LINE)", "set carrier-watch off", "set flow none", "set parity none",
        "set file type binary", "set control unprefixed all", "set receive packet-length 9024",
        "set send packet-length 9024", "set window 32", "set block-check 3", "set delay 0",
        "set reliable on", "set streaming on", "set exit hangup off", "set protocol kermit {} {} {}",
        ""]))

def commands(tool, baud, d):
    q = shlex.quote
    if tool in ("ferry", "ferry-pty"):
        recv = f"cd {q(d)}/down && exec {q(ferry)} r </dev/null >{q(d)}/recv.log"
        send = f"cd {q(d)} && exec {q(ferry)} s file.bin </dev/null >{q(d)}/send.log"
        return recv, send, ["--pty"] if tool == "ferry-pty" else []
    if tool == "zmodem":
        recv = f"cd {q(d)}/down && exec rz -b -q 2>{q(d)}/recv.log"
        send = f"cd {q(d)} && exec sz -b -q file.bin 2>{q(d)}/send.log"
        return recv, send, ["--stdio"]
    if tool == "kermit":
        k = q(KERMIT)
        recv = (f"cd {q(d)}/down && exec kermit -Y -B -q -C 'take {k}, set speed {baud}, receive, exit'"
                f" </dev/null >{q(d)}/recv.log 2>&1")
        send = (f"cd {q(d)} && exec kermit -Y -B -q -C 'take {k}, set speed {baud}, send file.bin, exit'"
                f" </dev/null >{q(d)}/send.log 2>&1")
        return recv, send, ["--pty"]
    raise SystemExit(f"unknown tool {tool}")

counter = itertools.count(1)

def run(tool, baud, lat, flip=0.0, seed=1, src=source):
    d = os.path.join(work, f"run{next(counter)}")
    os.makedirs(os.path.join(d, "down"))
    os.symlink(src, os.path.join(d, "file.bin"))
    recv, send, mode = commands(tool, baud, d)
    nbytes = os.path.getsize(src)
    # Far beyond any finished run: a stuck transfer still ends.
    limit = 60 + (8 * nbytes * 10 / baud if baud else 60)
    argv = [cable, "--baud", str(baud), "--latency", str(lat), "--seed", str(seed),
            "--timeout", str(int(limit))] + mode
    if flip:
        argv += ["--flip", str(flip)]
    argv += ["-a", recv, "-b", send]
    p = subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    line = [l for l in p.stderr.splitlines() if l.startswith("cable: ")]
    rep = dict(kv.split("=", 1) for kv in line[-1][7:].split()) if line else {}
    got = os.path.join(d, "down", "file.bin")
    arrived = os.path.exists(got)
    intact = arrived and subprocess.run(["cmp", "-s", src, got]).returncode == 0
    ok = p.returncode == 0 and intact
    elapsed = float(rep.get("elapsed", "nan"))
    r = dict(tool=tool, baud=baud, lat=lat, flip=flip, seed=seed, ok=ok, intact=intact,
             damaged=arrived and not intact and p.returncode == 0, elapsed=elapsed,
             bps=nbytes / elapsed if ok else 0.0, status=p.returncode,
             recv_cpu=float(rep.get("a_cpu", "nan")), send_cpu=float(rep.get("b_cpu", "nan")),
             recv_rss=int(rep.get("a_maxrss", "0")), send_rss=int(rep.get("b_maxrss", "0")),
             flipped=int(rep.get("a2b_flipped", "0")) + int(rep.get("b2a_flipped", "0")))
    if not quiet:
        print(f"  {tool:9} {baud:6} baud {lat:4g} ms flip {flip:g} seed {seed}: {elapsed:7.1f} s"
              f" {'ok' if ok else 'FAILED (cable status %d, file %s)' % (p.returncode, 'damaged' if arrived else 'missing')}",
              file=sys.stderr, flush=True)
    return r

def run_all(plan, at_once):
    with concurrent.futures.ThreadPoolExecutor(max_workers=at_once) as ex:
        return list(ex.map(lambda s: run(*s), plan))

def median_run(rs):
    ok = sorted((r for r in rs if r["ok"]), key=lambda r: r["bps"])
    return ok[len(ok) // 2] if len(ok) == len(rs) else next(r for r in rs if not r["ok"])

def mb(kib):
    return f"{kib / 1024:.1f}"

misses = []
print(f"file: {size} bytes of random data; ferry's ceiling is {CEILING:.3f} x baud/10 payload bytes/s\n")

# ---- The clean line -----------------------------------------------------------
if tools and bauds and lats:
    plan = [(t, b, l) for b in bauds for l in lats for t in tools for _ in range(repeat)]
    allr = run_all(plan, 1)
    res = {k: median_run([r for r in allr if (r["tool"], r["baud"], r["lat"]) == k])
           for k in {(r["tool"], r["baud"], r["lat"]) for r in allr}}
    others = "".join(f" {'/' + t:>9}" for t in tools)
    print("Clean line" + (f", median of {repeat} runs" if repeat > 1 else ""))
    print("  bytes/s: payload; /ceiling: of 0.828 x baud/10; /TOOL: this row's bytes/s over TOOL's;")
    print("  cpu: user+sys seconds of each end and its share of one core; rss: peak resident set")
    print(f"{'baud':>6} {'lat':>3} {'tool':9} {'bytes/s':>7} {'/ceiling':>8}{others}"
          f" {'cpu recv':>13} {'cpu send':>13} {'rss recv':>8} {'rss send':>8}")
    for b in bauds:
        ceiling = CEILING * b / 10
        for l in lats:
            for t in tools:
                r = res[(t, b, l)]
                if not r["ok"]:
                    print(f"{b:6} {l:3g} {t:9} FAILED (cable status {r['status']})")
                    misses.append(f"{t} at {b} baud, {l:g} ms: the transfer failed")
                    continue
                ratios = ""
                for o in tools:
                    ro = res[(o, b, l)]
                    ratios += f" {r['bps'] / ro['bps']:9.3f}" if ro["ok"] else f" {'-':>9}"
                cr = 100 * r["recv_cpu"] / r["elapsed"]
                cs = 100 * r["send_cpu"] / r["elapsed"]
                print(f"{b:6} {l:3g} {t:9} {r['bps']:7.0f} {r['bps'] / ceiling:8.3f}{ratios}"
                      f" {r['recv_cpu']:6.2f}s {cr:4.1f}% {r['send_cpu']:6.2f}s {cs:4.1f}%"
                      f" {mb(r['recv_rss']):>5}MiB {mb(r['send_rss']):>5}MiB")
                if t.startswith("ferry"):
                    if r["bps"] < 0.98 * ceiling:
                        misses.append(f"{t} at {b} baud, {l:g} ms: {r['bps'] / ceiling:.3f} of the ceiling (target 0.98)")
                    if b >= 115200 and max(cr, cs) >= 5:
                        misses.append(f"{t} at {b} baud, {l:g} ms: CPU {max(cr, cs):.2f}% of a core (target below 5%)")
                    if max(r["recv_rss"], r["send_rss"]) >= 8 * 1024:
                        misses.append(f"{t} at {b} baud: peak RSS {mb(max(r['recv_rss'], r['send_rss']))} MiB (target below 8)")
    print()

# ---- The noisy line -------------------------------------------------------------
if flips:
    baud = 9600
    plan = [(t, baud, 0.0, f, s) for f in flips for t in ("ferry", "zmodem") for s in range(1, runs + 1)]
    allr = run_all(plan, jobs)
    print(f"Noisy line, {baud} baud: one bit flipped per 1/FLIP characters, both directions; {runs} seeds each")
    print(f"{'flip':>6} {'tool':7} {'runs':>4} {'intact':>6} {'damaged':>7} {'failed':>6}"
          f" {'bytes/s':>8} {'/line':>6} {'/ceiling':>8} {'/zmodem':>8}  per seed bytes/s")
    mean = {}
    for f in flips:
        for t in ("ferry", "zmodem"):
            rs = [r for r in allr if r["flip"] == f and r["tool"] == t]
            # A failed run counts as nothing moved in the time the ok ones took.
            mean[(t, f)] = sum(r["bps"] for r in rs) / len(rs)
        for t in ("ferry", "zmodem"):
            rs = [r for r in allr if r["flip"] == f and r["tool"] == t]
            m = mean[(t, f)]
            vz = m / mean[("zmodem", f)] if mean[("zmodem", f)] else float("inf")
            intact = sum(r["intact"] for r in rs)
            damaged = sum(r["damaged"] for r in rs)
            failed = sum(not r["ok"] and not r["damaged"] for r in rs)
            seeds = " ".join(f"{r['bps']:.0f}" for r in rs)
            print(f"{f:6g} {t:7} {len(rs):4} {intact:6} {damaged:7} {failed:6}"
                  f" {m:8.0f} {m / (baud / 10):6.3f} {m / (CEILING * baud / 10):8.3f} {vz:8.2f}  {seeds}")
            if t == "ferry":
                need = 1.0 if f <= 1e-4 else 2.0
                if damaged or failed:
                    misses.append(f"ferry at flip {f:g}: {damaged} damaged, {failed} failed of {len(rs)}")
                if vz < need:
                    misses.append(f"ferry at flip {f:g}: {vz:.2f} x ZMODEM (target {need:g})")
    print()

# ---- Memory: the file is streamed, never held --------------------------------
if memory:
    big = os.path.join(work, "big.bin")
    make_file(big, size * 20)
    small_r = run("ferry", 0, 0.0)
    big_r = run("ferry", 0, 0.0, src=big)
    print("Memory, ferry unpaced (peak resident set of each end)")
    for what, r in ((f"{size} bytes", small_r), (f"{size * 20} bytes", big_r)):
        print(f"  {what:>12}: recv {mb(r['recv_rss'])} MiB, send {mb(r['send_rss'])} MiB,"
              f" {r['elapsed']:.1f} s, {'intact' if r['ok'] else 'FAILED'}")
        if not r["ok"] or max(r["recv_rss"], r["send_rss"]) >= 8 * 1024:
            misses.append(f"memory with {what}: {mb(max(r['recv_rss'], r['send_rss']))} MiB or failed")
    print()

print("Targets: all met" if not misses else "Targets missed:\n  " + "\n  ".join(misses))
sys.exit(1 if misses else 0)
EOF

if [ $recovery = 1 ]; then
  echo
  echo "Fast recovery (tools/bench-recovery.sh 3 0.003 38400 20000)"
  "$top/tools/bench-recovery.sh" 3 0.003 38400 20000
fi
exit $status

#!/usr/bin/env bash
# Throughput of ferry beside ZMODEM (lrzsz) and C-Kermit, all on the same
# simulated null-modem cable (tools/cable), with the same file.
#
#   bench/throughput.sh [options]
#
#   -t TOOLS    tools on the clean line, comma-separated (default fast,original,zmodem):
#               fast      ferry to ferry (the fast mode)
#               original  ferry to ferry in the original protocol (option p)
#               plain     ferry receiving from the test peer (tools/ferry-plain)
#               zmodem    sz/rz from lrzsz; kermit: C-Kermit
#   -b BAUDS    line speeds (default 9600,38400,115200,230400,460800,921600)
#   -l MS       one-way latencies in ms (default 0,2,10)
#   -f FLIPS    bit-flip rates for the noisy runs (default 1e-4,1e-3,3e-3; "none" skips them)
#   -B BAUDS    line speeds of the noisy runs (default 9600,38400)
#   -N TOOLS    tools of the noisy runs (default fast,original,zmodem)
#   -r RUNS     seeds per noisy setting (default 3)
#   -n TIMES    runs of each clean setting, the median is shown (default 1)
#   -k KB       file size in KiB (default 200)
#   -d KIND     the file: random (default), text (English-like words) or program
#               (this machine's own programs, cut to size)
#   -j JOBS     runs at once (default 1: a busy machine shows in the figures)
#   -L          a CPU load beside each clean run: a busy loop on every core but one
#   -M          also the memory check: the fast mode unpaced with the file and
#               with one twenty times larger
#   -q          no progress lines while running
#
# Efficiency is payload bytes/s over baud/10 (the line's character rate).
# For the original protocol the bound is what four lines of 128 characters
# in flight allow: 0.828 x min(1, 512 / (136 + 2 x latency x baud/10)).
#
# Installs lrzsz and ckermit from Debian when missing. Builds ferry,
# ferry-plain and the cable without sanitizers in build/bench.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)

tools=fast,original,zmodem
bauds=9600,38400,115200,230400,460800,921600
latencies=0,2,10
flips=1e-4,1e-3,3e-3
noisy_bauds=9600,38400
noisy_tools=fast,original,zmodem
runs=3
repeat=1
kb=200
kind=random
jobs=1
load=0
memory=0
quiet=0
while getopts "t:b:l:f:B:N:r:n:k:d:j:LMqh" opt; do
  case $opt in
    t) tools=$OPTARG ;;
    b) bauds=$OPTARG ;;
    l) latencies=$OPTARG ;;
    f) flips=$OPTARG ;;
    B) noisy_bauds=$OPTARG ;;
    N) noisy_tools=$OPTARG ;;
    r) runs=$OPTARG ;;
    n) repeat=$OPTARG ;;
    k) kb=$OPTARG ;;
    d) kind=$OPTARG ;;
    j) jobs=$OPTARG ;;
    L) load=1 ;;
    M) memory=1 ;;
    q) quiet=1 ;;
    *) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 2 ;;
  esac
done

# The peers, from Debian, only when missing.
need=()
if [[ ",$tools,$noisy_tools," == *,zmodem,* ]] && ! { command -v sz && command -v rz; } >/dev/null; then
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
cmake --build "$build" --target ferry ferry-plain cable -j "$(n=$(nproc 2>/dev/null || echo 2); echo $((n < 12 ? n : 12)))" >/dev/null

work=$(mktemp -d "${TMPDIR:-/tmp}/ferry-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

python3 - "$build" "$work" "$tools" "$bauds" "$latencies" "$flips" "$noisy_bauds" "$noisy_tools" "$runs" \
  "$repeat" "$kb" "$kind" "$jobs" "$load" "$memory" "$quiet" <<'EOF'
import concurrent.futures, itertools, multiprocessing, os, random, shlex, signal, subprocess, sys

(build, work, tools, bauds, lats, flips, nbauds, ntools, runs, repeat, kb, kind, jobs, load, memory,
 quiet) = sys.argv[1:]
split = lambda s: [x for x in s.split(",") if x]
tools, ntools = split(tools), split(ntools)
bauds, nbauds = [int(b) for b in split(bauds)], [int(b) for b in split(nbauds)]
lats = [float(l) for l in split(lats)]
flips = [] if flips == "none" else [float(f) for f in split(flips)]
runs, repeat, size, jobs = int(runs), int(repeat), int(kb) * 1024, int(jobs)
load, memory, quiet = load == "1", memory == "1", quiet == "1"
ferry = os.path.join(build, "ferry")
plain = os.path.join(build, "tools", "ferry-plain")
cable = os.path.join(build, "tools", "cable")

def make_file(path, n, kind):
    rng = random.Random(1984)
    with open(path, "wb") as f:
        if kind == "random":
            left = n
            while left:
                k = min(left, 1 << 20)
                f.write(rng.randbytes(k))
                left -= k
        elif kind == "text":
            words = ("the of and to in is that it was for on are as with his they at be this from have or by "
                     "one had not but what all were when we there can an your which their said if do will each "
                     "about how up out them then she many some so these would other into has more her two like "
                     "him see time could no make than first been its who now people my made over did down only "
                     "way find use may water long little very after words called just where most know").split()
            out, line = [], []
            while sum(map(len, out)) < n:
                line.append(rng.choice(words))
                if rng.random() < 0.1:
                    out.append((" ".join(line) + ".\n").capitalize())
                    line = []
            f.write("".join(out).encode()[:n])
        else:  # program: the machine's own binaries
            data = b""
            for p in ("/usr/bin/bash", "/usr/bin/python3", "/usr/bin/perl", "/usr/bin/gdb"):
                if os.path.exists(p) and len(data) < n:
                    data += open(os.path.realpath(p), "rb").read()
            f.write(data[:n])

source = os.path.join(work, "file.bin")
make_file(source, size, kind)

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
    if tool in ("fast", "original", "plain"):
        letters = "p" if tool == "original" else ""
        sender = plain if tool == "plain" else ferry
        recv = f"cd {q(d)}/down && exec {q(ferry)} r{letters} </dev/null >{q(d)}/recv.log"
        send = f"cd {q(d)} && exec {q(sender)} s{letters} file.bin </dev/null >{q(d)}/send.log"
        return recv, send, []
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
    limit = 60 + (12 * nbytes * 10 / baud if baud else 60) + (600 if flip else 0)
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
             recv_rss=int(rep.get("a_maxrss", "0")), send_rss=int(rep.get("b_maxrss", "0")))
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

def bound(baud, lat):
    return 0.828 * min(1.0, 512 / (136 + 2 * lat / 1000 * baud / 10))

def mb(kib):
    return f"{kib / 1024:.1f}"

# A busy loop on every core but one, for the figures under load.
busy = []
if load:
    for _ in range(max(1, (os.cpu_count() or 2) - 1)):
        busy.append(subprocess.Popen(["sh", "-c", "while :; do :; done"]))

print(f"file: {size} bytes ({kind}); efficiency is payload bytes/s over baud/10"
      + ("; a busy loop on every core but one" if load else "") + "\n")
try:
    if tools and bauds and lats:
        plan = [(t, b, l) for b in bauds for l in lats for t in tools for _ in range(repeat)]
        allr = run_all(plan, jobs)
        res = {k: median_run([r for r in allr if (r["tool"], r["baud"], r["lat"]) == k])
               for k in {(r["tool"], r["baud"], r["lat"]) for r in allr}}
        print("Clean line" + (f", median of {repeat} runs" if repeat > 1 else ""))
        print("  /bound: the original protocol's bound; cpu: user+sys of each end as a share of one core")
        print(f"{'baud':>6} {'lat':>3} {'tool':9} {'bytes/s':>8} {'eff':>6} {'/bound':>7} {'/zmodem':>8}"
              f" {'cpu recv':>8} {'cpu send':>8} {'rss recv':>8} {'rss send':>8}")
        for b in bauds:
            for l in lats:
                for t in tools:
                    r = res[(t, b, l)]
                    if not r["ok"]:
                        print(f"{b:6} {l:3g} {t:9} FAILED (cable status {r['status']})")
                        continue
                    eff = r["bps"] / (b / 10)
                    z = res.get(("zmodem", b, l))
                    vz = f"{r['bps'] / z['bps']:8.3f}" if z and z["ok"] else f"{'-':>8}"
                    vb = f"{eff / bound(b, l):7.3f}" if t in ("original", "plain") else f"{'-':>7}"
                    cr = 100 * r["recv_cpu"] / r["elapsed"]
                    cs = 100 * r["send_cpu"] / r["elapsed"]
                    print(f"{b:6} {l:3g} {t:9} {r['bps']:8.0f} {eff:6.3f} {vb} {vz}"
                          f" {cr:7.1f}% {cs:7.1f}% {mb(r['recv_rss']):>5}MiB {mb(r['send_rss']):>5}MiB")
        print()
finally:
    for p in busy:
        p.kill()

if flips:
    plan = [(t, b, 0.0, f, s) for b in nbauds for f in flips for t in ntools for s in range(1, runs + 1)]
    allr = run_all(plan, jobs)
    print(f"Noisy line: one bit flipped per 1/FLIP characters, both directions; {runs} seeds each")
    print(f"{'baud':>6} {'flip':>6} {'tool':9} {'done':>4} {'damaged':>7} {'eff':>6} {'/zmodem':>8}  per seed efficiency")
    for b in nbauds:
        for f in flips:
            mean = {}
            for t in ntools:
                rs = [r for r in allr if r["flip"] == f and r["tool"] == t and r["baud"] == b]
                # A failed run counts as nothing moved in the time the ok ones took.
                mean[t] = sum(r["bps"] for r in rs) / len(rs) / (b / 10)
            for t in ntools:
                rs = [r for r in allr if r["flip"] == f and r["tool"] == t and r["baud"] == b]
                vz = f"{mean[t] / mean['zmodem']:8.2f}" if mean.get("zmodem") else f"{'-':>8}"
                seeds = " ".join(f"{r['bps'] / (b / 10):.3f}" for r in rs)
                print(f"{b:6} {f:6g} {t:9} {sum(r['ok'] for r in rs):4} {sum(r['damaged'] for r in rs):7}"
                      f" {mean[t]:6.3f} {vz}  {seeds}")
    print()

if memory:
    big = os.path.join(work, "big.bin")
    make_file(big, size * 20, "random")
    print("Memory, the fast mode unpaced (peak resident set of each end)")
    for what, src in ((f"{size} bytes", source), (f"{size * 20} bytes", big)):
        r = run("fast", 0, 0.0, src=src)
        print(f"  {what:>12}: recv {mb(r['recv_rss'])} MiB, send {mb(r['send_rss'])} MiB,"
              f" {r['elapsed']:.1f} s, {'intact' if r['ok'] else 'FAILED'}")
    print()
EOF

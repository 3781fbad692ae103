#!/usr/bin/env bash
# The fast mode's file features over the simulated cable (tools/cable):
#
#   bench/files.sh [-q]
#
#   resume       a 2 MiB random file at 115200 baud: the whole transfer, and
#                the same file broken at about 60% (the sender killed) and
#                sent again; the second run's time over the whole one's
#   compression  200 KiB of English text (this machine's licence texts), of
#                an x86 program (its own programs) and of random bytes at
#                38400 baud, with compression and with option z: payload
#                bytes/s over baud/10
#   CPU          text, program and random files of 2 MiB at 921600 baud: each
#                end's CPU time as a share of one core over the run, with the
#                file features and without them (options z and w: the fast
#                mode as it was), so that what compression costs shows
#
# Builds ferry and the cable without sanitizers in build/bench, as
# bench/throughput.sh does. Runs a few transfers at once: light ones.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
quiet=0
[ "${1:-}" = -q ] && quiet=1

build=$top/build/bench
generator=()
command -v ninja >/dev/null 2>&1 && [ ! -f "$build/Makefile" ] && generator=(-G Ninja)
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=Release -DFERRY_TESTS=OFF "${generator[@]}" >/dev/null
cmake --build "$build" --target ferry cable -j 8 >/dev/null

work=$(mktemp -d "${TMPDIR:-/tmp}/ferry-files-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

python3 - "$build" "$work" "$quiet" <<'PY'
import concurrent.futures, glob, os, random, shlex, shutil, subprocess, sys

build, work, quiet = sys.argv[1], sys.argv[2], sys.argv[3] == "1"
ferry = os.path.join(build, "ferry")
cable = os.path.join(build, "tools", "cable")
KB = 1024

def text_file(path, n):
    data = b""
    for p in sorted(glob.glob("/usr/share/common-licenses/*")):
        real = os.path.realpath(p)
        if os.path.isfile(real) and len(data) < n:
            data += open(real, "rb").read()
    for p in sorted(glob.glob("/usr/share/doc/*/copyright")):
        if len(data) >= n:
            break
        data += open(p, "rb").read()
    open(path, "wb").write(data[:n])

def program_file(path, n):
    data = b""
    for p in ("/usr/bin/bash", "/usr/bin/python3", "/usr/bin/perl", "/usr/bin/gdb", "/usr/bin/cmake"):
        if os.path.exists(p) and len(data) < n:
            data += open(os.path.realpath(p), "rb").read()
    open(path, "wb").write(data[:n])

def random_file(path, n):
    open(path, "wb").write(random.Random(1984).randbytes(n))

files = {}
for kind, make, n in (("text", text_file, 200 * KB), ("program", program_file, 200 * KB),
                      ("random", random_file, 200 * KB), ("big", random_file, 2048 * KB),
                      ("text2", text_file, 2048 * KB), ("program2", program_file, 2048 * KB)):
    files[kind] = os.path.join(work, kind + ".bin")
    make(files[kind], n)

def run(name, src, baud, letters="", down=None, kill=None):
    """One transfer; down is a receiving directory to reuse (a resume)."""
    d = os.path.join(work, name)
    os.makedirs(d, exist_ok=True)
    down = down or os.path.join(d, "down")
    os.makedirs(down, exist_ok=True)
    target = os.path.join(d, "file.bin")
    if not os.path.exists(target):
        shutil.copy2(src, target)
    q = shlex.quote
    argv = [cable, "--baud", str(baud), "--timeout", "900", "--hangup"]
    if kill:
        argv += ["--kill-b", str(kill)]
    argv += ["-a", f"cd {q(down)} && exec {q(ferry)} r{letters} </dev/null >{q(d)}/recv.log",
             "-b", f"cd {q(d)} && exec {q(ferry)} s{letters} file.bin </dev/null >{q(d)}/send.log"]
    p = subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    line = [l for l in p.stderr.splitlines() if l.startswith("cable: ")][-1]
    rep = dict(kv.split("=", 1) for kv in line[7:].split())
    got = os.path.join(down, "file.bin")
    intact = os.path.exists(got) and open(got, "rb").read() == open(src, "rb").read()
    elapsed = float(rep["elapsed"])
    r = dict(name=name, baud=baud, elapsed=elapsed, intact=intact, status=p.returncode,
             bps=os.path.getsize(src) / elapsed, chars=int(rep["b2a_passed"]),
             recv_cpu=float(rep["a_cpu"]) / elapsed, send_cpu=float(rep["b_cpu"]) / elapsed, down=down)
    if not quiet:
        print(f"  {name:22} {elapsed:7.1f} s  status {p.returncode}  intact {intact}", flush=True)
    return r

def resume_pair():
    # Broken at about 60% of the characters the whole file takes (1.02 per byte).
    size = os.path.getsize(files["big"])
    broken = run("resume-broken", files["big"], 115200, kill=int(size * 1.02 * 0.6))
    part = os.path.join(broken["down"], "file.bin.part")
    held = os.path.getsize(part) if os.path.exists(part) else 0
    again = run("resume-again", files["big"], 115200, down=broken["down"])
    return held, again

with concurrent.futures.ThreadPoolExecutor(max_workers=8) as pool:
    whole = pool.submit(run, "resume-whole", files["big"], 115200)
    resumed = pool.submit(resume_pair)
    comp = {(k, z): pool.submit(run, f"38400-{k}{'-z' if z else ''}", files[k], 38400, "z" if z else "")
            for k in ("text", "program", "random") for z in (0, 1)}
    whole, (held, again) = whole.result(), resumed.result()
    comp = {k: f.result() for k, f in comp.items()}
cpu = {(k, l): run(f"921600-{k}-{l or 'on'}", files[k], 921600, l)
       for k in ("text2", "program2", "big") for l in ("", "zw")}

size = os.path.getsize(files["big"])
print("\nResume, 2 MiB random at 115200 baud, broken at about 60%:")
print(f"  whole transfer {whole['elapsed']:.1f} s (intact {whole['intact']}); the receiver kept "
      f"{held} bytes ({100 * held / size:.0f}%); sent again {again['elapsed']:.1f} s (intact {again['intact']}),"
      f" {100 * again['elapsed'] / whole['elapsed']:.0f}% of the whole (target at most 45%)")
print("\nCompression at 38400 baud (baud/10 = 3840 bytes/s), 200 KiB each:")
print("| file | compression | line chars | bytes/s | / (baud/10) | intact |")
print("|---|---|---|---|---|---|")
for (k, z), r in comp.items():
    print(f"| {k} | {'off (z)' if z else 'on'} | {r['chars']} | {r['bps']:.0f} | {r['bps'] / 3840:.2f} | {r['intact']} |")
for k in ("text", "program", "random"):
    print(f"  {k}: with compression {comp[(k, 0)]['bps'] / comp[(k, 1)]['bps']:.3f} x without")
print("\nCPU at 921600 baud, 2 MiB each:")
print("| file | features | seconds | bytes/s | CPU receiver | CPU sender | intact |")
print("|---|---|---|---|---|---|---|")
names = {"text2": "text", "program2": "program", "big": "random"}
for (k, l), r in cpu.items():
    print(f"| {names[k]} | {'off (zw)' if l else 'on'} | {r['elapsed']:.1f} | {r['bps']:.0f} |"
          f" {100 * r['recv_cpu']:.1f}% | {100 * r['send_cpu']:.1f}% | {r['intact']} |")
PY

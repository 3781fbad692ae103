#!/usr/bin/env python3
"""Fault soak: many seeded transfers of a mixed file set between two ferry
processes joined by the simulated cable, over a grid of line faults.

Every run must end one of two ways: all files byte-identical and both ends 0,
or an abort with its message and exit status at each end. No file that the
receiver reports as done ("Transfer succeeded") may differ from its original,
and no run may outlast its time bound (a hang). Prints one row per fault
level and exits 1 when any run broke one of these rules.

  tools/soak.py [--grid full|short] [--build DIR | --ferry F --plain P --cable C]
                [--jobs N] [--runs-scale X] [--only NAME,...] [--out FILE]
                [--keep DIR] [--list]

Without --build or --ferry/--cable it builds a release tree in build/soak-release.
"""
import argparse
import concurrent.futures
import os
import random
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import zlib

# ---- The protocol's timing, for the bound ---------------------------------
LINE_WAIT = 10      # seconds of silence per line wait
TRIES = 10          # failed tries per wait before a side gives up
GIVE_UP = LINE_WAIT * TRIES
HOLD_LIMIT = 10     # a silent XOFF hold ends after one line wait
CHUNK = 106         # payload bytes of a full seven-bit data block
LINE_CHARS = 128    # its line, CR included

# ---- Fault levels ----------------------------------------------------------
# name, cable options, runs (full grid), runs (short grid), baud, and which
# program sends: ferry (the fast mode), ferry in the original protocol
# ("original": option p at both ends), the test peer (ferry-plain: every
# mend off, as the original program is) with ferry receiving ("plain"), or
# ferry sending to the test peer ("to plain": the original protocol, since the
# peer never offers the fast mode).
# Options given without a direction apply to both directions.
LEVELS = [
    ("clean",            [],                                         40, 1, 115200),
    ("flip 1e-5",        ["--flip", "1e-5"],                         120, 0, 115200),
    ("flip 1e-4",        ["--flip", "1e-4"],                         120, 2, 115200),
    ("flip 1e-3",        ["--flip", "1e-3"],                         160, 3, 115200),
    ("flip 3e-3",        ["--flip", "3e-3"],                         60, 0, 115200),
    ("drop 1e-4",        ["--drop", "1e-4"],                         80, 1, 115200),
    ("drop 1e-3",        ["--drop", "1e-3"],                         120, 2, 115200),
    ("drop-line 1e-2",   ["--drop-line", "1e-2"],                    80, 2, 115200),
    ("drop-line 5e-2",   ["--drop-line", "5e-2"],                    100, 0, 115200),
    ("dup-line 1e-2",    ["--dup-line", "1e-2"],                     80, 1, 115200),
    ("dup-line 5e-2",    ["--dup-line", "5e-2"],                     100, 4, 115200),
    ("latency 40+80ms",  ["--latency", "40", "--jitter", "80"],      40, 1, 38400),
    ("mixed",            ["--flip", "3e-4", "--drop-line", "1e-2", "--dup-line", "1e-2",
                          "--latency", "5", "--jitter", "20"],       80, 2, 115200),
    # These wait out the protocol's ten tries, so the short grid leaves them out.
    ("stall",            "stall",                                    40, 0, 115200),
    ("kill, hang-up",    "kill-hangup",                              60, 3, 115200),
    ("kill, silent",     "kill-silent",                              20, 0, 115200),
    # Two ferrys in the original protocol (option p at both ends): what a
    # PC-98 gets, with the mends of both sides. The levels above go in the
    # fast mode that two ferrys agree on.
    ("original flip 1e-3",     ["--flip", "1e-3"],                  80, 2, 115200, "original"),
    ("original drop-line 1e-2", ["--drop-line", "1e-2"],            60, 1, 115200, "original"),
    ("original dup-line 5e-2", ["--dup-line", "5e-2"],              60, 1, 115200, "original"),
    ("original mixed",         ["--flip", "3e-4", "--drop-line", "1e-2", "--dup-line", "1e-2",
                                "--latency", "5", "--jitter", "20"], 60, 1, 115200, "original"),
    ("original kill, hang-up", "kill-hangup",                       30, 1, 115200, "original"),
    # The original program as the sender: the receiver's mends must carry it.
    ("peer sends flip 1e-3", ["--flip", "1e-3"],                    40, 1, 38400, "plain"),
    ("peer sends flip 3e-3", ["--flip", "3e-3"],                    40, 0, 38400, "plain"),
    ("peer sends drop 1e-3", ["--drop", "1e-3"],                    40, 0, 38400, "plain"),
    ("peer sends drop 3e-3", ["--drop", "3e-3"],                    40, 0, 38400, "plain"),
    # The original program as the receiver: what the sender does beyond the
    # original rules must never reach it as part of a later exchange.
    ("peer receives flip 3e-3", ["--flip", "3e-3"],                 40, 0, 38400, "to plain"),
    ("peer receives drop 3e-3", ["--drop", "3e-3"],                 40, 0, 38400, "to plain"),
]

STATUS_TEXT = {
    0: "End of Transfer",
    252: "Transfer terminated",
    254: "User abort",
    255: "Too many errors",
}
MESSAGES = [
    ("End of Transfer", re.compile(rb"End of Transfer \(Total")),
    ("Transfer terminated", re.compile(rb"\r\nTransfer terminated\a\a\r\n")),
    ("User abort", re.compile(rb"\r\nUser abort\a\a\r\n")),
    ("Too many errors", re.compile(rb"\r\nToo many errors\a\a\r\n")),
]
FILE_LINE = re.compile(rb'\r"([^"\r\n]*)" \((text|binary):(-?\d+)bytes\)')
SUCCEEDED = re.compile(rb"\r\.\.Transfer succeeded \(")
LINE_LOST = re.compile(rb"\r\nLine lost: ")
COPY_NAME = re.compile(r"\.\d+$")  # the free name the receiver takes beside a file that exists


NOT_CTRL_Z = [b for b in range(256) if b != 0x1a]


def make_files(directory):
    """The mixed set: binary, text (CR LF, LF, a lone CR, a Ctrl-Z), empty,
    exactly one block, multi-block, and more than 256 blocks."""
    rng = random.Random(7)
    files = {
        "empty.dat": b"",
        "one.bin": bytes(rng.randrange(256) for _ in range(CHUNK)),
        "photo.bin": bytes(rng.randrange(256) for _ in range(5000)),
        "notes.txt": b"".join(b"line %d of the notes\r\n" % i for i in range(120))
        + b"a lone CR\rhere\nunix end\n",
        "dos.txt": b"".join(b"record %04d;" % i + b"x" * (i % 50) + b"\r\n" for i in range(60))
        + b"\x1aafter the end of the text",
        # 300 full blocks and a short one: block numbers wrap past 256. No
        # Ctrl-Z, so that it goes whole in text mode too.
        "long.dat": bytes(rng.choice(NOT_CTRL_Z) for _ in range(300 * CHUNK + 40)),
    }
    for name, data in files.items():
        with open(os.path.join(directory, name), "wb") as f:
            f.write(data)
    return files


def as_text(data):
    """What the sender's text mode puts on the line: CR LF becomes LF, a lone
    CR stays, a Ctrl-Z byte ends the data."""
    cut = data.find(b"\x1a")
    if cut >= 0:
        data = data[:cut]
    return data.replace(b"\r\n", b"\n")


def run_plan(run_index, level, total_chars):
    """The cable options, ferry options and time bound of one run."""
    name, opts, _, _, baud = level[:5]
    # From the level's name, so that adding a level moves no other level's faults.
    seed = 1000 * (zlib.crc32(name.encode()) % 100000) + run_index
    rng = random.Random(seed)
    cable = ["--baud", str(baud), "--seed", str(seed)]
    extra_wait = 0
    if opts == "stall":
        direction = "a2b" if run_index % 2 == 0 else "b2a"
        cable += ["--%s-stall" % direction, str(rng.randrange(0, total_chars // (8 if direction == "b2a" else 1)))]
        extra_wait = HOLD_LIMIT
    elif opts in ("kill-hangup", "kill-silent"):
        end = "a" if run_index % 2 == 0 else "b"
        cable += ["--kill-" + end, str(rng.randrange(50, total_chars))]
        if opts == "kill-hangup":
            cable.append("--hangup")
    else:
        cable += list(opts)
    # A quarter of the runs send as text; half show the bar.
    text = run_index % 4 == 3
    graph_s = "g" if run_index % 2 == 1 else ""
    graph_r = "g" if run_index % 4 in (1, 2) else ""
    sender = "s" + ("t" if text else "") + graph_s
    receiver = "r" + graph_r
    # The bound: three times the line time of the data (faults add resends),
    # plus each side giving up once in full (ten silent waits of ten seconds),
    # plus the silent hold, plus start-up.
    line_time = total_chars * 10.0 / baud
    if level_sender(level) == "to plain":
        # The test peer as the receiver asks only for the block it awaits: any
        # other block lost waits out its line wait, unless the sender's quiet
        # line resend comes first. Allow one for every ten lines.
        extra_wait += LINE_WAIT * total_chars // LINE_CHARS // 10
    bound = 3 * line_time + 2 * GIVE_UP + extra_wait + 15
    return seed, cable, sender, receiver, text, bound


def level_sender(level):
    return level[5] if len(level) > 5 else "ferry"


def last_message(out):
    best, where = None, -1
    for label, rx in MESSAGES:
        for m in rx.finditer(out):
            if m.start() > where:
                best, where = label, m.start()
    return best


def files_reported_done(out):
    """Names of files whose result line said "Transfer succeeded"."""
    done = []
    events = [(m.start(), "file", m.group(1)) for m in FILE_LINE.finditer(out)]
    events += [(m.start(), "done", None) for m in SUCCEEDED.finditer(out)]
    current = None
    for _, kind, value in sorted(events):
        if kind == "file":
            current = value.decode("latin-1")
        elif current is not None:
            done.append(current)
            current = None
    return done


def parse_report(err):
    report = {}
    for line in err.decode("latin-1").splitlines():
        if line.startswith("cable: ") and "=" in line:
            for item in line[len("cable: "):].split():
                key, _, value = item.partition("=")
                report[key] = value
    return report


def one_run(args, files, run_index, level, total_chars, total_bytes):
    seed, cable_opts, s_opt, r_opt, text, bound = run_plan(run_index, level, total_chars)
    if level_sender(level) == "original":  # two ferrys kept to the original protocol
        s_opt, r_opt = s_opt + "p", r_opt + "p"
    work = tempfile.mkdtemp(prefix="run%d-" % seed, dir=args.work)
    down = os.path.join(work, "down")
    os.mkdir(down)
    names = sorted(files)
    sender = args.plain if level_sender(level) == "plain" else args.ferry
    receiver = args.plain if level_sender(level) == "to plain" else args.ferry
    s_cmd = "cd %s && exec %s %s %s </dev/null >%s/s.out" % (
        args.files, sender, s_opt, " ".join(names), work)
    r_cmd = "DOWNDIR=%s exec %s %s </dev/null >%s/r.out" % (down, receiver, r_opt, work)
    cmd = [args.cable] + cable_opts + ["--timeout", "%.0f" % bound, "-a", s_cmd, "-b", r_cmd]
    started = time.monotonic()
    try:
        proc = subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                              timeout=bound + 60, cwd=work)
        err = proc.stderr
    except subprocess.TimeoutExpired as e:
        err = (e.stderr or b"") + b"\ncable: timeout=1\n"
    wall = time.monotonic() - started
    rep = parse_report(err)
    s_out = open(os.path.join(work, "s.out"), "rb").read() if os.path.exists(os.path.join(work, "s.out")) else b""
    r_out = open(os.path.join(work, "r.out"), "rb").read() if os.path.exists(os.path.join(work, "r.out")) else b""

    res = {"level": level[0], "seed": seed, "cable": " ".join(cable_opts), "sender": s_opt, "receiver": r_opt,
           "wall": wall, "elapsed": float(rep.get("elapsed", wall)), "problems": []}
    problems = res["problems"]
    if rep.get("timeout") == "1" or "a_exit" not in rep:
        problems.append("hang: no end within %.0f s" % bound)
    s_exit = int(rep.get("a_exit", -1))
    r_exit = int(rep.get("b_exit", -1))
    res["s_exit"], res["r_exit"] = s_exit, r_exit
    res["s_msg"], res["r_msg"] = last_message(s_out), last_message(r_out)
    res["line_lost"] = (bool(LINE_LOST.search(s_out)), bool(LINE_LOST.search(r_out)))

    expected = {n: (as_text(d) if text else d) for n, d in files.items()}
    arrived = {}
    for n in names:
        path = os.path.join(down, n)
        if os.path.exists(path):
            arrived[n] = open(path, "rb").read()
    intact = [n for n in names if arrived.get(n) == expected[n]]
    # A file reported done is checked under the name it was written as; one
    # whose name is none of the originals (a copy under a new name, NAME.1)
    # is a file the sender never sent.
    res["damaged_done"] = []
    res["extra_copies"] = []
    for path in files_reported_done(r_out):
        n = os.path.basename(path)
        got = open(path, "rb").read() if os.path.isfile(path) else None
        original = COPY_NAME.sub("", n)
        if n in expected and got == expected[n]:
            continue
        if n not in expected and original in expected and got == expected[original]:
            # A second, intact copy under a new name: the receiver took the
            # header sent again for a file it already had.
            res["extra_copies"].append(n)
        else:
            res["damaged_done"].append(n)
    s_done = files_reported_done(s_out)
    # Files the sender counted as delivered that are not intact at the other end.
    res["sender_wrong"] = [n for n in s_done if arrived.get(n) != expected.get(n)]
    for n in res["damaged_done"]:
        problems.append("damaged file reported done: %s" % n)

    # Each end: killed by the fault, or a status with its own message.
    for end, code, msg, killed in (("sender", s_exit, res["s_msg"], rep.get("a_killed") == "1"),
                                   ("receiver", r_exit, res["r_msg"], rep.get("b_killed") == "1")):
        if killed:
            continue
        if code not in STATUS_TEXT:
            problems.append("%s: exit status %d" % (end, code))
        elif msg != STATUS_TEXT[code]:
            # The terminate packet during the sender's handshake ends it with 0.
            if not (end == "sender" and code == 0 and msg == "Transfer terminated"):
                problems.append("%s: status %d with last message %r" % (end, code, msg))

    complete = s_exit == 0 and r_exit == 0 and len(intact) == len(names) and \
        res["s_msg"] == "End of Transfer" and res["r_msg"] == "End of Transfer"
    if s_exit == 0 and r_exit == 0 and not complete and not problems:
        problems.append("both ends 0 but %d of %d files intact" % (len(intact), len(names)))
    res["complete"] = complete
    res["intact"] = len(intact)
    res["bytes"] = total_bytes if complete else 0
    # The protocol's own limit: the ACK of the empty header lost, after which
    # the receiver has ended with everything and the sender can only give up.
    res["lost_last_ack"] = (r_exit == 0 and s_exit == 255 and len(intact) == len(names)
                            and res["r_msg"] == "End of Transfer")
    if problems and args.keep:
        dest = os.path.join(args.keep, "run%d" % seed)
        shutil.rmtree(dest, ignore_errors=True)
        shutil.copytree(work, dest)
        with open(os.path.join(dest, "cable.err"), "wb") as f:
            f.write(err)
        with open(os.path.join(dest, "command"), "w") as f:
            f.write(" ".join("'%s'" % c if " " in c else c for c in cmd) + "\n")
    shutil.rmtree(work, ignore_errors=True)
    return res


def status_key(res):
    s = "K" if res["s_exit"] == 137 else str(res["s_exit"])
    r = "K" if res["r_exit"] == 137 else str(res["r_exit"])
    return "%s/%s" % (s, r)


def table(levels, results, line_cps):
    rows = []
    header = ("level", "runs", "done", "aborted s/r:count", "damaged", "hang", "wrong",
              "last-ack", "copies", "B/s med", "line %", "max s")
    rows.append(header)
    for level in levels:
        rs = [r for r in results if r["level"] == level[0]]
        if not rs:
            continue
        done = [r for r in rs if r["complete"]]
        aborted = {}
        for r in rs:
            if not r["complete"]:
                aborted[status_key(r)] = aborted.get(status_key(r), 0) + 1
        damaged = sum(len(r["damaged_done"]) for r in rs)
        hangs = sum(1 for r in rs if any(p.startswith("hang") for p in r["problems"]))
        wrong = sum(1 for r in rs if r["problems"] and not any(p.startswith("hang") for p in r["problems"])
                    and not r["damaged_done"])
        lost_ack = sum(1 for r in rs if r["lost_last_ack"])
        copies = sum(len(r["extra_copies"]) for r in rs)
        rates = [r["bytes"] / r["elapsed"] for r in done if r["elapsed"] > 0]
        med = statistics.median(rates) if rates else 0
        cps = line_cps[level[0]]
        rows.append((level[0], str(len(rs)), str(len(done)),
                     " ".join("%s:%d" % kv for kv in sorted(aborted.items())) or "-",
                     str(damaged), str(hangs), str(wrong), str(lost_ack), str(copies),
                     "%.0f" % med if rates else "-", "%.0f" % (100.0 * med / cps) if rates else "-",
                     "%.0f" % max(r["elapsed"] for r in rs)))
    widths = [max(len(row[i]) for row in rows) for i in range(len(header))]
    lines = []
    for k, row in enumerate(rows):
        lines.append("  ".join(c.ljust(widths[i]) if i in (0, 3) else c.rjust(widths[i]) for i, c in enumerate(row)))
        if k == 0:
            lines.append("  ".join("-" * w for w in widths))
    return "\n".join(lines)


def build_release(top):
    build = os.path.join(top, "build", "soak-release")
    subprocess.run(["cmake", "-S", top, "-B", build, "-DCMAKE_BUILD_TYPE=Release", "-DFERRY_TESTS=OFF"],
                   check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", build, "--target", "ferry", "ferry-plain", "cable",
                    "-j", str(os.cpu_count() or 2)],
                   check=True, stdout=subprocess.DEVNULL)
    return build


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--grid", choices=("full", "short"), default="full")
    ap.add_argument("--build", help="build tree with ferry and tools/cable")
    ap.add_argument("--ferry")
    ap.add_argument("--plain", help="the test peer, ferry-plain (default: beside ferry's build)")
    ap.add_argument("--cable")
    ap.add_argument("--jobs", type=int, default=0, help="runs at once (default: twice the cores)")
    ap.add_argument("--runs-scale", type=float, default=1.0, help="multiply every level's run count")
    ap.add_argument("--only", help="comma-separated level names")
    ap.add_argument("--out", help="also write the table here")
    ap.add_argument("--keep", help="copy the directories of failed runs here")
    ap.add_argument("--list", action="store_true", help="print every run's outcome")
    args = ap.parse_args()

    top = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    if not (args.ferry and args.cable):
        build = args.build or build_release(top)
        args.ferry = args.ferry or os.path.join(build, "ferry")
        args.cable = args.cable or os.path.join(build, "tools", "cable")
        args.plain = args.plain or os.path.join(build, "tools", "ferry-plain")
    args.ferry = os.path.abspath(args.ferry)
    args.cable = os.path.abspath(args.cable)
    args.plain = os.path.abspath(args.plain or os.path.join(os.path.dirname(args.cable), "ferry-plain"))
    if args.keep:
        args.keep = os.path.abspath(args.keep)
        os.makedirs(args.keep, exist_ok=True)
    # Most of a run is spent waiting on the paced line, so runs share cores well.
    jobs = args.jobs or max(8, 2 * (os.cpu_count() or 2))

    levels = LEVELS
    if args.only:
        wanted = [w.strip() for w in args.only.split(",")]
        levels = [lv for lv in LEVELS if lv[0] in wanted]
    col = 2 if args.grid == "full" else 3

    args.work = tempfile.mkdtemp(prefix="ferry-soak.")
    try:
        args.files = os.path.join(args.work, "files")
        os.mkdir(args.files)
        files = make_files(args.files)
        total_bytes = sum(len(d) for d in files.values())
        # Header and empty block per file, the final exchange, and the ACKs.
        blocks = sum(len(d) // CHUNK + 2 for d in files.values())
        total_chars = int(blocks * LINE_CHARS * 1.1)
        line_cps = {lv[0]: lv[4] / 10.0 for lv in LEVELS}

        tasks = []
        for level in levels:
            count = int(round(level[col] * args.runs_scale))
            for ri in range(count):
                tasks.append((ri, level))
        # The levels that wait out the protocol's tries go first, so that they
        # do not all come at the end.
        tasks.sort(key=lambda t: t[1][1] not in ("stall", "kill-silent"))
        print("soak: %d runs of %d files (%d bytes), %d at once, grid %s" %
              (len(tasks), len(files), total_bytes, jobs, args.grid), flush=True)
        started = time.monotonic()
        results = []
        lock = threading.Lock()
        with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
            futures = [pool.submit(one_run, args, files, ri, level, total_chars, total_bytes)
                       for ri, level in tasks]
            for fut in concurrent.futures.as_completed(futures):
                res = fut.result()
                with lock:
                    results.append(res)
                    if res["problems"]:
                        print("FAIL seed=%d level=%s %s %s cable=%s: %s" %
                              (res["seed"], res["level"], res["sender"], res["receiver"], res["cable"],
                               "; ".join(res["problems"])), flush=True)
                    elif args.list:
                        print("run seed=%d level=%s %s %.1fs s=%d(%s) r=%d(%s) intact=%d" %
                              (res["seed"], res["level"], "done" if res["complete"] else "aborted",
                               res["elapsed"], res["s_exit"], res["s_msg"], res["r_exit"], res["r_msg"],
                               res["intact"]), flush=True)
        minutes = (time.monotonic() - started) / 60

        text = table(levels, results, line_cps)
        failures = sum(1 for r in results if r["problems"])
        sender_wrong = sum(len(r["sender_wrong"]) for r in results)
        summary = ("%d runs in %.1f min, %d failed; files the sender reported done that did not arrive intact: %d"
                   % (len(results), minutes, failures, sender_wrong))
        legend = ("done: both ends 0, every file byte for byte; aborted: exit statuses sender/receiver "
                  "(K: killed by the fault);\n"
                  "damaged: files the receiver reported done that differ; hang: runs past their bound; "
                  "wrong: a status without its message, or both 0 with a file missing;\n"
                  "last-ack: the receiver ended 0 with every file and the sender 255 (the ACK of the empty "
                  "header lost);\n"
                  "copies: intact second copies (NAME.1) reported done (every ACK of a small file lost, so its "
                  "header went again);\n"
                  "B/s med: median file bytes per second of the completed runs; line %: of the line's characters "
                  "per second")
        print()
        print(text)
        print()
        print(legend)
        print(summary)
        print("soak: %d passed, %d failed" % (len(results) - failures, failures))
        if args.out:
            with open(args.out, "w") as f:
                f.write(text + "\n\n" + legend + "\n" + summary + "\n")
        return 1 if failures else 0
    finally:
        shutil.rmtree(args.work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())

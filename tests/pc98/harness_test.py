#!/usr/bin/env python3
"""The PC-9801 harness (pc98run) with its own real-mode programs: each case
runs one program, with the line as a socket on fd 3 whose far end this
script plays, and checks the screen, the exit status, what came on the line
and the files left. Usage: harness_test.py PC98RUN PROGRAM_DIR"""
import os
import socket
import subprocess
import sys
import struct
import tempfile
import time

PC98RUN, PROGRAMS = sys.argv[1], sys.argv[2]
SJIS_A = b"\x82\x61"  # a Shift-JIS character whose second byte is an 'a'
SJIS_5C = b"\x95\x5c"  # one whose second byte is a backslash

FILES_OUT = """mkdir ok
mkdir again E005
chdir ok
cwd \\SUB
create 0005
write 000D
set time ok
close ok
open 0005
size 000D
read at 7: pc98
time 20A3
date 2A43
close ok
rename ok
attributes 0020
list *.*: ./ ../ README.DOC=13
chdir .. ok
list *.*: DIR/ LONGFILE.TXT=4 LOWER.TXT=9 SUB/ \x82\x61.TXT=4 \x95\x5c.TXT=3
list *.TXT: LONGFILE.TXT=4 LOWER.TXT=9 \x82\x61.TXT=4 \x95\x5c.TXT=3
open 0005
read 9 "from host"
open 0005
read 4 "sjis"
open 0005
read 3 "hyo"
open 0005
read 4 "long"
open missing E002
open two dots E002
close bad E006
delete ok
rmdir ok
rmdir again E003
free space: given
"""

ALL_BYTES = bytes(b for b in range(256) if b != 4)

# name, program and arguments, options, sent on the line, expected:
#   out (stdout, CR LF as LF), status, line (what came back), err (in stderr),
#   files (host names afterwards), at_least (seconds the run must take)
CASES = [
    ("echo: every byte through the receive interrupt", ["echo.com"], [], ALL_BYTES + b"\x04",
     dict(out="echoed 255, TxRDY clear after 255 writes\n", status=0, line=b"R" + ALL_BYTES)),
    ("echo: the line a TCP connection the harness makes", ["echo.com"], ["TCP"], b"tcp\x04",
     dict(out="echoed 3, TxRDY clear after 3 writes\n", status=0, line=b"Rtcp")),
    ("echo: the line a TCP connection the harness takes", ["echo.com"], ["LISTEN"], b"listen\x04",
     dict(out="echoed 6, TxRDY clear after 6 writes\n", status=0, line=b"Rlisten")),
    ("echo: no EOI, no second interrupt", ["echo.com", "noeoi"], [], b"ab",
     dict(out="held: 0 interrupts while RxRDY is set\nafter the EOI: the second interrupt\n", status=0)),
    ("echo: IF clear, no interrupt", ["echo.com", "cli"], [], b"ab",
     dict(out="held: 0 interrupts while RxRDY is set\nafter STI: the first interrupt\n", status=0)),
    ("echo: a write with TxRDY clear loses the character before it", ["echo.com", "blast"], [], b"",
     dict(status=0, line=b"Ryz", err="1 characters were written to port 30h with TxRDY clear and lost")),
    ("echo: a handler left on vector 0Ch at exit", ["echo.com", "leave"], [], b"",
     dict(status=125, err="vector 0Ch still pointing into it")),
    ("echo: the 8259's mask left changed at exit", ["echo.com", "mask"], [], b"",
     dict(status=125, err="the 8259's mask at EFh, not EEh as it found it")),
    ("files: INT 21h on a host directory", ["files.com"], [], b"",
     dict(out=FILES_OUT, status=0,
          files=sorted([b"Dir", b"LONGFILE.TXT", b"longname.text", b"lower.txt", SJIS_A + b".TXT",
                        SJIS_5C + b".TXT"]))),
    ("files: an MZ .EXE with a relocation", ["files.exe", "loaded"], [], b"",
     dict(out="relocated to CS\n", status=0)),
    ("files: handle 0 reads a typed line, then its end", ["files.com", "typed"], ["--keys", "KEYS:ny\bes\r"], b"",
     dict(out="ny\b \bes\ntyped 5: 6E 65 73 0D 0A\ntyped 0:\n", status=0)),
    ("files: a function the harness lacks stops the run, with the screen and the trace",
     ["files.com", "unknown"], [], b"",
     dict(status=125, err="INT 21h function 69h (AL=00h) at 0100:", err2="--- screen")),
    ("timer: 20 ticks of 10 ms, then the keys", ["timer.com"], ["--keys", "KEYS"], b"",
     dict(out="clock 2.4576 MHz\nticks 20, counter within its period\nkey 61\nkey 62\nkey 01\nkey 71\n",
          status=0, at_least=0.19)),
    ("timer: the 8 MHz machines' clock", ["timer.com"], ["--keys", "KEYS", "--timer-clock", "1.9968"], b"",
     dict(out="clock 1.9968 MHz\nticks 20, counter within its period\nkey 61\nkey 62\nkey 01\nkey 71\n",
          status=0, at_least=0.19)),
    ("ctrl-c: the handler IRETs, the call is made again", ["ctrlc.com", "iret"], ["--ctrl-c-after", "50"], b"",
     dict(out="waiting\nhandler ran 1 time, the call made again\n", status=3)),
    ("ctrl-c: the handler RETFs with CF set, DOS ends the program", ["ctrlc.com", "retf"],
     ["--ctrl-c-after", "50"], b"", dict(out="waiting\n", status=130)),
    ("ctrl-c: no handler, DOS ends the program", ["ctrlc.com", "none"], ["--ctrl-c-after", "50"], b"",
     dict(out="waiting\n", status=130)),
    ("ctrl-c: a call waiting for a key meets it, and is made again", ["ctrlc.com", "wait"],
     ["--answer", "waiting=\\x03x"], b"", dict(out="waiting\nkey 78 after 1 Ctrl-C\n", status=0)),
    ("ctrl-c: Direct Console I/O reads it as 03h", ["ctrlc.com", "key"], ["--ctrl-c-after", "50"], b"",
     dict(out="key 03\n", status=0)),
]


def make_tree(root):
    for name, data in [(b"lower.txt", b"from host"), (SJIS_A + b".TXT", b"sjis"), (SJIS_5C + b".TXT", b"hyo"),
                       (b"LONGFILE.TXT", b"long"),
                       (b"longname.text", b"x")]:
        with open(os.path.join(os.fsencode(root), name), "wb") as f:
            f.write(data)
    os.mkdir(os.path.join(root, "Dir"))


def make_exe(com, exe):
    """The .COM's image as an MZ .EXE: CS = SS = the PSP (FFF0h from the
    load segment), IP 100h, and one relocation, on the word after RELOC:."""
    with open(com, "rb") as f:
        image = f.read()
    reloc_off, reloc_seg = image.index(b"RELOC:") + 6, 0  # from the load segment
    header_paragraphs = 4
    size = header_paragraphs * 16 + len(image)
    header = struct.pack("<2sHHHHHHHHHHHHH", b"MZ", size % 512, (size + 511) // 512, 1, header_paragraphs,
                         0x100, 0xFFFF, 0xFFF0, 0xFFFE, 0, 0x100, 0xFFF0, 0x1C, 0)
    header += struct.pack("<HH", reloc_off, reloc_seg)
    with open(exe, "wb") as f:
        f.write(header.ljust(header_paragraphs * 16, b"\0") + image)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def connect(port, proc):
    """The harness listens once it is up: try until it takes the call."""
    for _ in range(200):
        try:
            return socket.create_connection(("127.0.0.1", port))
        except ConnectionRefusedError:
            if proc.poll() is not None:
                break
            time.sleep(0.01)
    raise RuntimeError("pc98run did not listen on port %d" % port)


def run(case, root):
    """The line is fd 3, a socket pair, unless the options say TCP (the
    harness connects to a port here) or LISTEN (it listens, this connects)."""
    name, program, options, send, want = case
    options = list(options)
    ours = theirs = listener = None
    port = None
    for i, o in enumerate(options):
        if o.startswith("KEYS"):
            options[i] = root + ".keys"
            with open(options[i], "wb") as f:
                f.write(o[5:].encode("latin-1") if o.startswith("KEYS:") else b"ab\x01q")
        elif o == "TCP":
            listener = socket.socket()
            listener.bind(("127.0.0.1", 0))
            listener.listen(1)
            options[i:i + 1] = ["--line", "tcp:127.0.0.1:%d" % listener.getsockname()[1]]
        elif o == "LISTEN":
            port = free_port()
            options[i:i + 1] = ["--listen", str(port)]
    if listener is None and port is None:
        ours, theirs = socket.socketpair()
    cmd = [PC98RUN, "--dir", root] + options + [os.path.join(PROGRAMS, program[0])] + program[1:]
    started = time.monotonic()
    proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            close_fds=False,
                            preexec_fn=(lambda: os.dup2(theirs.fileno(), 3)) if theirs else None)
    if theirs:
        theirs.close()
    elif listener:
        listener.settimeout(20)
        ours = listener.accept()[0]
        listener.close()
    else:
        ours = connect(port, proc)
    ours.settimeout(20)
    came = b""
    try:
        if program[0] == "echo.com":  # its R says the handler is in place
            came = ours.recv(1)
        try:
            ours.sendall(send)
        except BrokenPipeError:
            pass  # the program has ended already; its status tells
        while True:
            got = ours.recv(4096)
            if not got:
                break
            came += got
    except socket.timeout:
        proc.kill()
    out, err = proc.communicate(timeout=20)
    took = time.monotonic() - started
    ours.close()
    problems = []
    out = out.replace(b"\r\n", b"\n")
    if "out" in want and out != want["out"].encode("latin-1"):
        problems.append("screen:\n%r\nwanted:\n%r" % (out, want["out"].encode("latin-1")))
    if proc.returncode != want["status"]:
        problems.append("status %d, wanted %d" % (proc.returncode, want["status"]))
    if "line" in want and came != want["line"]:
        problems.append("line: %r, wanted %r" % (came, want["line"]))
    for key in ("err", "err2"):
        if key in want and want[key].encode() not in err:
            problems.append("standard error lacks %r" % want[key])
    if "files" in want:
        left = sorted(os.listdir(os.fsencode(root)))
        if left != want["files"]:
            problems.append("files %r, wanted %r" % (left, want["files"]))
    if took < want.get("at_least", 0):
        problems.append("took %.3f s, at least %.3f wanted" % (took, want["at_least"]))
    if problems:
        print("FAIL %s\n  %s\n  %s\n--- stderr\n%s" % (name, " ".join(cmd), "\n  ".join(problems),
                                                     err.decode("latin-1")))
        return False
    print("ok   %s (%.2f s)" % (name, took))
    return True


def main():
    make_exe(os.path.join(PROGRAMS, "files.com"), os.path.join(PROGRAMS, "files.exe"))
    failed = 0
    for case in CASES:
        with tempfile.TemporaryDirectory() as top:
            root = os.path.join(top, "A")
            os.mkdir(root)
            make_tree(root)
            failed += not run(case, root)
    sys.exit(1 if failed else 0)


main()

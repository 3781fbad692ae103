#!/usr/bin/env python3
"""A peer that stops taking what the sender writes, or one that says goodbye.

stall: runs `ferry s FILE` against a real `ferry r`, relaying the line between
them, until the sender has written --after bytes. Then the relay stops reading
the sender's line but holds it open, and fills the line's buffer towards
itself, so that the sender's next write finds no room. After --hold seconds it
sends the signal given to the sender (KEY: types Ctrl-C on its console)
and reports how the sender ended:

    status=N elapsed=SECONDS line=same|changed console=same|changed

elapsed counts from the signal, or from the stall when no signal is sent.

goodbye: runs `ferry s FILE` against a real `ferry r` over socket pairs,
relaying until the sender has written --after bytes; then sends the receiver
its last line again (which it answers), NULs beyond its ring, and the
terminate packet, and closes the line at once. Reports the receiver's
status=N.

The line is a pty pair (the ferry gets the pty's terminal side) or a socket
pair, handed over as fd:N. The sender's console is a pty too, so that its
settings can be checked after the end.
"""
import argparse
import fcntl
import os
import pty
import selectors
import signal
import socket
import subprocess
import sys
import termios
import time
import zlib


def line_pair(kind):
    """(our end, the ferry's end) as file descriptors."""
    if kind == "pty":
        master, slave = pty.openpty()
        return master, slave
    a, b = socket.socketpair()
    return a.detach(), b.detach()


def own_terminal():
    """In the child: a session of its own, with its console (standard input)
    as the terminal whose Ctrl-C it gets."""
    os.setsid()
    fcntl.ioctl(0, termios.TIOCSCTTY, 0)


def spawn(ferry, args, line_fd, cwd, screen, stdin):
    env = dict(os.environ, FERRY_LINE=f"fd:{line_fd}", DOWNDIR="down")
    out = open(screen, "wb")
    console = stdin != subprocess.DEVNULL
    p = subprocess.Popen([ferry] + args, cwd=cwd, env=env, stdin=stdin, stdout=out,
                         stderr=subprocess.STDOUT, pass_fds=(line_fd,),
                         start_new_session=not console, preexec_fn=own_terminal if console else None)
    out.close()
    return p


def fill(kind, ours, theirs):
    """Fills the direction from the ferry's end towards ours, without reading."""
    chunk = b"\0" * 4096
    if kind == "pty":
        # A second opening of the terminal side: its own flags, the same buffer.
        fd = os.open(os.ttyname(theirs), os.O_WRONLY | os.O_NONBLOCK | os.O_NOCTTY)
        put = lambda: os.write(fd, chunk)
    else:
        s = socket.socket(fileno=os.dup(theirs))
        put = lambda: s.send(chunk, socket.MSG_DONTWAIT)
    # The system moves what is written on in the background, which makes
    # room again: full is when a while later nothing more goes in.
    while True:
        n = 0
        try:
            while True:
                n += put()
        except BlockingIOError:
            pass
        if n == 0:
            break
        time.sleep(0.2)
    if kind == "pty":
        os.close(fd)
    else:
        s.close()


def wait_exit(p, limit):
    try:
        return p.wait(timeout=limit)
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait()
        return "hung"


def line_state(kind, fd):
    if kind == "pty":
        return (termios.tcgetattr(fd), fcntl.fcntl(fd, fcntl.F_GETFL))
    return fcntl.fcntl(fd, fcntl.F_GETFL)


def stall(a):
    s_ours, s_theirs = line_pair(a.line)
    r_ours, r_theirs = socket.socketpair()
    r_ours, r_theirs = r_ours.detach(), r_theirs.detach()
    con_master, con_slave = pty.openpty()
    line_before = line_state(a.line, s_theirs)
    con_before = termios.tcgetattr(con_slave)

    recv = spawn(a.ferry, ["r"], r_theirs, a.recv_dir, a.recv_screen, subprocess.DEVNULL)
    send = spawn(a.ferry, [a.mode, a.file], s_theirs, a.send_dir, a.send_screen, con_slave)
    os.close(r_theirs)

    sel = selectors.DefaultSelector()
    sel.register(s_ours, selectors.EVENT_READ, r_ours)
    sel.register(r_ours, selectors.EVENT_READ, s_ours)
    sel.register(con_master, selectors.EVENT_READ, None)
    sent = 0
    until = time.monotonic() + a.limit
    while sent < a.after and time.monotonic() < until and send.poll() is None:
        for key, _ in sel.select(0.1):
            try:
                data = os.read(key.fd, 65536)
            except OSError:
                data = b""
            if key.data is None:
                continue  # the sender's screen on its console
            if not data:
                sel.unregister(key.fd)
                continue
            os.write(key.data, data)
            if key.fd == s_ours:
                sent += len(data)
    sel.unregister(s_ours)
    if send.poll() is not None:
        print(f"ended early status={send.returncode} sent={sent}")
        return 1
    # An XOFF of the receiver's passed on last would hold the sender by
    # itself, for a while: let it go, so that only the full line holds it.
    os.write(s_ours, b"\x11")
    fill(a.line, s_ours, s_theirs)
    stalled = time.monotonic()
    # The console is read on, or the sender would wait on its screen instead.
    while time.monotonic() < stalled + a.hold and send.poll() is None:
        for key, _ in sel.select(0.1):
            try:
                data = os.read(key.fd, 65536)
            except OSError:
                data = b""
            if not data:
                sel.unregister(key.fd)
    try:
        with open(f"/proc/{send.pid}/wchan") as f:
            wchan = f.read().strip() or "-"
    except OSError:
        wchan = "-"
    started = stalled
    if a.signal and send.poll() is None:
        if a.signal == "KEY":
            os.write(con_master, b"\x03")  # Ctrl-C typed on its console
        else:
            send.send_signal(getattr(signal, "SIG" + a.signal))
        started = time.monotonic()
    status = None
    while status is None and time.monotonic() < started + a.limit:
        for key, _ in sel.select(0.1):
            try:
                data = os.read(key.fd, 65536)
            except OSError:
                data = b""
            if not data:
                sel.unregister(key.fd)
        status = send.poll()
    if status is None:
        status = wait_exit(send, 0)
    elapsed = time.monotonic() - started
    line_same = line_state(a.line, s_theirs) == line_before
    con_same = termios.tcgetattr(con_slave) == con_before
    recv.kill()
    recv.wait()
    print(f"status={status} elapsed={elapsed:.1f} line={'same' if line_same else 'changed'}"
          f" console={'same' if con_same else 'changed'} waiting_in={wchan}")
    return 0


# The fast mode's line coding (doc/fast-mode.md): the frame and its CRC-32 as
# one number in base 251, written with the characters that are ever sent.
ALPHABET = bytes(c for c in range(256) if c not in (0x00, 0x0D, 0x11, 0x13, 0xFF))


def fast_line(frame):
    data = frame + zlib.crc32(frame).to_bytes(4, "big")
    out = b""
    for at in range(0, len(data), 280):
        group = data[at:at + 280]
        v = int.from_bytes(group, "big")
        digits = []
        for _ in range(len(group) + 1):
            v, d = divmod(v, 251)
            digits.append(d)
        out += bytes(ALPHABET[d] for d in reversed(digits))
    return out


# The terminate packet in both codings: whichever the run does not use is
# only a line that fails its check.
GOODBYE = b"\r" + fast_line(b"T") + b"\r0@00E5D\r0\xa005Sc:\r"


def goodbye(a):
    """ferry s -> relay -> ferry r; then the relay says goodbye to the receiver."""
    s_ours, s_theirs = socket.socketpair()
    r_ours, r_theirs = socket.socketpair()
    recv = spawn(a.ferry, ["r"], r_theirs.fileno(), a.recv_dir, a.recv_screen, subprocess.DEVNULL)
    send = spawn(a.ferry, [a.mode, a.file], s_theirs.fileno(), a.send_dir, a.send_screen,
                 subprocess.DEVNULL)
    s_theirs.close()
    r_theirs.close()
    sel = selectors.DefaultSelector()
    sel.register(s_ours, selectors.EVENT_READ, r_ours)
    sel.register(r_ours, selectors.EVENT_READ, s_ours)
    sent = 0
    tail = last = b""
    until = time.monotonic() + a.limit
    while sent < a.after and time.monotonic() < until and recv.poll() is None:
        for key, _ in sel.select(0.1):
            data = key.fileobj.recv(65536)
            if not data:
                sel.unregister(key.fileobj)
                continue
            if key.fileobj is s_ours:
                # Whole lines only: the goodbye must not join a half line.
                tail += data
                cut = tail.rfind(b"\r") + 1
                key.data.sendall(tail[:cut])
                sent += cut
                if cut:
                    last = tail[:cut].split(b"\r")[-2] + b"\r"
                tail = tail[cut:]
            else:
                key.data.sendall(data)
    send.kill()
    send.wait()
    if recv.poll() is not None:
        print(f"ended early status={recv.returncode} sent={sent}")
        return 1
    # The last line again, which the receiver answers, and NULs (which it
    # drops) more than its ring holds; then the goodbye, and the line closes
    # at once: the receiver's answers fail while the goodbye waits unread.
    r_ours.sendall(last * a.repeat + b"\0" * 8192 + GOODBYE)
    r_ours.close()
    s_ours.close()
    print(f"status={wait_exit(recv, a.limit)}")
    return 0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("action", choices=["stall", "goodbye"])
    ap.add_argument("--ferry", required=True)
    ap.add_argument("--line", choices=["pty", "socket"], default="socket")
    ap.add_argument("--mode", default="s")
    ap.add_argument("--file", default="")
    ap.add_argument("--send-dir", default=".")
    ap.add_argument("--recv-dir", default=".")
    ap.add_argument("--send-screen", default="/dev/null")
    ap.add_argument("--recv-screen", default="/dev/null")
    ap.add_argument("--after", type=int, default=100000)
    ap.add_argument("--hold", type=float, default=1.0)
    ap.add_argument("--signal", default="")
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--limit", type=float, default=20.0)
    a = ap.parse_args()
    return stall(a) if a.action == "stall" else goodbye(a)


if __name__ == "__main__":
    sys.exit(main())

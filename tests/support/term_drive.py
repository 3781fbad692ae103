#!/usr/bin/env python3
"""Runs a terminal program on a pty of its own and types at it, as a person would.

Usage: term_drive.py SCREEN STEP... -- COMMAND...

Each STEP is one of (TEXT takes Python escapes, such as \\x01 or \\r):
  wait:TEXT    wait until the screen shows TEXT (20 s at most, else exit 2)
  type:TEXT    type TEXT
  touch:PATH   make an empty file (tells another process where things stand)
  pause:S      let S seconds pass, as a person does before the next key
Everything the program shows goes to the file SCREEN. After the last step
the program has 10 s to end; the exit status is 0, or 2 when a wait failed
or the program did not end.
"""
import codecs
import fcntl
import os
import pty
import select
import struct
import sys
import termios
import time


def main():
    args = sys.argv[1:]
    split = args.index('--')
    screen_path, steps, command = args[0], args[1:split], args[split + 1:]
    pid, fd = pty.fork()
    if pid == 0:
        os.execvp(command[0], command)
    # A window size, so that line editors ask the terminal nothing.
    fcntl.ioctl(fd, termios.TIOCSWINSZ, struct.pack('HHHH', 24, 80, 0, 0))
    screen = bytearray()
    seen = 0  # the screen before this is what earlier waits matched

    def pump(timeout):
        ready, _, _ = select.select([fd], [], [], timeout)
        if not ready:
            return True
        try:
            data = os.read(fd, 4096)
        except OSError:
            return False
        if not data:
            return False
        screen.extend(data)
        # A line editor that still asks where the cursor is gets an answer.
        for _ in range(data.count(b'\x1b[6n')):
            os.write(fd, b'\x1b[1;1R')
        return True

    status = 0
    for step in steps:
        kind, _, text = step.partition(':')
        if kind == 'touch':
            open(text, 'w').close()
            continue
        if kind == 'pause':
            until = time.monotonic() + float(text)
            while time.monotonic() < until:
                if not pump(0.05):
                    time.sleep(0.05)
            continue
        want = codecs.decode(text, 'unicode_escape').encode('latin-1')
        if kind == 'type':
            os.write(fd, want)
            continue
        until = time.monotonic() + 20
        while screen.find(want, seen) < 0 and time.monotonic() < until:
            if not pump(0.05):
                break
        found = screen.find(want, seen)
        if found < 0:
            sys.stderr.write('term_drive: never shown: %r\n' % want)
            status = 2
            break
        seen = found + len(want)
    until = time.monotonic() + 10
    ended = False
    while not ended and time.monotonic() < until:
        ended = os.waitpid(pid, os.WNOHANG)[0] == pid
        if not ended and not pump(0.05):
            time.sleep(0.02)  # its output has ended: it is on its way out
    if not ended:
        os.kill(pid, 9)
        os.waitpid(pid, 0)
        sys.stderr.write('term_drive: the program did not end\n')
        status = status or 2
    while pump(0) and select.select([fd], [], [], 0)[0]:
        pass
    with open(screen_path, 'wb') as out:
        out.write(screen)
    return status


if __name__ == '__main__':
    sys.exit(main())

#!/usr/bin/env python3
"""Relays one TCP connection on the loopback to a descriptor (the cable's
socket, fd 3), for ferry.exe under wine, which reaches its line over TCP.

    relay.py PORTFILE

Listens on 127.0.0.1 at a free port, writes the port to PORTFILE, takes one
connection and passes bytes both ways until the connection ends. What the
connection sent before it ended all goes on to the descriptor, its last
packet included; what comes from the descriptor once the connection cannot
take it any more is dropped. (socat ends at the first failed write towards
a peer that has closed, with what it held not yet passed on.)
"""
import os
import select
import socket
import sys

FD = 3


def main():
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    with open(sys.argv[1] + ".tmp", "w") as f:
        f.write(str(listener.getsockname()[1]))
    os.rename(sys.argv[1] + ".tmp", sys.argv[1])
    listener.settimeout(60)
    try:
        conn, _ = listener.accept()
    except socket.timeout:
        return 1
    listener.close()
    peer_open = True  # the connection still takes bytes
    while True:
        ready, _, _ = select.select([conn, FD], [], [])
        if conn in ready:
            try:
                data = conn.recv(65536)
            except ConnectionError:
                data = b""
            if not data:
                return 0
            view = memoryview(data)
            while view:
                view = view[os.write(FD, view):]
        if FD in ready:
            data = os.read(FD, 65536)
            if not data:
                return 0
            if peer_open:
                try:
                    conn.sendall(data)
                except OSError:
                    peer_open = False


if __name__ == "__main__":
    sys.exit(main())

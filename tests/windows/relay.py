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
    # The cable hands over a line a few characters at a time: without this,
    # each small write would wait for the ACK of the last, which ferry.exe's
    # end delays (40 ms on Linux), as a serial line never does.
    conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    # Neither way may wait for the other: the cable takes bytes only as fast
    # as its line goes, and the answers coming back must not queue behind.
    conn.setblocking(False)
    os.set_blocking(FD, False)
    to_fd = bytearray()    # from the connection, for the cable
    to_conn = bytearray()  # from the cable, for the connection
    conn_open = True       # the connection still sends
    peer_open = True       # and still takes bytes
    while conn_open or to_fd:
        readers = [FD] + ([conn] if conn_open and len(to_fd) < 1 << 20 else [])
        writers = ([FD] if to_fd else []) + ([conn] if to_conn and peer_open else [])
        ready_r, ready_w, _ = select.select(readers, writers, [])
        if conn in ready_r:
            try:
                data = conn.recv(65536)
            except BlockingIOError:
                data = None
            except ConnectionError:
                data = b""
            if data == b"":
                conn_open = False
            elif data:
                to_fd += data
        if FD in ready_w:
            try:
                del to_fd[:os.write(FD, to_fd)]
            except BlockingIOError:
                pass
        if FD in ready_r:
            try:
                data = os.read(FD, 65536)
            except BlockingIOError:
                data = None
            if data == b"":
                return 0  # the cable's far end is gone
            if data and peer_open:
                to_conn += data
        if conn in ready_w:
            try:
                del to_conn[:conn.send(to_conn)]
            except BlockingIOError:
                pass
            except OSError:
                peer_open = False
                to_conn.clear()
    return 0


if __name__ == "__main__":
    sys.exit(main())

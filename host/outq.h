// How many characters the host still holds for the line, unsent. Each
// system has its own call for it (host/outq_*.cpp).
#pragma once

enum OutqKind {
    outq_unknown,  // pipes, ptys, local sockets: the host cannot tell
    outq_tty,
    outq_tcp,
};

// Unsent characters, or -1 when the host cannot tell.
int line_outq(int fd, int kind);

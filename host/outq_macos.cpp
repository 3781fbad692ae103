// macOS: the tty's output queue, and for TCP what the socket's send buffer
// still holds.
#if defined(__APPLE__)
#include "host/outq.h"

#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>

int line_outq(int fd, int kind)
{
    int n = 0;
    socklen_t len = sizeof n;
    switch (kind) {
    case outq_tty:
        return ioctl(fd, TIOCOUTQ, &n) < 0 ? -1 : n;
    case outq_tcp:
        return getsockopt(fd, SOL_SOCKET, SO_NWRITE, &n, &len) < 0 ? -1 : n;
    default:
        return -1;
    }
}
#endif

// Linux: the tty's output queue, and for TCP the bytes not yet sent (not the
// ones sent and still unacknowledged, which would throttle a slow network).
#if defined(__linux__)
#include "host/outq.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <termios.h>

int line_outq(int fd, int kind)
{
    int n = 0;
    switch (kind) {
    case outq_tty:
        return ioctl(fd, TIOCOUTQ, &n) < 0 ? -1 : n;
    case outq_tcp:
        return ioctl(fd, SIOCOUTQNSD, &n) < 0 ? -1 : n;
    default:
        return -1;
    }
}
#endif

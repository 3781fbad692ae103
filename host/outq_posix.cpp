// Other POSIX systems: the tty's output queue where the system offers it;
// for sockets the host cannot tell.
#if !defined(__linux__) && !defined(__APPLE__)
#include "host/outq.h"

#include <sys/ioctl.h>
#include <termios.h>

int line_outq(int fd, int kind)
{
#if defined(TIOCOUTQ)
    int n = 0;
    if (kind == outq_tty)
        return ioctl(fd, TIOCOUTQ, &n) < 0 ? -1 : n;
#else
    (void)fd;
    (void)kind;
#endif
    return -1;
}
#endif

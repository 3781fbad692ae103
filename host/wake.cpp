#include "host/wake.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

// The main routine's pipe (host_use), reached by the signal handlers too.
static HostWake* wake_at = nullptr;

void wake_use(HostWake* wake) { wake_at = wake; }
int wake_fd() { return wake_at ? wake_at->read_fd : -1; }

static int set_flags(int fd)
{
    int fl = fcntl(fd, F_GETFL);
    if (fl < 0 || fcntl(fd, F_SETFL, fl | O_NONBLOCK) < 0)
        return -1;
    return fcntl(fd, F_SETFD, FD_CLOEXEC);
}

int wake_open()
{
    if (!wake_at) {
        errno = EBADF;
        return -1;
    }
    if (wake_at->read_fd >= 0)
        return 0;
    int fds[2];
    if (pipe(fds) < 0)
        return -1;
    if (set_flags(fds[0]) < 0 || set_flags(fds[1]) < 0) {
        int saved = errno;
        close(fds[0]);
        close(fds[1]);
        errno = saved;
        return -1;
    }
    wake_at->read_fd = fds[0];
    wake_at->write_fd = fds[1];
    return 0;
}

void wake_now()
{
    if (!wake_at || wake_at->write_fd < 0)
        return;
    int saved = errno;  // a signal handler must leave errno as it found it
    const char c = 0;
    // A full pipe already holds a wake; nothing is lost by failing.
    ssize_t r = write(wake_at->write_fd, &c, 1);
    (void)r;
    errno = saved;
}

void wake_drain()
{
    if (!wake_at || wake_at->read_fd < 0)
        return;
    // A short read has emptied the pipe: no second call to learn so.
    char buf[64];
    while (read(wake_at->read_fd, buf, sizeof buf) == static_cast<ssize_t>(sizeof buf)) {
    }
}

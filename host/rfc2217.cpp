/*
 * Runs the shared telnet negotiation over a connected descriptor. negotiate puts the address of
 * its fd and three callbacks into a Connection and hands that to the overload that takes one. The
 * callbacks get the descriptor back through ctx, and one that fails writes its reason into why and
 * returns -1.
 */
#include "host/rfc2217.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/abort.h"
#include "host/wake.h"

namespace telnet {

static int say(char* why, size_t cap, const char* call, int err)
{
    std::snprintf(why, cap, "%s: %s", call, std::strerror(err));
    return -1;
}

static int send_all(void* ctx, const uint8_t* p, int n, char* why, size_t cap)
{
    const int fd = *static_cast<int*>(ctx);
    while (n > 0) {
        ssize_t w = send(fd, p, static_cast<size_t>(n), MSG_NOSIGNAL);
        if (w > 0) {
            p += w;
            n -= static_cast<int>(w);
        } else if (w < 0 && errno == EINTR && !interrupt_pending()) {
            // With an interrupt pending, EINTR counts as a failure instead, so Ctrl-C gets out of
            // a blocked send.
            continue;
        } else {
            return say(why, cap, "send", w < 0 ? errno : EIO);
        }
    }
    return 0;
}

// A wake-up (Ctrl-C) ends the wait; the negotiation looks at it next.
static int receive(void* ctx, uint8_t* buf, int size, int wait_ms, char* why, size_t cap)
{
    const int fd = *static_cast<int*>(ctx);
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_fd(), POLLIN, 0}};
    // Without a wake descriptor only the first entry is polled; the second keeps revents 0 and the
    // drain below is skipped.
    const int r = poll(fds, wake_fd() >= 0 ? 2 : 1, wait_ms);
    if (r < 0 && errno != EINTR)
        return say(why, cap, "poll", errno);
    if (r > 0 && fds[1].revents)
        wake_drain();
    if (r <= 0 || !fds[0].revents)
        return 0;
    const ssize_t got = read(fd, buf, static_cast<size_t>(size));
    if (got == 0)
        return closed;
    if (got < 0)
        return errno == EINTR || errno == EAGAIN ? 0 : say(why, cap, "read", errno);
    return static_cast<int>(got);
}

static long now_ms(void*)
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

long negotiate(Parser& p, int fd, uint32_t baud, int limit_ms, char* why, size_t cap)
{
    // c points at this call's own fd parameter, so it must not be kept after the return.
    const Connection c = {&fd, send_all, receive, now_ms};
    return negotiate(p, c, baud, limit_ms, why, cap);
}

}  // namespace telnet

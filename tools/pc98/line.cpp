// The line behind the i8251: a socket (fd 3 from tools/cable, a TCP
// connection, or one accepted on a listening port), and the trace of every
// character that crossed it.
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "tools/pc98/machine.h"

namespace pc98 {

static void make_nonblocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

bool line_from_fd3(Machine& m)
{
    int type = 0;
    socklen_t len = sizeof type;
    if (getsockopt(3, SOL_SOCKET, SO_TYPE, &type, &len) != 0)
        return false;
    m.line_fd = 3;
    make_nonblocking(3);
    return true;
}

bool line_connect(Machine& m, const std::string& host, const std::string& port)
{
    addrinfo hints = {};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int e = getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
    if (e != 0) {
        fprintf(stderr, "pc98run: getaddrinfo %s:%s: %s\n", host.c_str(), port.c_str(), gai_strerror(e));
        return false;
    }
    int fd = -1;
    int err = 0;
    for (addrinfo* a = found; a && fd < 0; a = a->ai_next) {
        fd = socket(a->ai_family, a->ai_socktype, a->ai_protocol);
        if (fd >= 0 && connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
            err = errno;
            close(fd);
            fd = -1;
        }
    }
    freeaddrinfo(found);
    if (fd < 0) {
        fprintf(stderr, "pc98run: connect %s:%s: %s\n", host.c_str(), port.c_str(), strerror(err));
        return false;
    }
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    make_nonblocking(fd);
    m.line_fd = fd;
    return true;
}

// Waits for the one connection before the program starts, as a cable
// would be plugged in before the machine is switched on.
bool line_listen(Machine& m, const std::string& port)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(atoi(port.c_str())));
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 1) != 0) {
        fprintf(stderr, "pc98run: bind/listen 127.0.0.1:%s: %s\n", port.c_str(), strerror(errno));
        close(fd);
        return false;
    }
    const int c = accept(fd, nullptr, nullptr);
    close(fd);
    if (c < 0) {
        fprintf(stderr, "pc98run: accept on port %s: %s\n", port.c_str(), strerror(errno));
        return false;
    }
    setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    make_nonblocking(c);
    m.line_fd = c;
    return true;
}

// What arrived goes to the receive queue; waits up to timeout_ms for the
// line or a key when the CPU is halted.
void line_poll(Machine& m, int timeout_us)
{
    pollfd fds[2];
    int n = 0;
    if (m.line_fd >= 0 && !m.line_closed)
        fds[n++] = {m.line_fd, POLLIN, 0};
    if (m.keys_from_tty)
        fds[n++] = {0, POLLIN, 0};
    const timespec wait = {timeout_us / 1000000, timeout_us % 1000000 * 1000L};
    if (timeout_us > 0 || n > 0)
        ppoll(fds, nfds_t(n), &wait, nullptr);
    if (m.line_fd < 0 || m.line_closed)
        return;
    // The line is paced, so a small read keeps up; the queue never overruns.
    uint8_t buf[4096];
    const ssize_t got = read(m.line_fd, buf, sizeof buf);
    if (got > 0)
        m.rx_queue.insert(m.rx_queue.end(), buf, buf + got);
    else if (got == 0 || (errno != EAGAIN && errno != EINTR))
        m.line_closed = true;
}

void line_flush(Machine& m)
{
    if (m.tx_out.empty())
        return;
    if (m.line_fd < 0 || m.line_closed) {
        m.tx_out.clear();
        return;
    }
    size_t done = 0;
    while (done < m.tx_out.size()) {
        const ssize_t put = write(m.line_fd, m.tx_out.data() + done, m.tx_out.size() - done);
        if (put > 0) {
            done += size_t(put);
            continue;
        }
        if (put < 0 && errno == EINTR)
            continue;
        if (put < 0 && errno == EAGAIN) {
            pollfd p = {m.line_fd, POLLOUT, 0};
            poll(&p, 1, 100);
            continue;
        }
        m.line_closed = true;
        break;
    }
    m.tx_out.clear();
}

void trace_add(Machine& m, char dir, uint8_t c) { m.trace_events.push_back({now(m), dir, c}); }

// One line per run of characters in one direction, up to 16 to a line:
// the time of the first, the direction, the bytes in hex and as text.
void trace_dump(Machine& m, FILE* out, size_t last_lines)
{
    struct Line {
        double t;
        char dir;
        std::string bytes;
    };
    std::vector<Line> lines;
    for (const TraceEvent& e : m.trace_events) {
        if (lines.empty() || lines.back().dir != e.dir || lines.back().bytes.size() == 16 ||
            e.t - lines.back().t > 0.05)
            lines.push_back({e.t, e.dir, std::string()});
        lines.back().bytes.push_back(char(e.c));
    }
    const size_t from = last_lines && lines.size() > last_lines ? lines.size() - last_lines : 0;
    fprintf(out, "--- line trace (> out, < in, ! lost by a write with TxRDY clear, - taken by no handler)%s\n",
            from ? ", its end" : "");
    for (size_t i = from; i < lines.size(); ++i) {
        const Line& l = lines[i];
        fprintf(out, "%10.4f %c", l.t, l.dir);
        for (unsigned char c : l.bytes)
            fprintf(out, " %02X", c);
        fprintf(out, "%*s  ", int(3 * (16 - l.bytes.size())), "");
        for (unsigned char c : l.bytes)
            fputc(c >= 0x20 && c < 0x7F ? c : '.', out);
        fputc('\n', out);
    }
    fprintf(out, "--- %zu characters out, %zu in\n",
            size_t(std::count_if(m.trace_events.begin(), m.trace_events.end(),
                                 [](const TraceEvent& e) { return e.dir == '>'; })),
            size_t(std::count_if(m.trace_events.begin(), m.trace_events.end(),
                                 [](const TraceEvent& e) { return e.dir == '<'; })));
}

}  // namespace pc98

#include "host/line.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/abort.h"
#include "base/clock.h"
#include "base/console.h"
#include "host/keyboard.h"
#include "host/lock.h"
#include "host/outq.h"
#include "host/signals.h"
#include "host/wake.h"
#include "lineio/address.h"
#include "packet/channel.h"


static const char default_line[] = "/dev/ttyS0";

// The line keeps the PC-9801 driver's flow control, whose numbers the shared
// filter has too.
static_assert(int(lineio::ring_bytes) == int(i8251::ring_bytes) && int(lineio::xoff_level) == int(i8251::xoff_level) &&
                  int(lineio::xon_level) == int(i8251::xon_level) && int(lineio::XON) == int(i8251::XON) &&
                  int(lineio::XOFF) == int(i8251::XOFF) &&
                  int(lineio::hold_limit_ms) == i8251::hold_limit_seconds * 1000,
              "the line's flow control is the PC-9801's");


static int fail(HostLine& L, const char* call, int err)
{
    std::snprintf(L.error, sizeof L.error, "ferry: line %.200s: %s: %s", L.name, call,
                  std::strerror(err));
    return -1;
}

static int fail_text(HostLine& L, const char* what)
{
    std::snprintf(L.error, sizeof L.error, "ferry: line %.200s: %.280s", L.name, what);
    return -1;
}

static long now_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

static int64_t now_ns()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

// Where characters for the line are written.
static int out_fd(HostLine& L) { return L.out_fd >= 0 ? L.out_fd : L.fd; }

// ---- Speeds -------------------------------------------------------------

struct SpeedName {
    int bps;
    speed_t code;
};

static const SpeedName speeds[] = {
    {50, B50},       {75, B75},       {110, B110},     {134, B134},     {150, B150},
    {200, B200},     {300, B300},     {600, B600},     {1200, B1200},   {1800, B1800},
    {2400, B2400},   {4800, B4800},   {9600, B9600},   {19200, B19200}, {38400, B38400},
    {57600, B57600}, {115200, B115200}, {230400, B230400},
#ifdef B460800
    {460800, B460800},
#endif
#ifdef B921600
    {921600, B921600},
#endif
};

static int speed_code(const char* text, speed_t* code, int* bps)
{
    char* end = nullptr;
    errno = 0;
    long v = std::strtol(text, &end, 10);
    if (errno || end == text || *end != '\0')
        return -1;
    for (const SpeedName& s : speeds) {
        if (s.bps == v) {
            *code = s.code;
            *bps = s.bps;
            return 0;
        }
    }
    return -1;
}

static int speed_bps(speed_t code)
{
    for (const SpeedName& s : speeds)
        if (s.code == code)
            return s.bps;
    return 0;
}

// ---- Terminal set-up ------------------------------------------------------

// The first of the settings that matter which the device did not take, or
// null. tcsetattr succeeds when any one change took, so each is checked.
static const char* setting_not_taken(const termios& want, const termios& got)
{
    if ((got.c_cflag & CSIZE) != CS8)
        return "8 data bits";
    if (got.c_cflag & PARENB)
        return "no parity";
    if (!(got.c_cflag & CREAD))
        return "receiver on";
#ifdef CRTSCTS
    if (got.c_cflag & CRTSCTS)
        return "hardware flow control off";
#endif
    if (got.c_iflag & (IXON | IXOFF | IXANY))
        return "the system's XON/XOFF off";
    if (got.c_iflag & (ISTRIP | INLCR | IGNCR | ICRNL | PARMRK))
        return "8-bit input unchanged";
    if (got.c_lflag & (ICANON | ECHO | ISIG | IEXTEN))
        return "raw mode";
    if (got.c_oflag & OPOST)
        return "output unchanged";
    if (cfgetospeed(&got) != cfgetospeed(&want) || cfgetispeed(&got) != cfgetispeed(&want))
        return "the speed";
    return nullptr;
}

static int setup_tty(HostLine& L, int fd, const char* speed)
{
    speed_t code = 0;
    int bps = 0;
    if (speed && *speed && speed_code(speed, &code, &bps) < 0) {
        char what[128];
        std::snprintf(what, sizeof what, "FERRY_SPEED=%.40s is not a speed this host knows", speed);
        return fail_text(L, what);
    }
    if (tcgetattr(fd, &L.original) < 0)
        return fail(L, "tcgetattr", errno);
    termios t = L.original;
    cfmakeraw(&t);
    t.c_cflag |= CLOCAL | CREAD;
#ifdef CRTSCTS
    t.c_cflag &= ~CRTSCTS;  // the flow control is this end's, in band
#endif
    t.c_iflag &= ~(IXON | IXOFF | IXANY);
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    if (bps) {
        cfsetispeed(&t, code);
        cfsetospeed(&t, code);
    }
    if (tcsetattr(fd, TCSANOW, &t) < 0)
        return fail(L, "tcsetattr", errno);
    L.tty = 1;  // from here on the end restores the settings found
    if (tcgetattr(fd, &L.applied) < 0)
        return fail(L, "tcgetattr after setting", errno);
    if (const char* what = setting_not_taken(t, L.applied)) {
        char text[128];
        std::snprintf(text, sizeof text, "the device did not take the setting: %s", what);
        return fail_text(L, text);
    }
    L.speed = bps ? bps : speed_bps(cfgetospeed(&L.applied));
    L.outq_kind = outq_tty;
    return 0;
}

// ---- Opening ------------------------------------------------------------

static int open_device(HostLine& L, const char* path, const char* speed)
{
    // The lock file first, so that a line another program uses is not even
    // opened (which would raise its control lines). No TIOCEXCL: a process
    // killed outright would leave it on a pty, and only root could open it.
    char why[400];
    if (lock_take(path, why, sizeof why) < 0)
        return fail_text(L, why);
    // O_NONBLOCK: do not wait for a carrier that a three-wire cable never shows.
    int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return fail(L, "open", errno);
    L.fd = fd;
    L.owned = 1;
    if (flock(fd, LOCK_EX | LOCK_NB) < 0) {
        if (errno == EWOULDBLOCK)
            return fail_text(L, "in use by another program (it holds the lock)");
        return fail(L, "flock", errno);
    }
    L.locked = 1;
    if (!isatty(fd))
        return fail(L, "tcgetattr", ENOTTY);
    return setup_tty(L, fd, speed);
}

static int socket_outq_kind(int fd)
{
    sockaddr_storage addr;
    socklen_t len = sizeof addr;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) < 0)
        return outq_unknown;
    return addr.ss_family == AF_INET || addr.ss_family == AF_INET6 ? outq_tcp : outq_unknown;
}

static int open_descriptor(HostLine& L, const char* number, const char* speed)
{
    char* end = nullptr;
    errno = 0;
    long n = std::strtol(number, &end, 10);
    if (errno || end == number || *end != '\0' || n < 0 || n > 1 << 20)
        return fail_text(L, "not a descriptor number");
    int fd = static_cast<int>(n);
    if (fcntl(fd, F_GETFL) < 0)
        return fail(L, "fcntl", errno);
    L.fd = fd;
    L.owned = 0;  // the caller's: left open at the end
    if (isatty(fd))
        return setup_tty(L, fd, speed);
    L.outq_kind = socket_outq_kind(fd);
    return 0;
}

// Standard input and output, as a terminal program hands its line to the
// transfer program it runs. The terminal program has set the line up and
// puts it back afterwards, so it is set up here only when FERRY_SPEED asks.
static int open_stdio(HostLine& L, const char* speed)
{
    if (fcntl(0, F_GETFL) < 0)
        return fail(L, "fcntl standard input", errno);
    if (fcntl(1, F_GETFL) < 0)
        return fail(L, "fcntl standard output", errno);
    L.fd = 0;
    L.out_fd = 1;
    L.owned = 0;
    L.stdio = 1;
    if (speed && *speed && isatty(0) && setup_tty(L, 0, speed) < 0)
        return -1;
    termios t;
    if (isatty(1) && tcgetattr(1, &t) == 0) {
        L.outq_kind = outq_tty;
        if (!L.speed)
            L.speed = speed_bps(cfgetospeed(&t));
    } else {
        L.outq_kind = socket_outq_kind(1);
    }
    return 0;
}

// Connects without blocking Ctrl-C for the whole of a system time-out.
static int connect_with_limit(HostLine& L, int fd, const sockaddr* addr, socklen_t len)
{
    if (connect(fd, addr, len) == 0)
        return 0;
    if (errno != EINPROGRESS)
        return -1;
    const long until = now_ms() + L.connect_ms;
    for (;;) {
        long left = until - now_ms();
        if (left <= 0) {
            errno = ETIMEDOUT;
            return -1;
        }
        if (interrupt_pending()) {
            errno = EINTR;
            return -1;
        }
        pollfd fds[2] = {{fd, POLLOUT, 0}, {wake_fd(), POLLIN, 0}};
        int r = poll(fds, wake_fd() >= 0 ? 2 : 1, static_cast<int>(left < 200 ? left : 200));
        if (r < 0 && errno != EINTR)
            return -1;
        if (r > 0 && fds[0].revents) {
            int err = 0;
            socklen_t elen = sizeof err;
            if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &elen) < 0)
                return -1;
            if (err) {
                errno = err;
                return -1;
            }
            return 0;
        }
    }
}

// form: the line's kind as FERRY_LINE spells it, for the message.
static int open_tcp(HostLine& L, const char* where, const char* form)
{
    char host[256], why[128];
    const char* port = nullptr;
    if (lineio::split_host_port(where, form, host, sizeof host, &port, why, sizeof why) < 0)
        return fail_text(L, why);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    int gai = getaddrinfo(host, port, &hints, &list);
    if (gai != 0) {
        char text[300];
        std::snprintf(text, sizeof text, "getaddrinfo: %s", gai_strerror(gai));
        return fail_text(L, text);
    }
    int err = ECONNREFUSED;
    const char* call = "connect";
    for (addrinfo* a = list; a; a = a->ai_next) {
        int fd = socket(a->ai_family, a->ai_socktype, a->ai_protocol);
        if (fd < 0) {
            err = errno;
            call = "socket";
            continue;
        }
        fcntl(fd, F_SETFD, FD_CLOEXEC);
        int fl = fcntl(fd, F_GETFL);
        if (fl < 0 || fcntl(fd, F_SETFL, fl | O_NONBLOCK) < 0) {
            err = errno;
            call = "fcntl";
            close(fd);
            continue;
        }
        if (connect_with_limit(L, fd, a->ai_addr, a->ai_addrlen) == 0) {
            L.fd = fd;
            break;
        }
        err = errno;
        call = "connect";
        close(fd);
        if (err == EINTR)
            break;
    }
    freeaddrinfo(list);
    if (L.fd < 0)
        return fail(L, call, err);
    L.owned = 1;
    int one = 1;
    if (setsockopt(L.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) < 0)
        return fail(L, "setsockopt TCP_NODELAY", errno);
    L.outq_kind = outq_tcp;
    return 0;
}

static int open_rfc2217(HostLine& L, const char* where, const char* speed)
{
    char text[300];
    const char* colon = std::strrchr(where, ':');
    if (colon && colon[1] != '\0' && telnet::port_number(colon + 1) < 0) {
        std::snprintf(text, sizeof text, "the port %.40s is not a number from 1 to 65535", colon + 1);
        return fail_text(L, text);
    }
    char* end = nullptr;
    errno = 0;
    const long baud = speed && *speed ? std::strtol(speed, &end, 10) : 0;
    if (speed && *speed && (errno || *end != '\0' || baud < 1 || baud > 0x7fffffff)) {
        std::snprintf(text, sizeof text, "FERRY_SPEED=%.40s is not a speed in bits per second", speed);
        return fail_text(L, text);
    }
    if (open_tcp(L, where, "rfc2217") < 0)
        return -1;
    const long got = telnet::negotiate(L.telnet, L.fd, static_cast<uint32_t>(baud), L.connect_ms, text, sizeof text);
    if (got < 0)
        return fail_text(L, text);
    L.telnet_on = 1;
    L.speed = got <= 0x7fffffff ? static_cast<int>(got) : 0;
    return 0;
}

static int go_non_blocking(HostLine& L);
static void pay_owed(HostLine& L);
static void restore_flags(HostLine& L);

// ---- Open and close -----------------------------------------------------

static void reset_line(HostLine& L)
{
    L.fd = L.out_fd = -1;
    L.stdio = 0;
    L.outq_kind = outq_unknown;
    L.owned = L.locked = L.tty = L.speed = 0;
    L.error[0] = '\0';
    L.in_flags = L.out_flags = -1;
    L.held_pos = 0;
    L.rx = lineio::Rx{};
    L.read_ns = L.char_ns = L.drained_ns = 0;
    L.in_write = L.cut = 0;
    L.sent = lineio::Sent{};
    L.write_error = 0;
    L.write_error_ms = 0;
    L.ending_until = -1;
    L.lost = 0;
    L.lost_reason[0] = '\0';
    L.telnet_on = 0;
    L.telnet = telnet::Parser{};
}

int line_open(HostLine& L, const char* where, const char* speed)
{
    line_close(L);
    reset_line(L);
    if (!where || !*where)
        where = default_line;
    std::snprintf(L.name, sizeof L.name, "%s", where);
    if (wake_open() < 0)
        return fail(L, "pipe", errno);

    int r;
    if (std::strncmp(where, "fd:", 3) == 0)
        r = open_descriptor(L, where + 3, speed);
    else if (std::strcmp(where, "stdio") == 0)
        r = open_stdio(L, speed);
    else if (std::strncmp(where, "tcp:", 4) == 0)
        r = open_tcp(L, where + 4, "tcp");
    else if (std::strncmp(where, "rfc2217:", 8) == 0)
        r = open_rfc2217(L, where + 8, speed);
    else
        r = open_device(L, where, speed);
    if (r == 0)
        r = go_non_blocking(L);
    L.open = 1;  // even half open: close undoes what was done
    if (r < 0) {
        line_close(L);
        return -1;
    }
    return 0;
}

// Reads, without waiting, what the line held when it was opened.
static int read_waiting(HostLine& L, uint8_t* buf, int size)
{
    int n = 0;
    for (;;) {
        int queued = 0;
        if (ioctl(L.fd, FIONREAD, &queued) < 0 || queued <= 0)
            break;
        uint8_t drop[512];
        uint8_t* to = n < size ? buf + n : drop;
        const int room = n < size ? size - n : static_cast<int>(sizeof drop);
        const ssize_t r = read(L.fd, to, static_cast<size_t>(std::min(queued, room)));
        if (r <= 0)
            break;  // the next read finds out what went wrong
        if (n < size)
            n += static_cast<int>(r);
    }
    return n;
}

void line_drop_stale(HostLine& L, int (*keep)(const char* line))
{
    telnet::Parser& t = L.telnet;
    uint8_t in[telnet::held_max];
    int n;
    if (L.telnet_on) {
        n = t.held_len;
        std::memcpy(in, t.held, static_cast<size_t>(n));
    } else {
        n = read_waiting(L, in, static_cast<int>(sizeof in));
    }
    t.held_len = 0;
    if (keep)
        t.held_len = lineio::keep_lines(in, n, keep, t.held);
}

// Waits, for a short time at most, until the host has sent what it holds.
static void drain(HostLine& L)
{
    const long until = now_ms() + L.drain_ms;
    while (L.rx.owed_len > 0 && !L.lost && now_ms() < until) {
        pay_owed(L);
        if (L.rx.owed_len > 0) {
            pollfd out = {out_fd(L), POLLOUT, 0};
            poll(&out, 1, 5);
        }
    }
    if (L.outq_kind != outq_tty || L.lost)
        return;
    while (line_outq(out_fd(L), L.outq_kind) > 0 && now_ms() < until) {
        timespec pause = {0, 5 * 1000000L};
        nanosleep(&pause, nullptr);
    }
}

void line_close(HostLine& L)
{
    if (!L.open)
        return;
    if (L.fd >= 0) {
        drain(L);
        if (L.tty)
            tcsetattr(L.fd, TCSANOW, &L.original);
        restore_flags(L);
        if (L.locked)
            flock(L.fd, LOCK_UN);
        if (L.owned)
            close(L.fd);
    }
    L.open = 0;
    lock_release();
    L.fd = L.out_fd = -1;
    L.in_flags = L.out_flags = -1;
    L.tty = L.locked = L.owned = 0;
}

void line_continue(HostLine& L)
{
    if (L.open && L.tty && L.fd >= 0)
        tcsetattr(L.fd, TCSANOW, &L.applied);
}

void line_restore_now(HostLine& L)
{
    if (L.tty && L.fd >= 0)
        tcsetattr(L.fd, TCSANOW, &L.original);
    restore_flags(L);
}

// ---- Non-blocking ---------------------------------------------------------

// Sets O_NONBLOCK, keeping the flags found on a descriptor that is not ours
// so the end puts them back: its owner shares the open file.
static int set_non_blocking(HostLine& L, int fd, int* found)
{
    const int fl = fcntl(fd, F_GETFL);
    if (fl < 0)
        return -1;
    if (fl & O_NONBLOCK)
        return 0;
    if (!L.owned)
        *found = fl;
    return fcntl(fd, F_SETFL, fl | O_NONBLOCK);
}

static int go_non_blocking(HostLine& L)
{
    if (set_non_blocking(L, L.fd, &L.in_flags) < 0)
        return fail(L, "fcntl", errno);
    if (L.out_fd >= 0 && set_non_blocking(L, L.out_fd, &L.out_flags) < 0)
        return fail(L, "fcntl standard output", errno);
    return 0;
}

// Async-signal-safe.
static void restore_flags(HostLine& L)
{
    if (L.in_flags >= 0 && L.fd >= 0)
        fcntl(L.fd, F_SETFL, L.in_flags);
    if (L.out_flags >= 0 && L.out_fd >= 0)
        fcntl(L.out_fd, F_SETFL, L.out_flags);
}

// ---- Losing the line -----------------------------------------------------

static void mark_lost(HostLine& L, const char* what, int err)
{
    if (L.lost)
        return;
    L.lost = 1;
    if (L.write_error) {  // the end of a line that had already refused our writes
        what = "write";
        err = L.write_error;
    }
    if (err)
        std::snprintf(L.lost_reason, sizeof L.lost_reason, "%.200s: %s: %s", L.name, what, std::strerror(err));
    else
        std::snprintf(L.lost_reason, sizeof L.lost_reason, "%.200s: %s", L.name, what);
}

// ---- Flow control and answers owed ----------------------------------------

static void fill(HostLine& L, int empty_only = 0);

static void owe(HostLine& L, const uint8_t* p, int n) { lineio::rx_owe(L.rx, p, n); }

// A write the system refused for good. The peer may have sent its last words
// before it closed (a terminate packet): they are read before the line is
// called lost, so the run sees them first.
static void write_failed(HostLine& L, int err)
{
    if (!L.write_error) {
        L.write_error = err;
        L.write_error_ms = clock_ms(*L.base);
    }
    fill(L);
}

// Hands on what is owed, as far as the system takes it now; never inside a
// doubled IAC of the data.
static void pay_owed(HostLine& L)
{
    while (L.rx.owed_len > 0 && !L.lost && !L.write_error && !(L.in_write && L.sent.split_pair)) {
        const ssize_t w = write(out_fd(L), L.rx.owed, static_cast<size_t>(L.rx.owed_len));
        if (w > 0) {
            lineio::rx_paid(L.rx, static_cast<int>(w));
        } else if (w < 0 && errno == EINTR) {
            continue;
        } else if (w < 0 && errno == EAGAIN) {
            return;
        } else {
            write_failed(L, w < 0 ? errno : EIO);
            return;
        }
    }
    if (L.lost || L.write_error)
        L.rx.owed_len = 0;
}

// ---- Receiving --------------------------------------------------------------

// What arrived, through the flow control into the ring.
static void receive(HostLine& L, const uint8_t* p, int n) { lineio::rx_receive(L.rx, p, n, clock_ms(*L.base)); }

// A telnet line's data, taken in place out of what the server sent; its
// requests are answered with what is owed.
static int telnet_data(HostLine& L, uint8_t* buf, int n)
{
    telnet::Parser& t = L.telnet;
    n = telnet::filter(t, buf, n, buf);
    if (t.reply_len) {
        owe(L, t.reply, t.reply_len);
        t.reply_len = 0;
    }
    return n;
}

// How fast a line's characters arrive, from the reads in the middle of one.
static int64_t note_rate(HostLine& L, long before, int64_t lines, int n)
{
    const int64_t t = now_ns();
    if (lines == L.rx.lines_in && before > 0 && L.read_ns > 0 && n > 0) {
        // A pause on the way (the peer's, the system's) makes a sample too
        // long, and a rate taken too slow has the wait read the CR late and
        // never again in the middle of a line, where the samples come from:
        // a faster sample counts for more.
        const int64_t sample = (t - L.read_ns) / n;
        L.char_ns = !L.char_ns ? sample : sample < L.char_ns ? (L.char_ns + sample) / 2 : (7 * L.char_ns + sample) / 8;
    }
    L.read_ns = t;
    return t;
}

// A read that took all there was this recently is not made again: the
// callers look (pending, then lost) several times on the way to a wait,
// within microseconds, and what arrives meanwhile the wait's poll sees at
// once. Less than two characters' time at the fastest speeds. A short read
// may have left the end of the line behind it, which the loss's look reads:
// for that only a read that found nothing counts.
enum { drained_fresh_ns = 20000 };

static int drained_lately(HostLine& L, int empty_only = 0)
{
    return L.drained_ns > 0 && (L.drained_empty || !empty_only) && now_ns() - L.drained_ns < drained_fresh_ns;
}

// Reads what the line has, as much as the ring has room for: first what was
// kept from before the run, then the descriptor, in chunks.
static void fill(HostLine& L, int empty_only)
{
    if (!L.open)
        return;
    telnet::Parser& t = L.telnet;
    if (L.held_pos < t.held_len) {
        const int n = std::min(t.held_len - L.held_pos, rx_room - L.rx.count);
        receive(L, t.held + L.held_pos, n);
        L.held_pos += n;
        if (L.held_pos == t.held_len)
            L.held_pos = t.held_len = 0;
    }
    while (!L.lost && L.rx.count < rx_room && !drained_lately(L, empty_only)) {
        uint8_t buf[lineio::ring_bytes];
        const int room = rx_room - L.rx.count;
        const ssize_t n = read(L.fd, buf, static_cast<size_t>(room));
        if (n > 0) {
            const long before = L.rx.line_pos;
            const int64_t lines = L.rx.lines_in;
            const int m = L.telnet_on ? telnet_data(L, buf, static_cast<int>(n)) : static_cast<int>(n);
            receive(L, buf, m);
            const int64_t t = note_rate(L, before, lines, m);
            if (n < room) {
                L.drained_ns = t;
                L.drained_empty = 0;
                break;  // that was all, most likely: no second call to find out
            }
            L.drained_ns = 0;
        } else if (n == 0) {
            mark_lost(L, "end of file", 0);
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            L.drained_ns = now_ns();
            L.drained_empty = 1;
            break;
        } else if (errno != EINTR) {
            mark_lost(L, "read", errno);
        }
    }
    pay_owed(L);
}

// ---- Waiting ----------------------------------------------------------------

// poll with a timeout in microseconds (-1: none), which the gathering below
// needs; where only poll is known, whole milliseconds, rounded up.
static int poll_us(pollfd* fds, nfds_t n, int64_t timeout_us)
{
#ifdef __linux__
    timespec ts = {static_cast<time_t>(timeout_us / 1000000), static_cast<long>(timeout_us % 1000000) * 1000};
    return ppoll(fds, n, timeout_us < 0 ? nullptr : &ts, nullptr);
#else
    return poll(fds, n, timeout_us < 0 ? -1 : static_cast<int>((timeout_us + 999) / 1000));
#endif
}

enum { wait_input = 1, wait_output = 2 };
enum { woke_line = 1, woke_other = 2 };

// One sleep in the kernel until the line has something for what (wait_input,
// wait_output), a key, a signal, or timeout_us (-1: none). What is owed is
// also waited out, and what arrives is read. Says what woke it: woke_line
// for input, woke_other for a key or a signal, 0 for the time or output.
static int wait_line(HostLine& L, int what, int64_t timeout_us)
{
    pollfd fds[4];
    nfds_t n = 0;
    int line_at = -1, out_at = -1, wake_at = -1, key_at = -1;
    if (!L.lost && (what & wait_input) && L.rx.count < rx_room) {
        line_at = static_cast<int>(n);
        fds[n++] = {L.fd, POLLIN, 0};
    }
    if (!L.lost && ((what & wait_output) || L.rx.owed_len > 0)) {
        if (out_fd(L) == L.fd && line_at >= 0) {
            fds[line_at].events |= POLLOUT;
        } else {
            out_at = static_cast<int>(n);
            fds[n++] = {out_fd(L), POLLOUT, 0};
        }
    }
    if (wake_fd() >= 0) {
        wake_at = static_cast<int>(n);
        fds[n++] = {wake_fd(), POLLIN, 0};
    }
    const int key_fd = console_key_fd();
    if (key_fd >= 0) {
        key_at = static_cast<int>(n);
        fds[n++] = {key_fd, POLLIN, 0};
    }
    const int r = poll_us(fds, n, timeout_us);
    int woke = 0;
    if (r > 0) {
        for (int at : {line_at, out_at})
            if (at >= 0 && (fds[at].revents & POLLNVAL))
                mark_lost(L, "poll", EBADF);
        if (key_at >= 0 && (fds[key_at].revents & (POLLHUP | POLLERR | POLLNVAL)))
            console_hung_up();
        for (int at : {wake_at, key_at})
            if (at >= 0 && fds[at].revents)
                woke |= woke_other;
        if (line_at >= 0 && (fds[line_at].revents & (POLLIN | POLLHUP | POLLERR)))
            woke |= woke_line;
    }
    if (wake_at >= 0 && fds[wake_at].revents)
        wake_drain();
    if (woke & woke_line) {
        L.drained_ns = 0;  // the poll says there is more
        fill(L);
    } else {
        pay_owed(L);
    }
    return woke;
}

// Milliseconds until the clock's next whole second. time() may lag the
// precise clock by a tick at the turn, so wait a little past it.
static int ms_to_next_second()
{
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    if (ts.tv_sec > std::time(nullptr))
        return 2;
    return static_cast<int>((1000000000L - ts.tv_nsec) / 1000000L) + 2;
}

static int64_t partial_wait_us(HostLine& L) { return lineio::partial_wait_us(L.speed); }

// A fast line delivers a long line a few characters per read, and each read
// costs a wake-up of its own. Once a line has begun, the rest may gather for
// about as long as the previous line says it still has to run, at the rate
// this line's characters arrive, stopping short of its end by a few
// characters so the CR is never read late. Never more than 3 ms: at
// 921600 baud 276 characters, which leaves the ring more than as many again
// before its XOFF level for a wake-up that comes late.
enum { pace_margin_chars = 4, pace_max_us = 3000, pace_min_us = 200 };

// How long the line arriving now still runs, by the last line's length and
// this one's rate, from its last read; 0 when unknown.
static int64_t line_left_us(HostLine& L, long margin)
{
    const long left = L.rx.last_len - L.rx.line_pos - margin;
    if (L.rx.line_pos <= 0 || left <= 0 || L.char_ns <= 0)
        return 0;
    const int64_t us = (left * L.char_ns - (now_ns() - L.read_ns)) / 1000;
    return std::max<int64_t>(0, std::min<int64_t>(pace_max_us, us));
}

static int64_t gather_us(HostLine& L)
{
    const int64_t us = line_left_us(L, pace_margin_chars);
    return us >= pace_min_us ? us : 0;
}

static void idle(HostLine& L, int32_t deadline, int64_t wake_ms)
{
    signals_take();
    // A look at the line since the caller's (line_lost reads) may have
    // found characters: there is nothing to sleep for.
    if (clock_seconds(*L.base) >= deadline || interrupt_pending() || L.rx.count > 0)
        return;
    int64_t timeout_us = int64_t(ms_to_next_second()) * 1000;
    if (wake_ms >= 0) {
        const int64_t left = wake_ms - clock_ms(*L.base);
        if (left <= 0)
            return;
        timeout_us = std::min(timeout_us, left * 1000);
    }
    const int64_t end = now_ns() / 1000 + timeout_us;
    int64_t partial_end = -1;
    // A line whose start the caller has taken already: its rest gathers
    // first, without a wake-up for its next few characters.
    int64_t gather = std::min(std::min(gather_us(L), partial_wait_us(L)), timeout_us);
    for (;;) {
        const int64_t lines = L.rx.lines_in;
        const int had = L.rx.count;
        int woke = 0;
        if (gather > 0) {
            if (wait_line(L, 0, gather) & woke_other)
                return;
            // Slept while the rest came: read it without asking poll first.
            L.drained_ns = 0;
            fill(L);
            gather = 0;
        }
        if (L.rx.count == had && L.rx.lines_in == lines)
            woke = wait_line(L, wait_input, std::max<int64_t>(0, std::min(end, partial_end < 0 ? end : partial_end) -
                                                                 now_ns() / 1000));
        if ((woke & woke_other) || L.lost || lineio::rx_wakes(L.rx, lines))
            return;
        const int64_t now = now_ns() / 1000;
        if (now >= end)
            return;
        if (L.rx.count > 0) {
            // The start of a line ends the wait once a few more characters'
            // time has gone past where this line should end.
            if (partial_end < 0)
                partial_end = std::min(end, now + partial_wait_us(L) + line_left_us(L, 0));
            if (now >= partial_end)
                return;
            // Let the rest of the line gather, awake only for keys and signals.
            gather = std::min(gather_us(L), partial_end - now);
        }
    }
}

// The screen's status line is held back between redraws (transfer/progress.cpp);
// once the line has been quiet this long, what it holds is shown, so that a
// transfer that waits shows where it stands.
enum { screen_quiet_ms = 100 };

void line_idle(HostLine& L, int32_t deadline, int64_t wake_ms)
{
    if (!con_holding(*L.base)) {
        idle(L, deadline, wake_ms);
        return;
    }
    const int64_t show_at = clock_ms(*L.base) + screen_quiet_ms;
    idle(L, deadline, wake_ms < 0 ? show_at : std::min(wake_ms, show_at));
    if (clock_ms(*L.base) >= show_at)
        con_release(*L.base);
}

// ---- The channel's operations ---------------------------------------------

void line_install(HostLine& L) { fill(L); }

uint16_t line_pending(HostLine& L)
{
    fill(L);
    return static_cast<uint16_t>(L.rx.count);
}

// The read's system calls; the loop over the ring is lineio's.
static HostLine& line_of(void* ctx) { return *static_cast<HostLine*>(ctx); }
static void read_fill(void* ctx) { fill(line_of(ctx)); }
static int read_lost(void* ctx) { return line_of(ctx).lost; }
static void read_pay_owed(void* ctx) { pay_owed(line_of(ctx)); }
static void read_wait(void* ctx, int64_t ms)
{
    signals_take();
    wait_line(line_of(ctx), wait_input, ms * 1000);
}

uint16_t line_read(HostLine& L, uint8_t* dst, uint16_t n)
{
    const lineio::ReadCalls calls = {&L, read_fill, read_lost, read_pay_owed, read_wait};
    lineio::rx_read(L.rx, *L.base, calls, dst, n, L.write_wait_ms);
    return n;
}

int line_held(HostLine& L)
{
    fill(L);
    return L.rx.held;
}

// ---- Writing ----------------------------------------------------------------

// Whether what has gone out so far ends a line (flow control characters
// aside), and whether it stops inside a doubled IAC.
static void note_sent(HostLine& L, const uint8_t* p, int n) { lineio::note_sent(L.sent, p, n, L.telnet_on); }

// A write left part way: the next one ends the line it leaves open.
static void leave_write(HostLine& L)
{
    L.cut = 1;
    L.in_write = 0;
    L.sent.split_pair = 0;
}

// The run ends: what it still sends (the terminate) waits for room only for
// the time the end gives the line to empty.
static void note_ending(HostLine& L)
{
    if (L.ending_until < 0)
        L.ending_until = clock_ms(*L.base) + L.drain_ms;
}

// Keys and signals while a write waits: Ctrl-C, typed or sent, ends the run
// as it does in any wait, and a Ctrl-Z stops this end even while the peer
// holds it.
static void take_keys_and_signals(HostLine& L)
{
    signals_take();
    if (console_input() == 3 || interrupt_pending()) {
        note_ending(L);
        leave_write(L);
        check_interrupt(*L.base);
        abort_user(*L.base);
    }
}

// Sends n characters as the system takes them. Returns 0, or -1 when the
// line took nothing for the line wait or is lost.
static int send(HostLine& L, const uint8_t* p, int n)
{
    const int64_t start = clock_ms(*L.base);
    int64_t moved = start;  // the last time the line took anything (or let go a hold)
    L.in_write = 1;
    while (n > 0 && !L.lost && !L.write_error) {
        if (L.rx.owed_len > 0)
            pay_owed(L);
        const int64_t now = clock_ms(*L.base);
        if (lineio::rx_holding(L.rx, now, start, L.hold_limit_ms)) {
            moved = now;
        } else {
            const ssize_t w = write(out_fd(L), p, static_cast<size_t>(n));
            if (w > 0) {
                note_sent(L, p, static_cast<int>(w));
                p += w;
                n -= static_cast<int>(w);
                moved = clock_ms(*L.base);
                continue;
            }
            if (w < 0 && errno == EINTR)
                continue;
            if (w == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
                write_failed(L, w < 0 ? errno : EIO);
                break;
            }
        }
        const int64_t timeout =
            lineio::rx_write_wait(L.rx, now, start, moved, L.write_wait_ms, L.ending_until, L.hold_limit_ms);
        if (timeout == 0)
            break;
        wait_line(L, L.rx.held ? wait_input : wait_input | wait_output, timeout * 1000);
        take_keys_and_signals(L);
    }
    L.in_write = 0;
    L.sent.split_pair = 0;
    if (n > 0) {
        leave_write(L);
        L.in_write = 0;
        return -1;
    }
    if (L.rx.owed_len > 0)
        pay_owed(L);
    return 0;
}

static int send_data(HostLine& L, const uint8_t* p, int n)
{
    if (!L.telnet_on)
        return send(L, p, n);
    // A telnet line doubles each IAC in the data.
    return telnet::send_escaped(
        p, n, [](void* ctx, const uint8_t* q, int k) { return send(*static_cast<HostLine*>(ctx), q, k); }, &L);
}

uint16_t line_write(HostLine& L, const uint8_t* src, uint16_t n)
{
    if (!L.open || L.lost || L.write_error)
        return n;  // what is written now goes nowhere, at once
    // A line left open by an ending signal (a write it cut short, a wait it
    // ended) or by a write given up is ended before the next goes out, or
    // the peer would read the next (a terminate packet) as its tail.
    const int ended = host_signals.ended && !interrupt_pending();
    if (ended) {
        host_signals.ended = 0;
        note_ending(L);
    }
    if (ended || L.cut) {
        L.cut = 0;
        if (L.sent.mid_line) {
            // What the system still holds of that line would only delay the
            // next behind it: a long line of the fast mode takes seconds on
            // a slow line.
            if (L.outq_kind == outq_tty)
                tcflush(out_fd(L), TCOFLUSH);
            const uint8_t cr = '\r';
            if (send(L, &cr, 1) < 0)
                return n;
        }
    }
    // Short when the peer took nothing for the line wait: the line layer
    // counts that as the silence it is.
    if (send_data(L, src, n) < 0 && !L.lost)
        return 0;
    return n;
}

int line_lost(HostLine& L)
{
    if (!L.lost)
        fill(L, 1);
    // After a failed write the peer's last words are read first; one that
    // goes on sending is cut off after a second.
    if (!L.lost && L.write_error && clock_ms(*L.base) - L.write_error_ms >= 1000)
        mark_lost(L, "write", L.write_error);
    return L.lost && L.rx.count == 0;
}

int line_speed(HostLine& L) { return L.speed; }

const char* line_lost_reason(HostLine& L) { return L.lost ? L.lost_reason : nullptr; }

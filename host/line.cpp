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
#include <system_error>
#include <pthread.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "control/abort.h"
#include "host/keyboard.h"
#include "host/lock.h"
#include "host/outq.h"
#include "host/signals.h"
#include "host/wake.h"

HostLine host_line;

// Set while the reader thread runs the interrupt handler, so the handler's
// own status reads do not count as the main line waiting to transmit.
static thread_local int in_interrupt = 0;
static thread_local int on_reader = 0;  // the reader thread, which writes telnet replies

static const char default_line[] = "/dev/ttyS0";


static int fail(const char* call, int err)
{
    std::snprintf(host_line.error, sizeof host_line.error, "ferry: line %.200s: %s: %s", host_line.name, call,
                  std::strerror(err));
    return -1;
}

static int fail_text(const char* what)
{
    std::snprintf(host_line.error, sizeof host_line.error, "ferry: line %.200s: %.280s", host_line.name, what);
    return -1;
}

static long now_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

static long long now_ns()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

// Where characters for the line are written.
static int out_fd() { return host_line.out_fd >= 0 ? host_line.out_fd : host_line.fd; }

// Whether what the main line has written so far ends a line (flow control
// characters aside).
static void note_line_end(const uint8_t* p, int n)
{
    for (int i = n - 1; i >= 0; --i) {
        if (p[i] != i8251::XON && p[i] != i8251::XOFF) {
            host_line.mid_line = p[i] != '\r';
            return;
        }
    }
}

static void flush_gathered();

// One system call per character would cost more than the line is worth at
// high speeds: gather until the credit is used up or the write ends.
static void gather(uint8_t c)
{
    HostLine& L = host_line;
    L.tx_buf[L.tx_len++] = c;
    --L.tx_credit;
    if (c == i8251::XON || L.tx_len == static_cast<int>(sizeof L.tx_buf))
        flush_gathered();
}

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

static int setup_tty(int fd, const char* speed)
{
    HostLine& L = host_line;
    speed_t code = 0;
    int bps = 0;
    if (speed && *speed && speed_code(speed, &code, &bps) < 0) {
        char what[128];
        std::snprintf(what, sizeof what, "FERRY_SPEED=%.40s is not a speed this host knows", speed);
        return fail_text(what);
    }
    if (tcgetattr(fd, &L.original) < 0)
        return fail("tcgetattr", errno);
    termios t = L.original;
    cfmakeraw(&t);
    t.c_cflag |= CLOCAL | CREAD;
#ifdef CRTSCTS
    t.c_cflag &= ~CRTSCTS;  // the driver does the flow control, in band
#endif
    t.c_iflag &= ~(IXON | IXOFF | IXANY);
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    if (bps) {
        cfsetispeed(&t, code);
        cfsetospeed(&t, code);
    }
    if (tcsetattr(fd, TCSANOW, &t) < 0)
        return fail("tcsetattr", errno);
    L.tty = 1;  // from here on the end restores the settings found
    if (tcgetattr(fd, &L.applied) < 0)
        return fail("tcgetattr after setting", errno);
    if (const char* what = setting_not_taken(t, L.applied)) {
        char text[128];
        std::snprintf(text, sizeof text, "the device did not take the setting: %s", what);
        return fail_text(text);
    }
    L.speed = bps ? bps : speed_bps(cfgetospeed(&L.applied));
    L.outq_kind = outq_tty;
    return 0;
}

// ---- Opening ------------------------------------------------------------

static int open_device(const char* path, const char* speed)
{
    HostLine& L = host_line;
    // The lock file first, so that a line another program uses is not even
    // opened (which would raise its control lines). No TIOCEXCL: a process
    // killed outright would leave it on a pty, and only root could open it.
    char why[400];
    if (lock_take(path, why, sizeof why) < 0)
        return fail_text(why);
    // O_NONBLOCK: do not wait for a carrier that a three-wire cable never shows.
    int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return fail("open", errno);
    L.fd = fd;
    L.owned = 1;
    if (flock(fd, LOCK_EX | LOCK_NB) < 0) {
        if (errno == EWOULDBLOCK)
            return fail_text("in use by another program (it holds the lock)");
        return fail("flock", errno);
    }
    L.locked = 1;
    if (!isatty(fd))
        return fail("tcgetattr", ENOTTY);
    // Left non-blocking: writes wait for room in a wait of their own.
    return setup_tty(fd, speed);
}

static int socket_outq_kind(int fd)
{
    sockaddr_storage addr;
    socklen_t len = sizeof addr;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) < 0)
        return outq_unknown;
    return addr.ss_family == AF_INET || addr.ss_family == AF_INET6 ? outq_tcp : outq_unknown;
}

static int open_descriptor(const char* number, const char* speed)
{
    HostLine& L = host_line;
    char* end = nullptr;
    errno = 0;
    long n = std::strtol(number, &end, 10);
    if (errno || end == number || *end != '\0' || n < 0 || n > 1 << 20)
        return fail_text("not a descriptor number");
    int fd = static_cast<int>(n);
    if (fcntl(fd, F_GETFL) < 0)
        return fail("fcntl", errno);
    L.fd = fd;
    L.owned = 0;  // the caller's: left open at the end
    if (isatty(fd))
        return setup_tty(fd, speed);
    L.outq_kind = socket_outq_kind(fd);
    return 0;
}

// Standard input and output, as a terminal program hands its line to the
// transfer program it runs. The terminal program has set the line up and
// puts it back afterwards, so it is set up here only when FERRY_SPEED asks.
static int open_stdio(const char* speed)
{
    HostLine& L = host_line;
    if (fcntl(0, F_GETFL) < 0)
        return fail("fcntl standard input", errno);
    if (fcntl(1, F_GETFL) < 0)
        return fail("fcntl standard output", errno);
    L.fd = 0;
    L.out_fd = 1;
    L.owned = 0;
    L.stdio = 1;
    if (speed && *speed && isatty(0) && setup_tty(0, speed) < 0)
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
static int connect_with_limit(int fd, const sockaddr* addr, socklen_t len)
{
    if (connect(fd, addr, len) == 0)
        return 0;
    if (errno != EINPROGRESS)
        return -1;
    const long until = now_ms() + host_line.connect_ms;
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
        pollfd fds[2] = {{fd, POLLOUT, 0}, {host_wake.read_fd, POLLIN, 0}};
        int r = poll(fds, host_wake.read_fd >= 0 ? 2 : 1, static_cast<int>(left < 200 ? left : 200));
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
static int open_tcp(const char* where, const char* form)
{
    HostLine& L = host_line;
    char host[256];
    const char* colon = std::strrchr(where, ':');
    // The system would take a larger number modulo 65536: another port.
    if (colon && colon[1] != '\0' && telnet::port_number(colon + 1) < 0) {
        char text[128];
        std::snprintf(text, sizeof text, "the port %.40s is not a number from 1 to 65535", colon + 1);
        return fail_text(text);
    }
    if (!colon || colon == where || colon[1] == '\0' || static_cast<size_t>(colon - where) >= sizeof host) {
        char text[64];
        std::snprintf(text, sizeof text, "expected %s:HOST:PORT", form);
        return fail_text(text);
    }
    std::memcpy(host, where, colon - where);
    host[colon - where] = '\0';
    char* h = host;
    size_t hl = std::strlen(h);
    if (hl >= 2 && h[0] == '[' && h[hl - 1] == ']') {  // [::1]
        h[hl - 1] = '\0';
        ++h;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    int gai = getaddrinfo(h, colon + 1, &hints, &list);
    if (gai != 0) {
        char text[300];
        std::snprintf(text, sizeof text, "getaddrinfo: %s", gai_strerror(gai));
        return fail_text(text);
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
        if (connect_with_limit(fd, a->ai_addr, a->ai_addrlen) == 0) {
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
        return fail(call, err);
    L.owned = 1;
    // Blocking for the telnet negotiation; the writes of the run are made
    // non-blocking once the line is open.
    int fl = fcntl(L.fd, F_GETFL);
    if (fl < 0 || fcntl(L.fd, F_SETFL, fl & ~O_NONBLOCK) < 0)
        return fail("fcntl", errno);
    int one = 1;
    if (setsockopt(L.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) < 0)
        return fail("setsockopt TCP_NODELAY", errno);
    L.outq_kind = outq_tcp;
    return 0;
}

static int open_rfc2217(const char* where, const char* speed)
{
    HostLine& L = host_line;
    char text[300];
    const char* colon = std::strrchr(where, ':');
    if (colon && colon[1] != '\0' && telnet::port_number(colon + 1) < 0) {
        std::snprintf(text, sizeof text, "the port %.40s is not a number from 1 to 65535", colon + 1);
        return fail_text(text);
    }
    char* end = nullptr;
    errno = 0;
    const long baud = speed && *speed ? std::strtol(speed, &end, 10) : 0;
    if (speed && *speed && (errno || *end != '\0' || baud < 1 || baud > 0x7fffffff)) {
        std::snprintf(text, sizeof text, "FERRY_SPEED=%.40s is not a speed in bits per second", speed);
        return fail_text(text);
    }
    if (open_tcp(where, "rfc2217") < 0)
        return -1;
    const long got = telnet::negotiate(L.telnet, L.fd, static_cast<uint32_t>(baud), L.connect_ms, text, sizeof text);
    if (got < 0)
        return fail_text(text);
    L.telnet_on = 1;
    L.speed = got <= 0x7fffffff ? static_cast<int>(got) : 0;
    return 0;
}

// ---- The receive interrupt ------------------------------------------------

static void mark_lost(const char* what, int err)
{
    int expected = 0;
    if (!host_line.lost.compare_exchange_strong(expected, 1))
        return;
    if (err)
        std::snprintf(host_line.lost_reason, sizeof host_line.lost_reason, "%.200s: %s: %s", host_line.name, what,
                      std::strerror(err));
    else
        std::snprintf(host_line.lost_reason, sizeof host_line.lost_reason, "%.200s: %s", host_line.name, what);
    host_line.lost.store(2, std::memory_order_release);
    wake_now();
}

// The reader has taken all the peer sent before its end: the line is lost,
// for the reason of a write that failed first, if one did.
static void reader_ends(const char* what, int err)
{
    const int write_err = host_line.write_error.load();
    if (write_err)
        mark_lost("write", write_err);
    else
        mark_lost(what, err);
}

static void interrupt(uint8_t c)
{
    std::lock_guard<std::mutex> hold(host_line.masked);
    host_line.rx_data = c;
    host_line.rx_ready = 1;
    i8251::Vector handler = host_line.vector.load();
    if (handler) {
        in_interrupt = 1;
        handler();
        in_interrupt = 0;
    }
    // Nobody collects characters before the driver is installed.
    host_line.rx_ready = 0;
}

// Characters read before the driver is installed would have no handler to
// take them and be lost: a sender started just after its receiver would miss
// the first offer. So nothing is read until then.
static int wait_for_install()
{
    HostLine& L = host_line;
    while (!L.vector.load()) {
        pollfd stop = {L.stop_read, POLLIN, 0};
        if (poll(&stop, 1, 1) > 0)
            return -1;
    }
    return 0;
}

static void write_raw(const uint8_t* p, int n);

// A telnet line's data, taken in place out of what the server sent; its
// requests are answered from here.
static int telnet_data(uint8_t* buf, int n)
{
    telnet::Parser& t = host_line.telnet;
    n = telnet::filter(t, buf, n, buf);
    if (t.reply_len) {
        write_raw(t.reply, t.reply_len);
        t.reply_len = 0;
    }
    return n;
}

// A port's ring that is full loses what comes next; here the system holds
// it instead, and the peer, stopped by the XOFF the ring has sent, soon
// stops sending. So the reader waits for room rather than drop a character.
static int wait_for_room()
{
    HostLine& L = host_line;
    while (i8251::driver.rx_count.load(std::memory_order_relaxed) >= i8251::ring_bytes - 1 && L.vector.load()) {
        wake_now();  // the main line takes from the ring when it wakes
        pollfd stop = {L.stop_read, POLLIN, 0};
        if (poll(&stop, 1, 1) > 0)
            return -1;
    }
    return 0;
}

// When the main line is woken. A whole line (its CR) wakes it at once, and
// so does a ring filling towards the XOFF level; the start of a line wakes
// it only after the time a few more characters take on the line, so that a
// trickle costs one wake-up for many characters instead of one for each
// read. Nothing waits for a timer where a line is complete.
enum { wake_fill = 256, wake_chars = 32 };

static int partial_wake_ms()
{
    const int bps = host_line.speed;
    if (bps <= 0)
        return 1;
    const int ms = wake_chars * 10000 / bps;
    return ms < 1 ? 1 : ms > 5 ? 5 : ms;
}

// A fast line delivers a long line a few characters per read, and each read
// costs a wake-up of its own. Once a line has begun, the reader lets the rest
// gather for about as long as the previous line says it still has to run,
// at the rate this line's characters arrive, and stops short of its end by
// a few characters so the CR is never read late. Never more than 2 ms.
struct ReaderPace {
    long line_pos;        // characters of the line in progress
    long last_len;        // characters of the last whole line
    long long read_ns;    // when the last read returned
    long long char_ns;    // smoothed time a character takes to arrive
};

enum { pace_margin_chars = 16, pace_max_us = 2000, pace_min_us = 200 };

// Takes one read's characters; returns how long to let the line gather, in us.
static long pace_read(ReaderPace& p, const uint8_t* buf, int n)
{
    const long long t = now_ns();
    int last_cr = -1;
    for (int i = 0; i < n; ++i)
        if (buf[i] == '\r')
            last_cr = i;
    long us = 0;
    if (last_cr >= 0) {
        int start = last_cr - 1;
        while (start >= 0 && buf[start] != '\r')
            --start;
        p.last_len = (start < 0 ? p.line_pos : 0) + (last_cr - start - 1);
        p.line_pos = n - last_cr - 1;
    } else {
        if (p.line_pos > 0 && p.read_ns > 0 && n > 0) {
            const long long sample = (t - p.read_ns) / n;
            p.char_ns = p.char_ns ? (3 * p.char_ns + sample) / 4 : sample;
        }
        p.line_pos += n;
        const long left = p.last_len - p.line_pos - pace_margin_chars;
        if (left > 0 && p.char_ns > 0)
            us = static_cast<long>(std::min<long long>(pace_max_us, left * p.char_ns / 1000));
    }
    p.read_ns = t;
    return us >= pace_min_us ? us : 0;
}

static void pace_sleep(long us)
{
    timespec ts = {0, us * 1000L};
    while (nanosleep(&ts, &ts) < 0 && errno == EINTR) {
    }
}

static void reader_main()
{
    HostLine& L = host_line;
    on_reader = 1;
    uint8_t buf[512];
    if (wait_for_install() < 0)
        return;
    if (L.telnet.held_len) {  // what came during the telnet negotiation
        for (int i = 0; i < L.telnet.held_len; ++i)
            interrupt(L.telnet.held[i]);
        L.telnet.held_len = 0;
        wake_now();
    }
    long wake_at = -1;  // a wake-up owed for the start of a line
    ReaderPace pace = {0, 0, 0, 0};
    for (;;) {
        pollfd fds[2] = {{L.fd, POLLIN, 0}, {L.stop_read, POLLIN, 0}};
        const long left = wake_at < 0 ? -1 : std::max(0L, wake_at - now_ms());
        int r = poll(fds, 2, static_cast<int>(left));
        if (r == 0) {
            wake_now();
            wake_at = -1;
            continue;
        }
        if (r < 0) {
            if (errno == EINTR)
                continue;
            reader_ends("poll", errno);
            return;
        }
        if (fds[1].revents)
            return;
        if (fds[0].revents & POLLNVAL) {
            reader_ends("poll", EBADF);
            return;
        }
        if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR)))
            continue;
        ssize_t n = read(L.fd, buf, sizeof buf);
        if (n > 0) {
            const int got = L.telnet_on ? telnet_data(buf, static_cast<int>(n)) : static_cast<int>(n);
            int whole = 0;
            for (int i = 0; i < got; ++i) {
                if (wait_for_room() < 0)
                    return;
                interrupt(buf[i]);
                whole |= buf[i] == '\r';
            }
            if (whole || i8251::driver.rx_count.load(std::memory_order_relaxed) >= wake_fill) {
                wake_now();
                wake_at = -1;
            } else if (got > 0 && wake_at < 0) {
                wake_at = now_ms() + partial_wake_ms();
            }
            if (const long us = pace_read(pace, buf, got))
                pace_sleep(us);
        } else if (n == 0) {
            reader_ends("end of file", 0);
            return;
        } else if (errno != EINTR && errno != EAGAIN) {
            reader_ends("read", errno);
            return;
        }
    }
}

static int start_reader()
{
    HostLine& L = host_line;
    int fds[2];
    if (pipe(fds) < 0)
        return fail("pipe", errno);
    L.stop_read = fds[0];
    L.stop_write = fds[1];
    fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    fcntl(fds[1], F_SETFD, FD_CLOEXEC);
    // Signals are the main thread's: its waits are the ones they must end.
    sigset_t block, old;
    sigemptyset(&block);
    signals_main_thread_only(&block);
    pthread_sigmask(SIG_BLOCK, &block, &old);
    try {
        L.reader = std::thread(reader_main);
    } catch (const std::system_error& e) {
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        return fail("pthread_create", e.code().value());
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return 0;
}

// ---- Open and close -----------------------------------------------------

static void reset_line()
{
    HostLine& L = host_line;
    L.fd = L.out_fd = -1;
    L.stdio = 0;
    L.outq_kind = outq_unknown;
    L.owned = L.locked = L.tty = L.speed = 0;
    L.error[0] = '\0';
    L.vector.store(nullptr);
    L.rx_data = 0;
    L.rx_ready = 0;
    L.tx_len = 0;
    L.mid_line = 0;
    L.tx_credit = 0;
    L.tx_waiting = 0;
    L.tx_backoff_ms = 0;
    L.ending = L.stalled = L.cut = 0;
    L.ending_until = 0;
    L.write_error.store(0);
    L.write_error_ms.store(0);
    L.flags_fd = -1;
    L.flags_found = 0;
    L.stop_read = L.stop_write = -1;
    L.lost.store(0);
    L.lost_reason[0] = '\0';
    L.telnet_on = 0;
    L.telnet = telnet::Parser{};
}

// A write must never wait inside the system, where no key, signal or time
// limit reaches it: the line's written descriptor is made non-blocking, and
// a descriptor that is not ours gets its flags back at the end.
static int writes_without_blocking()
{
    HostLine& L = host_line;
    const int fd = out_fd();
    const int fl = fcntl(fd, F_GETFL);
    if (fl < 0)
        return fail("fcntl", errno);
    if (fl & O_NONBLOCK)
        return 0;
    if (fcntl(fd, F_SETFL, fl | O_NONBLOCK) < 0)
        return fail("fcntl", errno);
    L.flags_fd = fd;
    L.flags_found = fl;
    return 0;
}

static void flags_back()
{
    HostLine& L = host_line;
    if (L.flags_fd >= 0)
        fcntl(L.flags_fd, F_SETFL, L.flags_found);
}

int line_open(const char* where, const char* speed)
{
    HostLine& L = host_line;
    line_close();
    reset_line();
    if (!where || !*where)
        where = default_line;
    std::snprintf(L.name, sizeof L.name, "%s", where);
    if (wake_open() < 0)
        return fail("pipe", errno);

    int r;
    if (std::strncmp(where, "fd:", 3) == 0)
        r = open_descriptor(where + 3, speed);
    else if (std::strcmp(where, "stdio") == 0)
        r = open_stdio(speed);
    else if (std::strncmp(where, "tcp:", 4) == 0)
        r = open_tcp(where + 4, "tcp");
    else if (std::strncmp(where, "rfc2217:", 8) == 0)
        r = open_rfc2217(where + 8, speed);
    else
        r = open_device(where, speed);
    if (r == 0)
        r = writes_without_blocking();
    if (r == 0)
        r = start_reader();
    L.open = 1;  // even half open: close undoes what was done
    if (r < 0) {
        line_close();
        return -1;
    }
    return 0;
}

// Reads, without waiting, what the line held when it was opened.
static int read_waiting(uint8_t* buf, int size)
{
    HostLine& L = host_line;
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
            break;  // the reader finds out what went wrong
        if (n < size)
            n += static_cast<int>(r);
    }
    return n;
}

void line_drop_stale(int (*keep)(const char* line))
{
    HostLine& L = host_line;
    telnet::Parser& t = L.telnet;
    uint8_t in[telnet::held_max];
    int n;
    if (L.telnet_on) {
        n = t.held_len;
        std::memcpy(in, t.held, static_cast<size_t>(n));
    } else {
        n = read_waiting(in, static_cast<int>(sizeof in));
    }
    t.held_len = 0;
    if (!keep)
        return;
    int start = 0;
    for (int i = 0; i < n; ++i) {
        if (in[i] != '\r')
            continue;
        char text[256];  // longer lines the line reader cuts: never an offer
        int len = 0;
        for (int j = start; j < i && len < static_cast<int>(sizeof text) - 1; ++j)
            if (in[j] != 0)
                text[len++] = static_cast<char>(in[j]);
        text[len] = '\0';
        if (i - start < static_cast<int>(sizeof text) - 1 && keep(text)) {
            std::memcpy(t.held + t.held_len, in + start, static_cast<size_t>(i + 1 - start));
            t.held_len += i + 1 - start;
        }
        start = i + 1;
    }
    // The start of a line that is arriving now.
    std::memcpy(t.held + t.held_len, in + start, static_cast<size_t>(n - start));
    t.held_len += n - start;
}

// Waits, for a short time at most, until the host has sent what it holds.
static void drain()
{
    HostLine& L = host_line;
    if (L.outq_kind != outq_tty || L.lost.load() || L.write_error.load() || L.stalled)
        return;
    const long until = now_ms() + L.drain_ms;
    while (line_outq(out_fd(), L.outq_kind) > 0 && now_ms() < until) {
        timespec pause = {0, 5 * 1000000L};
        nanosleep(&pause, nullptr);
    }
}

void line_close()
{
    HostLine& L = host_line;
    if (!L.open)
        return;
    L.open = 0;
    if (L.reader.joinable()) {
        const char c = 0;
        ssize_t w = write(L.stop_write, &c, 1);
        (void)w;
        L.reader.join();
    }
    if (L.stop_read >= 0)
        close(L.stop_read);
    if (L.stop_write >= 0)
        close(L.stop_write);
    L.stop_read = L.stop_write = -1;
    L.vector.store(nullptr);
    if (L.fd >= 0) {
        flush_gathered();
        drain();
        flags_back();
        if (L.tty)
            tcsetattr(L.fd, TCSANOW, &L.original);
        if (L.locked)
            flock(L.fd, LOCK_UN);
        if (L.owned)
            close(L.fd);
    }
    lock_release();
    L.fd = L.out_fd = -1;
    L.flags_fd = -1;
    L.tty = L.locked = L.owned = 0;
}

void line_continue()
{
    HostLine& L = host_line;
    if (L.open && L.tty && L.fd >= 0)
        tcsetattr(L.fd, TCSANOW, &L.applied);
}

void line_restore_now()
{
    HostLine& L = host_line;
    flags_back();
    if (L.tty && L.fd >= 0)
        tcsetattr(L.fd, TCSANOW, &L.original);
}

// ---- The port's operations -------------------------------------------------

// What the host may hold unsent. Where it cannot say what it holds, the
// kernel's buffer paces the writes and this is only their size.
static int tx_hold()
{
    const HostLine& L = host_line;
    if (L.outq_kind == outq_unknown)
        return tx_hold_max;
    const long chars = L.speed * static_cast<long>(tx_hold_us) / 10000000L;
    return chars < tx_hold_min ? tx_hold_min : chars > tx_hold_max ? tx_hold_max : static_cast<int>(chars);
}

// Once the run ends, its last packets share one short wait for room: the
// time the end gives the line to empty. 0 once that is over.
static long ending_deadline()
{
    HostLine& L = host_line;
    if (L.ending == 1) {
        L.ending = 2;
        L.ending_until = now_ms() + L.drain_ms;
    }
    return L.ending && now_ms() >= L.ending_until ? 0 : L.ending_until;
}

static int transmitter_ready()
{
    HostLine& L = host_line;
    if (!in_interrupt && (host_signals.ended || interrupt_pending()) && !L.ending)
        L.ending = 1;  // the run is ending: a full line holds it only briefly
    if (!in_interrupt && L.ending && ending_deadline() == 0)
        return 1;  // past the end's wait: what is left is dropped
    if (L.lost.load(std::memory_order_relaxed) || L.write_error.load(std::memory_order_relaxed) ||
        (!in_interrupt && L.stalled))
        return 1;  // what is written now goes nowhere, at once
    if (in_interrupt) {
        int unsent = line_outq(out_fd(), L.outq_kind);
        return unsent < tx_hold();
    }
    if (L.tx_credit > 0)
        return 1;
    // Out of credit: let the host see what was gathered, then ask it.
    line_flush();
    int unsent = line_outq(out_fd(), L.outq_kind);
    if (unsent < 0)
        unsent = 0;  // the host cannot tell: the kernel's buffer decides
    const int hold = tx_hold();
    if (unsent >= hold)
        return 0;
    L.tx_credit = hold - unsent;
    return 1;
}

uint8_t line_read_status()
{
    const int ready = transmitter_ready();
    if (!in_interrupt) {
        host_line.tx_waiting = !ready;
        if (ready)
            host_line.tx_backoff_ms = 0;
    }
    return static_cast<uint8_t>((ready ? i8251::status_tx_ready : 0) |
                                (host_line.rx_ready ? i8251::status_rx_ready : 0));
}

uint8_t line_read_data()
{
    host_line.rx_ready = 0;
    return host_line.rx_data;
}

// Waits until the line can take more, until the deadline (now_ms), a signal
// or Ctrl-C. Returns 0 with room, -1 to give up on the write.
static int wait_to_write(long until)
{
    HostLine& L = host_line;
    int watch_keys = !on_reader;
    for (;;) {
        // A Ctrl-Z must stop this end even while the peer holds the line.
        if (!on_reader)
            signals_take();
        if (interrupt_pending())
            return -1;
        const long left = until - now_ms();
        if (left <= 0)
            return -1;
        pollfd fds[3] = {{out_fd(), POLLOUT, 0}, {on_reader ? L.stop_read : host_wake.read_fd, POLLIN, 0}};
        int n = fds[1].fd >= 0 ? 2 : 1;
        const int key_fd = watch_keys ? console_key_fd() : -1;
        if (key_fd >= 0)
            fds[n++] = {key_fd, POLLIN, 0};
        const int r = poll(fds, n, static_cast<int>(left < 1000 ? left : 1000));
        if (r <= 0)
            continue;
        if (fds[0].revents)
            return 0;  // room, or an error the write reports
        if (fds[1].revents && on_reader)
            return -1;  // the line closes
        if (fds[1].revents)
            wake_drain();  // the waits look again at what woke them
        if (key_fd < 0 || !fds[n - 1].revents)
            continue;
        if (fds[n - 1].revents & (POLLHUP | POLLERR | POLLNVAL)) {
            console_hung_up();
            continue;
        }
        const uint16_t key = console_input();
        if (key == 3)
            note_interrupt();
        else if (key == 0)
            watch_keys = 0;  // input that is no key: not looked at again in this wait
    }
}

// A write that failed: the peer may have closed after a last word (a
// terminate packet) that still waits unread. The reader takes it and then
// calls the line lost; until then what is written goes nowhere.
static void write_failed(int err)
{
    HostLine& L = host_line;
    int expected = 0;
    L.write_error_ms.store(now_ms());
    L.write_error.compare_exchange_strong(expected, err);
    wake_now();
}

enum { xoff_wait_ms = 100 };

static void write_raw(const uint8_t* p, int n)
{
    HostLine& L = host_line;
    // The line wait; at the end (the terminate packet) what is left of the
    // time the end gives the line to empty.
    if (!on_reader)
        ending_deadline();
    // The handler's XOFF holds the mask while it waits: a line that has no
    // room for one character now is not waited on for long.
    const int patience = in_interrupt ? xoff_wait_ms : !on_reader && L.ending ? 0 : L.room_wait_ms;
    long until = patience ? now_ms() + patience : L.ending_until;
    while (n > 0) {
        if (L.lost.load(std::memory_order_relaxed) || L.write_error.load(std::memory_order_relaxed))
            return;
        if (!on_reader && L.stalled)
            return;
        ssize_t w = write(out_fd(), p, static_cast<size_t>(n));
        if (w > 0) {
            if (!in_interrupt)
                note_line_end(p, static_cast<int>(w));
            p += w;
            n -= static_cast<int>(w);
            if (patience)
                until = now_ms() + patience;
            continue;
        }
        if (w < 0 && (errno == EINTR || errno == EAGAIN)) {
            if (errno == EINTR || wait_to_write(until) == 0)
                continue;
            // Ctrl-C: the run is ending, and what waits goes with it. A
            // peer that took nothing for the whole wait: the same, and the
            // caller learns of it.
            if (interrupt_pending()) {
                if (!on_reader)
                    L.ending = L.ending ? L.ending : 1;
            } else if (!on_reader) {
                L.stalled = 1;
                L.cut = L.mid_line;
            }
            return;
        }
        write_failed(w < 0 ? errno : EIO);
        return;
    }
}

static void write_all(const uint8_t* p, int n)
{
    if (!host_line.telnet_on)
        return write_raw(p, n);
    // A telnet line doubles each IAC in the data.
    uint8_t out[2 * sizeof host_line.tx_buf];
    while (n > 0) {
        int used = 0;
        const int w = telnet::escape(p, n, out, static_cast<int>(sizeof out), &used);
        write_raw(out, w);
        p += used;
        n -= used;
    }
}

void line_write_data(uint8_t c)
{
    HostLine& L = host_line;
    if (in_interrupt) {
        // The handler's XOFF goes out at once, ahead of what the main line
        // has gathered.
        write_all(&c, 1);
        return;
    }
    // An ending signal taken in the middle of a line (a wait for the
    // transmitter, a write it cut short) leaves that line open: it is ended
    // before the next goes out, or the peer would read the terminate packet
    // as its tail and never see it.
    if (host_signals.ended && !interrupt_pending()) {
        host_signals.ended = 0;
        L.ending = L.ending ? L.ending : 1;
        if (L.mid_line) {
            // What the system still holds of that line would only delay the
            // terminate packet behind it: a long line of the fast mode takes
            // seconds on a slow line.
            if (L.outq_kind == outq_tty)
                tcflush(out_fd(), TCOFLUSH);
            gather('\r');
        }
    }
    // A line cut short by a peer that took nothing: ended before the next.
    if (L.cut && !L.stalled) {
        L.cut = 0;
        if (L.mid_line)
            gather('\r');
    }
    gather(c);
}

static void flush_gathered()
{
    HostLine& L = host_line;
    if (L.tx_len == 0)
        return;
    const int n = L.tx_len;
    L.tx_len = 0;
    write_all(L.tx_buf, n);
}

int line_flush()
{
    HostLine& L = host_line;
    flush_gathered();
    if (!L.stalled)
        return 0;
    L.stalled = 0;  // the next write tries again
    return -1;
}

void line_end_of_interrupt() {}

void line_mask() { host_line.masked.lock(); }
void line_unmask() { host_line.masked.unlock(); }

i8251::Vector line_get_vector(uint8_t number)
{
    return number == i8251::serial_vector ? host_line.vector.load() : nullptr;
}

void line_set_vector(uint8_t number, i8251::Vector handler)
{
    if (number != i8251::serial_vector)
        return;
    // Not while a character is being handled.
    std::lock_guard<std::mutex> hold(host_line.masked);
    host_line.vector.store(handler);
}

// Lost once what came before the end has been taken from the ring, so that
// a terminate packet the peer sent just before it closed is read first.
int line_lost()
{
    HostLine& L = host_line;
    if (L.lost.load(std::memory_order_acquire) != 2) {
        // A peer that no longer reads but goes on sending never ends the
        // reader's part: the failed write decides after a while.
        const int err = L.write_error.load();
        if (!err || on_reader || now_ms() - L.write_error_ms.load() < lost_after_write_ms)
            return 0;
        mark_lost("write", err);
    }
    return i8251::driver.rx_count.load(std::memory_order_relaxed) == 0;
}

int line_speed() { return host_line.speed; }

const char* line_lost_reason() { return host_line.lost.load(std::memory_order_acquire) == 2 ? host_line.lost_reason : nullptr; }

int line_tx_retry_ms()
{
    HostLine& L = host_line;
    if (!L.tx_waiting)
        return -1;
    if (L.outq_kind == outq_tty && L.speed > 0) {
        // Until the queue is down to the limit: ten bits a character.
        int unsent = line_outq(out_fd(), L.outq_kind);
        int over = unsent - tx_hold() + 1;
        int ms = over > 0 ? static_cast<int>(over * 10000L / L.speed) : 0;
        return ms < 1 ? 1 : ms;
    }
    // No speed to go by: look again soon, then less often.
    L.tx_backoff_ms = L.tx_backoff_ms ? (L.tx_backoff_ms * 2 > 10 ? 10 : L.tx_backoff_ms * 2) : 1;
    return L.tx_backoff_ms;
}

// The host's line under the driver, in this process: over a socketpair, over
// a pty (as a descriptor and by its path) and over TCP on the loopback. The
// far end is the test itself, reading and writing raw bytes.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#if __has_include(<pty.h>)
#include <pty.h>
#else
#include <util.h>  // openpty on macOS and the BSDs
#endif
#include <sys/file.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/abort.h"
#include "base/console.h"
#include "app/run.h"
#include "host/host.h"
#include "host/line.h"
#include "host/lock.h"
#include "support/host_services.h"
#include "packet/channel.h"
#include "packet/line.h"
#include "tests/support/abort_point.h"
#include "transfer/state.h"
#include "support/mem_channel.h"
#include "transfer/session.h"

namespace {

template <class F>
bool eventually(F condition, int ms = 5000)
{
    for (int i = 0; i < ms; ++i) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return condition();
}

// Up to n bytes that the far end receives within the time given.
std::string peer_read(int fd, size_t n, int ms = 5000)
{
    std::string got;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (got.size() < n && std::chrono::steady_clock::now() < until) {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 10) <= 0)
            continue;
        char buf[1024];
        ssize_t r = read(fd, buf, std::min(sizeof buf, n - got.size()));
        if (r <= 0)
            break;
        got.append(buf, static_cast<size_t>(r));
    }
    return got;
}

void peer_write(int fd, const std::string& text)
{
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

// Every byte value but XON and XOFF.
std::string all_data_bytes()
{
    std::string s;
    for (int c = 0; c < 256; ++c)
        if (c != 0x11 && c != 0x13)
            s += static_cast<char>(c);
    return s;
}

std::string take(uint16_t n)
{
    std::string s(n, '\0');
    serial_read(test_session().link, reinterpret_cast<uint8_t*>(&s[0]), n);
    return s;
}

void give(const std::string& s)
{
    serial_write(test_session().link, reinterpret_cast<const uint8_t*>(s.data()), static_cast<uint16_t>(s.size()));
}

bool same_settings(const termios& a, const termios& b)
{
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
           cfgetispeed(&a) == cfgetispeed(&b) && cfgetospeed(&a) == cfgetospeed(&b) &&
           std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

enum Kind { socket_pair, pty_descriptor, pty_path, tcp_loopback };

const char* kind_name(Kind k)
{
    switch (k) {
    case socket_pair: return "socketpair";
    case pty_descriptor: return "pty_descriptor";
    case pty_path: return "pty_path";
    default: return "tcp";
    }
}

// One line and its far end.
struct Wire {
    int peer = -1;   // the far end
    int slave = -1;  // the pty's slave, kept open by the test
    int listener = -1;
    std::string line;
    termios found{};

    void make(Kind kind)
    {
        if (kind == socket_pair) {
            int sv[2];
            ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
            peer = sv[1];
            slave = sv[0];
            line = "fd:" + std::to_string(sv[0]);
        } else if (kind == pty_descriptor || kind == pty_path) {
            ASSERT_EQ(openpty(&peer, &slave, nullptr, nullptr, nullptr), 0);
            ASSERT_EQ(tcgetattr(slave, &found), 0);
            // The far end must see the bytes as sent, not as a terminal would.
            termios raw;
            tcgetattr(peer, &raw);
            cfmakeraw(&raw);
            tcsetattr(peer, TCSANOW, &raw);
            ASSERT_EQ(tcgetattr(slave, &found), 0);
            line = kind == pty_path ? std::string(ttyname(slave)) : "fd:" + std::to_string(slave);
        } else {
            listener = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
            ASSERT_EQ(listen(listener, 1), 0);
            socklen_t len = sizeof a;
            getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
            line = "tcp:127.0.0.1:" + std::to_string(ntohs(a.sin_port));
        }
    }
    void connected()
    {
        if (listener >= 0)
            peer = accept(listener, nullptr, nullptr);
        ASSERT_GE(peer, 0);
    }
    ~Wire()
    {
        for (int fd : {peer, slave, listener})
            if (fd >= 0)
                close(fd);
    }
};

// The lock files of these tests go to a directory of their own, not the
// machine's.
const std::string& test_lock_dir()
{
    static const struct Dir {
        std::string path;
        Dir()
        {
            char tmpl[] = "/tmp/ferry_line_locks.XXXXXX";
            path = mkdtemp(tmpl) ? tmpl : "/nonexistent";
        }
        ~Dir() { rmdir(path.c_str()); }
    } dir;
    return dir.path;
}

int open_named(const std::string& line, const char* speed = nullptr)
{
    Session& s = test_session();
    setenv("FERRY_LOCK_DIR", test_lock_dir().c_str(), 1);
    setenv("FERRY_LINE", line.c_str(), 1);
    if (speed)
        setenv("FERRY_SPEED", speed, 1);
    else
        unsetenv("FERRY_SPEED");
    return host_open_line([](const char*) { return 1; }, s.link);
}

class HostLineTest : public ::testing::TestWithParam<Kind> {
protected:
    Wire wire;

    void SetUp() override
    {
        host_init(test_host());
        host_attach(test_host(), test_session_new().base);
        test_host().line.drain_ms = 200;
        wire.make(GetParam());
        ASSERT_EQ(open_named(wire.line), 0) << test_host().line.error;
        wire.connected();
        serial_install(test_session().link);
    }
    void TearDown() override
    {
        serial_remove(test_session().link);
        host_finish();
        clear_interrupt();
    }
};

TEST_P(HostLineTest, EveryDataByteGoesThroughBothWays)
{
    Session& s = test_session();
    const std::string bytes = all_data_bytes();
    give(bytes);
    EXPECT_EQ(peer_read(wire.peer, bytes.size()), bytes);

    peer_write(wire.peer, bytes);
    ASSERT_TRUE(eventually([&] { return serial_pending(s.link) == bytes.size(); })) << serial_pending(s.link);
    EXPECT_EQ(take(static_cast<uint16_t>(bytes.size())), bytes);
}

TEST_P(HostLineTest, ThisEndStopsThePeerAndLetsItGoOn)
{
    Session& s = test_session();
    peer_write(wire.peer, std::string(600, 'a'));
    ASSERT_TRUE(eventually([&] { return serial_pending(s.link) == 600; })) << serial_pending(s.link);
    EXPECT_EQ(peer_read(wire.peer, 1), "\x13");

    take(258);  // 342 left: not yet
    EXPECT_EQ(peer_read(wire.peer, 1, 50), "");
    take(1);
    EXPECT_EQ(peer_read(wire.peer, 1), "\x11");
    EXPECT_EQ(peer_read(wire.peer, 1, 50), "");
}

TEST_P(HostLineTest, ThePeerStopsThisEndUntilItSendsAgain)
{
    Session& s = test_session();
    peer_write(wire.peer, "\x13");
    ASSERT_TRUE(eventually([] { return line_held(test_host().line) != 0; }));

    std::thread writer([] { give("held"); });
    EXPECT_EQ(peer_read(wire.peer, 4, 200), "");
    peer_write(wire.peer, "z");
    EXPECT_EQ(peer_read(wire.peer, 4), "held");
    writer.join();
    EXPECT_TRUE(eventually([&] { return serial_pending(s.link) == 1; }));
    EXPECT_EQ(take(1), "z");
}

// An XOFF that nothing follows holds for the hold limit, then lets go.
TEST_P(HostLineTest, AHoldWithNothingAfterItEndsByItself)
{
    test_host().line.hold_limit_ms = 300;
    peer_write(wire.peer, "\x13");
    ASSERT_TRUE(eventually([] { return line_held(test_host().line) != 0; }));
    const auto start = std::chrono::steady_clock::now();
    give("held");
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GE(ms, 250);
    EXPECT_LT(ms, 2000);
    EXPECT_EQ(peer_read(wire.peer, 4), "held");
    EXPECT_EQ(line_held(test_host().line), 0);
    test_host().line.hold_limit_ms = i8251::hold_limit_seconds * 1000;
}

TEST_P(HostLineTest, AClosedFarEndIsALostLine)
{
    Session& s = test_session();
    close(wire.peer);  // for a pty, the master: the slave hangs up
    wire.peer = -1;
    ASSERT_TRUE(eventually([&] { return serial_lost(s.link) != 0; }));
    EXPECT_EQ(std::string(serial_lost_reason(s.link)).rfind(wire.line + ": ", 0), 0u) << serial_lost_reason(s.link);

    // Nothing waits on a line that has gone: writes are dropped...
    give(std::string(2000, 'x'));

    // ...and the line reader says why and gives up with too many errors.
    char* text = nullptr;
    size_t size = 0;
    FILE* screen = open_memstream(&text, &size);
    const ConsoleService* saved = test_session().base.services.console;
    capture_screen(test_session().base, screen);
    // A fresh run's line reader over the same port.
    const SerialChannel* port = s.link.port;
    void* ctx = s.link.ctx;
    test_session_new();
    use_channel(s.link, port, ctx);
    char line[256];
    const int code = run_until_abort(s, [&] { receive_line(s.link, line, 255); });
    std::fclose(screen);
    test_session().base.services.console = saved;
    EXPECT_EQ(code, code_errors);
    EXPECT_NE(std::string(text).find("Line lost: " + wire.line + ": "), std::string::npos) << text;
    std::free(text);
}

// Ctrl-C taken in the middle of a line (a write it cut short, a wait for the
// transmitter) must not leave that line open, or the peer reads the
// terminate packet that follows as its tail and never sees it.
TEST_P(HostLineTest, ALineCutByAnEndingSignalIsEndedBeforeTheNext)
{
    struct Case {
        const char* before;
        const char* wire;
    };
    // A terminal drops what it still holds of the cut line, so the peer
    // sees that line's start or nothing of it; a socket passes it all.
    const Case cases[] = {
        {"half a li", "half a li\rT\r"},
        {"a whole line\r", "a whole line\rT\r"},  // nothing added between whole lines
    };
    for (const Case& c : cases) {
        give(c.before);
        raise(SIGINT);
        ASSERT_NE(interrupt_pending(), 0);
        clear_interrupt();  // the run takes it and sends its terminate packet
        give("T\r");
        const std::string want = c.wire;
        std::string got;
        while (got.size() < want.size() && (got.size() < 3 || got.substr(got.size() - 3) != "\rT\r")) {
            std::string more = peer_read(wire.peer, 1);
            if (more.empty())
                break;
            got += more;
        }
        const bool cut = std::string(c.before).back() != '\r';
        if (cut && GetParam() != socket_pair && GetParam() != tcp_loopback) {
            ASSERT_GE(got.size(), 3u) << c.before;
            EXPECT_EQ(got.substr(got.size() - 3), "\rT\r") << c.before;
            EXPECT_EQ(std::string(c.before).substr(0, got.size() - 3), got.substr(0, got.size() - 3)) << c.before;
        } else {
            EXPECT_EQ(got, want) << c.before;
        }
        EXPECT_EQ(peer_read(wire.peer, 1, 20), "") << c.before;
    }
}

// A peer that stops reading must not hang a write for good: once nothing has
// been taken for the line wait, the rest of the line is dropped and the
// protocol's time-outs decide; Ctrl-C ends such a wait at once.
TEST_P(HostLineTest, AWriteThatNothingTakesEndsAfterTheLineWait)
{
    Session& s = test_session();
    test_host().line.write_wait_ms = 300;
    const std::string block(60000, 'x');
    using clock = std::chrono::steady_clock;
    int stalled = 0;
    for (int i = 0; i < 300 && !stalled; ++i) {
        const auto start = clock::now();
        give(block);
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - start).count();
        ASSERT_LT(ms, 3000) << "give " << i;
        stalled = ms >= 300;
    }
    ASSERT_TRUE(stalled) << "the far end's buffers never filled";
    EXPECT_EQ(serial_lost(s.link), 0);

    // Ctrl-C is taken where a write waits (never before it has to).
    test_host().line.write_wait_ms = 5000;
    raise(SIGINT);
    int16_t code = 0;
    for (int i = 0; i < 50 && code == 0; ++i) {
        const auto start = clock::now();
        code = static_cast<int16_t>(run_until_abort(s, [&] { give(block); }));
        ASSERT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - start).count(), 2000);
    }
    EXPECT_EQ(code, code_user);
    clear_interrupt();
    test_host().line.write_wait_ms = default_write_wait_ms;
}

// A peer that sends its last packet and closes: this end's next write fails,
// and what the peer sent is still read before the line counts as lost.
TEST_P(HostLineTest, WhatThePeerSentBeforeClosingIsReadBeforeTheLoss)
{
    Session& s = test_session();
    if (GetParam() != socket_pair && GetParam() != tcp_loopback)
        GTEST_SKIP() << "a pty's slave reads nothing once its master has gone";
    peer_write(wire.peer, "last words\r");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    close(wire.peer);
    wire.peer = -1;
    for (int i = 0; i < 20 && !test_host().line.lost && !test_host().line.write_error; ++i)
        give(std::string(1000, 'y'));
    ASSERT_TRUE(test_host().line.lost || test_host().line.write_error);
    char line[256];
    EXPECT_EQ(receive_line(s.link, line, 255), 0);
    EXPECT_STREQ(line, "last words");
    EXPECT_NE(line_lost(test_host().line), 0);  // and then the line is lost
}

INSTANTIATE_TEST_SUITE_P(Lines, HostLineTest,
                         ::testing::Values(socket_pair, pty_descriptor, pty_path, tcp_loopback),
                         [](const ::testing::TestParamInfo<Kind>& info) { return kind_name(info.param); });

// ---- The terminal's settings ----------------------------------------------

class HostTtyTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        host_init(test_host());
        host_attach(test_host(), test_session_new().base);
        test_host().line.drain_ms = 200;
    }
    void TearDown() override { host_finish(); }
};

TEST_F(HostTtyTest, RawWhileOpenAndAsFoundAfterTheEnd)
{
    Session& s = test_session();
    for (Kind kind : {pty_descriptor, pty_path}) {
        Wire wire;
        wire.make(kind);
        ASSERT_EQ(open_named(wire.line, "115200"), 0) << test_host().line.error;
        serial_install(s.link);

        termios now;
        ASSERT_EQ(tcgetattr(wire.slave, &now), 0);
        EXPECT_EQ(now.c_lflag & (ICANON | ECHO | ISIG), 0u) << kind_name(kind);
        EXPECT_EQ(now.c_iflag & (IXON | IXOFF | ICRNL | ISTRIP), 0u) << kind_name(kind);
        EXPECT_EQ(now.c_oflag & OPOST, 0u) << kind_name(kind);
        EXPECT_EQ(now.c_cflag & CSIZE, static_cast<tcflag_t>(CS8)) << kind_name(kind);
        EXPECT_EQ(now.c_cflag & CRTSCTS, 0u) << kind_name(kind);
        EXPECT_EQ(cfgetospeed(&now), static_cast<speed_t>(B115200)) << kind_name(kind);

        // The last characters go out before the settings go back.
        give("last\r");
        serial_remove(s.link);
        EXPECT_EQ(peer_read(wire.peer, 5), "last\r") << kind_name(kind);
        ASSERT_EQ(tcgetattr(wire.slave, &now), 0);
        EXPECT_TRUE(same_settings(now, wire.found)) << kind_name(kind);
        // A descriptor that was handed in stays open for its owner.
        EXPECT_EQ(fcntl(wire.slave, F_GETFD) >= 0, true);
    }
}

TEST_F(HostTtyTest, LineThatCannotBeOpenedSaysWhyAndTouchesNothing)
{
    Wire pty;
    pty.make(pty_path);
    int closed_port;
    {
        int s = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
        closed_port = ntohs(a.sin_port);
        close(s);
    }
    const std::string refused = "tcp:127.0.0.1:" + std::to_string(closed_port);

    struct Case {
        std::string line;
        const char* speed;
        std::string message;
    };
    const Case cases[] = {
        {"/nonexistent/ttyS9", nullptr, "ferry: line /nonexistent/ttyS9: open: No such file or directory"},
        {"/dev/null", nullptr, "ferry: line /dev/null: tcgetattr: Inappropriate ioctl for device"},
        {"fd:seven", nullptr, "ferry: line fd:seven: not a descriptor number"},
        {"fd:987", nullptr, "ferry: line fd:987: fcntl: Bad file descriptor"},
        {"tcp:localhost", nullptr, "ferry: line tcp:localhost: expected tcp:HOST:PORT"},
        {refused, nullptr, "ferry: line " + refused + ": connect: Connection refused"},
        {pty.line, "12345", "ferry: line " + pty.line + ": FERRY_SPEED=12345 is not a speed this host knows"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(open_named(c.line, c.speed), exit_line_error) << c.line;
        EXPECT_EQ(test_host().line.error, c.message);
        EXPECT_EQ(test_host().line.fd, -1) << c.line;
    }

    // Another program holds the device.
    int other = open(pty.line.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(other, 0);
    ASSERT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(open_named(pty.line), exit_line_error);
    EXPECT_EQ(test_host().line.error, "ferry: line " + pty.line + ": in use by another program (it holds the lock)");
    close(other);

    // A terminal program's lock file, its process alive.
    char name[300];
    ASSERT_EQ(lock_name(pty.line.c_str(), name, sizeof name), 0);
    const std::string lock = test_lock_dir() + "/" + name;
    char text[16];
    std::snprintf(text, sizeof text, "%10d\n", static_cast<int>(getppid()));
    { std::ofstream(lock) << text; }
    EXPECT_EQ(open_named(pty.line), exit_line_error);
    EXPECT_EQ(test_host().line.error, "ferry: line " + pty.line + ": in use by process " + std::to_string(getppid()) +
                                   " (its lock file " + lock + ")");
    unlink(lock.c_str());

    termios now;
    ASSERT_EQ(tcgetattr(pty.slave, &now), 0);
    EXPECT_TRUE(same_settings(now, pty.found));
}

TEST_F(HostTtyTest, TcpLineHasNoDelay)
{
    Session& s = test_session();
    Wire wire;
    wire.make(tcp_loopback);
    ASSERT_EQ(open_named(wire.line), 0) << test_host().line.error;
    int on = 0;
    socklen_t len = sizeof on;
    ASSERT_EQ(getsockopt(test_host().line.fd, IPPROTO_TCP, TCP_NODELAY, &on, &len), 0);
    EXPECT_NE(on, 0);
    serial_install(s.link);
    serial_remove(s.link);
}

}  // namespace

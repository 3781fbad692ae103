// The Windows line under Wine, in this process: over TCP on the loopback and
// over a COM port whose far end is a second COM port (FERRY_TEST_COM and
// FERRY_TEST_PEER, two ends of a pty pair that tests/windows/line.test.sh
// puts behind them); the telnet COM-PORT-OPTION against a small server here;
// and the lines that cannot be opened. The far end is the test itself,
// reading and writing raw bytes.
#include <gtest/gtest.h>

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "base/abort.h"
#include "base/base.h"
#include "base/services.h"
#include "lineio/telnet.h"
#include "win/line_win.h"

namespace {

// ---- The run's base, with a real clock ---------------------------------------

int32_t clock_seconds_now(void*) { return static_cast<int32_t>(std::time(nullptr)); }
int64_t clock_ms_now(void*) { return static_cast<int64_t>(GetTickCount64()); }
const ClockService real_clock = {nullptr, clock_seconds_now, clock_ms_now};

Base& test_base()
{
    static Base base;
    return base;
}

// The abort code fn ended with, or 0 when it returned.
template <class Fn>
int run_until_abort(Fn&& fn)
{
    AbortPoint here;
    AbortPoint* outer = abort_point_swap(test_base(), &here);
    const int code = setjmp(here.where);
    if (code == 0)
        fn();
    abort_point_swap(test_base(), outer);
    return code;
}

const char* env(const char* name)
{
    const char* v = std::getenv(name);
    return v && *v ? v : nullptr;
}

template <class F>
bool eventually(F condition, int ms = 5000)
{
    const ULONGLONG until = GetTickCount64() + static_cast<ULONGLONG>(ms);
    while (GetTickCount64() < until) {
        if (condition())
            return true;
        Sleep(1);
    }
    return condition();
}

// ---- The far end: a socket or the other COM port -------------------------------

struct Peer {
    SOCKET sock = INVALID_SOCKET;
    HANDLE port = INVALID_HANDLE_VALUE;

    // Up to n bytes that arrive within ms.
    std::string read(size_t n, int ms = 5000)
    {
        std::string got;
        const ULONGLONG until = GetTickCount64() + static_cast<ULONGLONG>(ms);
        while (got.size() < n && GetTickCount64() < until) {
            char buf[1024];
            const int want = static_cast<int>(std::min(sizeof buf, n - got.size()));
            int r = 0;
            if (sock != INVALID_SOCKET) {
                fd_set set;
                FD_ZERO(&set);
                FD_SET(sock, &set);
                timeval tv = {0, 10000};
                if (select(0, &set, nullptr, nullptr, &tv) <= 0)
                    continue;
                r = recv(sock, buf, want, 0);
                if (r <= 0)
                    break;
            } else {
                DWORD got_now = 0;
                if (!ReadFile(port, buf, static_cast<DWORD>(want), &got_now, nullptr))
                    break;
                r = static_cast<int>(got_now);  // the port's reads return within 10 ms
            }
            got.append(buf, static_cast<size_t>(r));
        }
        return got;
    }
    void write(const std::string& s)
    {
        if (sock != INVALID_SOCKET) {
            ASSERT_EQ(send(sock, s.data(), static_cast<int>(s.size()), 0), static_cast<int>(s.size()));
            return;
        }
        DWORD put = 0;
        ASSERT_TRUE(WriteFile(port, s.data(), static_cast<DWORD>(s.size()), &put, nullptr));
        ASSERT_EQ(put, s.size());
    }
    void close()
    {
        if (sock != INVALID_SOCKET)
            closesocket(sock);
        if (port != INVALID_HANDLE_VALUE)
            CloseHandle(port);
        sock = INVALID_SOCKET;
        port = INVALID_HANDLE_VALUE;
    }
};

// A listener on the loopback; its port for tcp: and rfc2217: lines.
struct Listener {
    SOCKET sock = INVALID_SOCKET;
    int port = 0;
    Listener()
    {
        sock = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(sock, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(sock, 2);
        int len = sizeof a;
        getsockname(sock, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~Listener() { closesocket(sock); }
};

// The peer's own end of the pty pair: raw, its reads short.
HANDLE open_peer_port(const char* name)
{
    const std::string path = std::string("\\\\.\\") + name;
    HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return h;
    DCB d{};
    d.DCBlength = sizeof d;
    GetCommState(h, &d);
    d.BaudRate = 115200;
    d.ByteSize = 8;
    d.Parity = NOPARITY;
    d.StopBits = ONESTOPBIT;
    d.fOutX = d.fInX = FALSE;
    d.fOutxCtsFlow = d.fOutxDsrFlow = FALSE;
    d.fRtsControl = RTS_CONTROL_ENABLE;
    d.fDtrControl = DTR_CONTROL_ENABLE;
    SetCommState(h, &d);
    COMMTIMEOUTS t{};
    t.ReadIntervalTimeout = MAXDWORD;
    t.ReadTotalTimeoutMultiplier = MAXDWORD;
    t.ReadTotalTimeoutConstant = 10;
    SetCommTimeouts(h, &t);
    PurgeComm(h, PURGE_RXCLEAR | PURGE_TXCLEAR);
    return h;
}

// ---- A line and its far end ------------------------------------------------------

enum Kind { tcp_loopback, com_port };

struct LineTest : ::testing::TestWithParam<Kind> {
    WinLine line;
    Peer peer;
    Listener* listener = nullptr;
    HANDLE wake = nullptr;

    void SetUp() override
    {
        base_start(test_base());
        test_base().services.clock = &real_clock;
        clear_interrupt();
        wake = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        line.base = &test_base();
        line.wake_event = wake;
        line.drain_ms = 200;
        if (GetParam() == com_port) {
            if (!env("FERRY_TEST_COM") || !env("FERRY_TEST_PEER"))
                GTEST_SKIP() << "no COM port pair (FERRY_TEST_COM, FERRY_TEST_PEER)";
            peer.port = open_peer_port(env("FERRY_TEST_PEER"));
            ASSERT_NE(peer.port, INVALID_HANDLE_VALUE) << "the peer's port " << env("FERRY_TEST_PEER");
            ASSERT_EQ(win_line_open(line, env("FERRY_TEST_COM"), "115200"), 0) << line.error;
        } else {
            listener = new Listener;
            const std::string where = "tcp:127.0.0.1:" + std::to_string(listener->port);
            ASSERT_EQ(win_line_open(line, where.c_str(), nullptr), 0) << line.error;
            peer.sock = accept(listener->sock, nullptr, nullptr);
            ASSERT_NE(peer.sock, INVALID_SOCKET);
        }
        win_line_drop_stale(line, nullptr);
        win_line_channel.install(&line);
    }
    void TearDown() override
    {
        win_line_close(line);
        peer.close();
        delete listener;
        if (wake)
            CloseHandle(wake);
        clear_interrupt();
    }

    uint16_t pending() { return win_line_channel.pending(&line); }
    std::string take(uint16_t n)
    {
        std::string s(n, '\0');
        win_line_channel.read(&line, reinterpret_cast<uint8_t*>(&s[0]), n);
        return s;
    }
    void give(const std::string& s)
    {
        win_line_channel.write(&line, reinterpret_cast<const uint8_t*>(s.data()), static_cast<uint16_t>(s.size()));
    }
    // Whether the peer's XOFF holds this end: a write of nothing waits on it.
    bool arrived(size_t n)
    {
        return eventually([&] { return pending() >= n; });
    }
};

std::string all_data_bytes()
{
    std::string s;
    for (int c = 0; c < 256; ++c)
        if (c != 0x11 && c != 0x13)
            s += static_cast<char>(c);
    return s;
}

TEST_P(LineTest, EveryDataByteGoesThroughBothWays)
{
    const std::string bytes = all_data_bytes();
    give(bytes);
    EXPECT_EQ(peer.read(bytes.size()), bytes);
    peer.write(bytes);
    ASSERT_TRUE(arrived(bytes.size())) << pending();
    EXPECT_EQ(take(static_cast<uint16_t>(bytes.size())), bytes);
}

TEST_P(LineTest, ThisEndStopsThePeerAndLetsItGoOn)
{
    peer.write(std::string(600, 'a'));
    ASSERT_TRUE(arrived(600)) << pending();
    EXPECT_EQ(peer.read(1), "\x13");

    take(258);  // 342 left: not yet
    EXPECT_EQ(peer.read(1, 50), "");
    take(1);
    EXPECT_EQ(peer.read(1), "\x11");
    EXPECT_EQ(peer.read(1, 50), "");
}

TEST_P(LineTest, ThePeerStopsThisEndUntilItSendsAgain)
{
    peer.write("\x13");
    Sleep(50);
    EXPECT_EQ(pending(), 0);  // the XOFF is not data
    std::thread writer([&] { give("held"); });
    EXPECT_EQ(peer.read(4, 200), "");
    peer.write("z");
    EXPECT_EQ(peer.read(4), "held");
    writer.join();
    ASSERT_TRUE(arrived(1));
    EXPECT_EQ(take(1), "z");
}

// An XOFF that nothing follows holds for the hold limit, then lets go.
TEST_P(LineTest, AHoldWithNothingAfterItEndsByItself)
{
    line.hold_limit_ms = 300;
    peer.write("\x13");
    Sleep(50);
    pending();
    const ULONGLONG start = GetTickCount64();
    give("held");
    const ULONGLONG ms = GetTickCount64() - start;
    EXPECT_GE(ms, 200u);
    EXPECT_LT(ms, 2000u);
    EXPECT_EQ(peer.read(4), "held");
}

// What waited before the run: only the lines keep says may be this run's, and
// the start of one arriving now.
TEST_P(LineTest, WhatWaitedBeforeTheRunIsDroppedButForTheLinesKept)
{
    win_line_close(line);
    peer.close();
    if (GetParam() == com_port) {
        peer.port = open_peer_port(env("FERRY_TEST_PEER"));
        ASSERT_EQ(win_line_open(line, env("FERRY_TEST_COM"), "115200"), 0) << line.error;
    } else {
        const std::string where = "tcp:127.0.0.1:" + std::to_string(listener->port);
        ASSERT_EQ(win_line_open(line, where.c_str(), nullptr), 0) << line.error;
        peer.sock = accept(listener->sock, nullptr, nullptr);
    }
    peer.write(std::string("T\rold junk\rOFFER 1\rhalf of a", 28));
    Sleep(100);
    win_line_drop_stale(line, [](const char* l) { return strncmp(l, "OFFER", 5) == 0 ? 1 : 0; });
    ASSERT_TRUE(arrived(17)) << pending();
    EXPECT_EQ(take(17), "OFFER 1\rhalf of a");
}

// Ctrl-C (the host's handler notes it and sets the wake event) ends a wait at
// once, and a write the peer holds ends with the user's abort.
TEST_P(LineTest, CtrlCEndsAWaitAndAHeldWrite)
{
    std::thread ctrl_c([&] {
        Sleep(100);
        note_interrupt();
        SetEvent(wake);
    });
    const ULONGLONG start = GetTickCount64();
    win_line_channel.idle(&line, static_cast<int32_t>(std::time(nullptr)) + 30, -1);
    EXPECT_LT(GetTickCount64() - start, 1000u);
    ctrl_c.join();
    EXPECT_NE(interrupt_pending(), 0);
    clear_interrupt();

    peer.write("\x13");
    Sleep(50);
    pending();  // read: the XOFF holds the next write
    std::thread again([&] {
        Sleep(100);
        note_interrupt();
        SetEvent(wake);
    });
    EXPECT_EQ(run_until_abort([&] { give("held"); }), code_user);
    again.join();
    clear_interrupt();
    // Nothing of the held write went: the next (the terminate) goes alone.
    peer.write("go");
    Sleep(50);
    give("T\r");
    EXPECT_EQ(peer.read(2), "T\r");
    EXPECT_EQ(peer.read(1, 50), "");
}

// A wait for the line sleeps until something comes: a character ends it long
// before the time it was given.
TEST_P(LineTest, AWaitEndsWhenALineArrives)
{
    std::thread later([&] {
        Sleep(100);
        peer.write("line\r");
    });
    const ULONGLONG start = GetTickCount64();
    for (int i = 0; i < 10 && pending() < 5; ++i)
        win_line_channel.idle(&line, static_cast<int32_t>(std::time(nullptr)) + 30, clock_ms_now(nullptr) + 3000);
    const ULONGLONG ms = GetTickCount64() - start;
    later.join();
    EXPECT_GE(ms, 50u);
    EXPECT_LT(ms, 1500u);
    EXPECT_EQ(take(5), "line\r");
}

// A peer that stops reading must not hang a write for good: once nothing has
// been taken for the line wait, the rest of the line is dropped; Ctrl-C ends
// such a wait at once.
TEST_P(LineTest, AWriteThatNothingTakesEndsAfterTheLineWait)
{
    line.write_wait_ms = 300;
    const std::string block(60000, 'x');
    int stalled = 0;
    for (int i = 0; i < 300 && !stalled; ++i) {
        const ULONGLONG start = GetTickCount64();
        give(block);
        const ULONGLONG ms = GetTickCount64() - start;
        ASSERT_LT(ms, 3000u) << "give " << i;
        stalled = ms >= 250;
    }
    ASSERT_TRUE(stalled) << "the far end's buffers never filled";
    EXPECT_EQ(win_line_channel.lost(&line), 0);

    // Ctrl-C is taken where a write waits (never before it has to).
    line.write_wait_ms = 5000;
    note_interrupt();
    SetEvent(wake);
    int code = 0;
    for (int i = 0; i < 50 && code == 0; ++i) {
        const ULONGLONG start = GetTickCount64();
        code = run_until_abort([&] { give(block); });
        ASSERT_LT(GetTickCount64() - start, 2000u);
    }
    EXPECT_EQ(code, code_user);
    clear_interrupt();
}

INSTANTIATE_TEST_SUITE_P(Lines, LineTest, ::testing::Values(tcp_loopback, com_port),
                         [](const ::testing::TestParamInfo<Kind>& info) {
                             return std::string(info.param == tcp_loopback ? "tcp" : "com_port");
                         });

// A peer that sends its last words and closes: they are read first, then the
// line is lost and says why.
TEST(WinLineTcp, WhatThePeerSentBeforeClosingIsReadBeforeTheLoss)
{
    base_start(test_base());
    test_base().services.clock = &real_clock;
    Listener listener;
    WinLine line;
    line.base = &test_base();
    line.drain_ms = 200;
    const std::string where = "tcp:127.0.0.1:" + std::to_string(listener.port);
    ASSERT_EQ(win_line_open(line, where.c_str(), nullptr), 0) << line.error;
    SOCKET peer = accept(listener.sock, nullptr, nullptr);
    send(peer, "last words\r", 11, 0);
    Sleep(50);
    closesocket(peer);
    ASSERT_TRUE(eventually([&] { return win_line_channel.pending(&line) == 11; }));
    EXPECT_EQ(win_line_channel.lost(&line), 0);  // not while its last words wait
    uint8_t got[11];
    win_line_channel.read(&line, got, 11);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(got), 11), "last words\r");
    EXPECT_NE(win_line_channel.lost(&line), 0);
    EXPECT_EQ(std::string(win_line_channel.lost_reason(&line)), where + ": end of file");
    // Nothing waits on a line that has gone.
    const std::string more(2000, 'x');
    const ULONGLONG start = GetTickCount64();
    win_line_channel.write(&line, reinterpret_cast<const uint8_t*>(more.data()), 2000);
    EXPECT_LT(GetTickCount64() - start, 500u);
    win_line_close(line);
    win_line_close(line);  // safe to call again
}

// ---- rfc2217: against a small telnet server ---------------------------------------

using namespace telnet;

std::string b(std::initializer_list<int> bytes)
{
    std::string s;
    for (int c : bytes)
        s += static_cast<char>(c);
    return s;
}

// Agrees to every option asked (or refuses COM-PORT-OPTION) and answers each
// setting with what was asked; what the client sent as data is kept.
struct TelnetServer {
    Listener listener;
    int refuse_com_port = 0;
    std::thread thread;
    std::string data;          // the client's data, IAC IAC taken as one
    std::string to_send;       // sent once the settings are through
    volatile LONG done = 0;

    void run()
    {
        SOCKET c = accept(listener.sock, nullptr, nullptr);
        std::string raw;
        size_t i = 0;
        int settings = 0;
        const ULONGLONG until = GetTickCount64() + 5000;
        while (GetTickCount64() < until && !done) {
            fd_set set;
            FD_ZERO(&set);
            FD_SET(c, &set);
            timeval tv = {0, 10000};
            if (select(0, &set, nullptr, nullptr, &tv) > 0) {
                char buf[512];
                const int r = recv(c, buf, sizeof buf, 0);
                if (r <= 0)
                    break;
                raw.append(buf, static_cast<size_t>(r));
            }
            while (i < raw.size()) {
                const uint8_t ch = static_cast<uint8_t>(raw[i]);
                if (ch != IAC) {
                    data += raw[i++];
                    continue;
                }
                if (i + 1 >= raw.size())
                    break;
                const uint8_t v = static_cast<uint8_t>(raw[i + 1]);
                if (v == IAC) {
                    data += raw[i];
                    i += 2;
                } else if (v >= WILL) {
                    if (i + 2 >= raw.size())
                        break;
                    const int option = static_cast<uint8_t>(raw[i + 2]);
                    const int yes = option == COM_PORT ? !refuse_com_port : 1;
                    std::string answer;
                    if (v == WILL)
                        answer = b({IAC, yes ? DO : DONT, option});
                    else if (v == DO)
                        answer = b({IAC, WILL, option});
                    send(c, answer.data(), static_cast<int>(answer.size()), 0);
                    i += 3;
                } else if (v == SB) {
                    const size_t end = raw.find(b({IAC, SE}), i + 2);
                    if (end == std::string::npos)
                        break;
                    std::string body;
                    for (size_t j = i + 2; j < end; ++j) {
                        body += raw[j];
                        if (static_cast<uint8_t>(raw[j]) == IAC)
                            ++j;
                    }
                    const std::string answer =
                        b({IAC, SB, COM_PORT, static_cast<uint8_t>(body[1]) + answer_offset}) + raw.substr(i + 4, end - i - 4) +
                        b({IAC, SE});
                    send(c, answer.data(), static_cast<int>(answer.size()), 0);
                    if (++settings == 5 && !to_send.empty())
                        send(c, to_send.data(), static_cast<int>(to_send.size()), 0);
                    i = end + 2;
                } else {
                    i += 2;
                }
            }
        }
        Sleep(100);
        closesocket(c);
    }
    void start() { thread = std::thread([this] { run(); }); }
    ~TelnetServer()
    {
        done = 1;
        if (thread.joinable())
            thread.join();
    }
};

TEST(WinLineRfc2217, NegotiatesTheSettingsAndEscapesTheData)
{
    base_start(test_base());
    test_base().services.clock = &real_clock;
    TelnetServer server;
    server.to_send = "a" + b({IAC, IAC}) + "b" + b({IAC, 241}) + "c";  // a NOP among the data
    server.start();
    WinLine line;
    line.base = &test_base();
    line.drain_ms = 200;
    const std::string where = "rfc2217:127.0.0.1:" + std::to_string(server.listener.port);
    ASSERT_EQ(win_line_open(line, where.c_str(), "9600"), 0) << line.error;
    win_line_drop_stale(line, nullptr);  // the data before the run is dropped
    EXPECT_EQ(win_line_channel.speed(&line), 9600);
    const std::string out = "x" + b({IAC}) + "y\r";
    win_line_channel.write(&line, reinterpret_cast<const uint8_t*>(out.data()), static_cast<uint16_t>(out.size()));
    ASSERT_TRUE(eventually([&] {
        win_line_channel.pending(&line);
        return server.data.size() >= out.size();
    }));
    server.done = 1;
    server.thread.join();
    EXPECT_EQ(server.data, out);
    win_line_close(line);
}

TEST(WinLineRfc2217, KeptDataArrivesAndARefusalSaysWhy)
{
    base_start(test_base());
    test_base().services.clock = &real_clock;
    {
        TelnetServer server;
        server.to_send = "hi" + b({IAC, IAC}) + "\r";
        server.start();
        WinLine line;
        line.base = &test_base();
        const std::string where = "rfc2217:127.0.0.1:" + std::to_string(server.listener.port);
        ASSERT_EQ(win_line_open(line, where.c_str(), nullptr), 0) << line.error;
        win_line_drop_stale(line, [](const char*) { return 1; });
        ASSERT_TRUE(eventually([&] { return win_line_channel.pending(&line) >= 4; }));
        uint8_t got[4];
        win_line_channel.read(&line, got, 4);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(got), 4), "hi\xff\r");
        win_line_close(line);
    }
    TelnetServer server;
    server.refuse_com_port = 1;
    server.start();
    WinLine line;
    line.base = &test_base();
    const std::string where = "rfc2217:127.0.0.1:" + std::to_string(server.listener.port);
    EXPECT_EQ(win_line_open(line, where.c_str(), "9600"), -1);
    EXPECT_EQ(std::string(line.error), "ferry: line " + where +
                                           ": the server does not agree to COM-PORT-OPTION (it answered DONT "
                                           "COM-PORT-OPTION)");
    EXPECT_EQ(win_line_status(line), exit_line_error);
}

// ---- Lines that cannot be opened ---------------------------------------------------

TEST(WinLineOpen, ALineThatCannotBeOpenedSaysWhy)
{
    base_start(test_base());
    test_base().services.clock = &real_clock;
    int closed_port;
    {
        Listener l;
        closed_port = l.port;
    }
    const std::string refused = "tcp:127.0.0.1:" + std::to_string(closed_port);
    struct Case {
        std::string line;
        const char* speed;
        std::string message;  // the start of it, where the system's words follow
    };
    const std::string not_a_line = ": not a line: expected COMn, \\\\.\\NAME, tcp:HOST:PORT or rfc2217:HOST:PORT";
    const Case cases[] = {
        {"/dev/ttyS0", nullptr, "ferry: line /dev/ttyS0" + not_a_line},
        {"COM0", nullptr, "ferry: line COM0" + not_a_line},
        {"COM3x", nullptr, "ferry: line COM3x" + not_a_line},
        {"COM256", nullptr, "ferry: line COM256" + not_a_line},
        {"COM199", nullptr, "ferry: line COM199: CreateFile: "},
        {"\\\\.\\COM199", nullptr, "ferry: line \\\\.\\COM199: CreateFile: "},
        {"tcp:localhost", nullptr, "ferry: line tcp:localhost: expected tcp:HOST:PORT"},
        {"tcp:localhost:99999", nullptr, "ferry: line tcp:localhost:99999: the port 99999 is not a number from 1 to 65535"},
        {"rfc2217:localhost:23", "fast", "ferry: line rfc2217:localhost:23: FERRY_SPEED=fast is not a speed in bits per second"},
        {refused, nullptr, "ferry: line " + refused + ": connect: "},
    };
    for (const Case& c : cases) {
        WinLine line;
        line.base = &test_base();
        EXPECT_EQ(win_line_open(line, c.line.c_str(), c.speed), -1) << c.line;
        EXPECT_EQ(std::string(line.error).substr(0, c.message.size()), c.message) << line.error;
        EXPECT_GT(strlen(line.error), c.message.size() - (c.message.back() == ' ' ? 0 : 1)) << line.error;
        EXPECT_EQ(win_line_status(line), exit_line_error) << c.line;
        EXPECT_EQ(line.st, nullptr) << c.line;
    }
}

// A port that another program holds is refused, with status 253; so is a
// speed the port does not know how to spell.
TEST(WinLineOpen, APortInUseIsRefused)
{
    const char* com = env("FERRY_TEST_COM");
    if (!com)
        GTEST_SKIP() << "no COM port (FERRY_TEST_COM)";
    base_start(test_base());
    test_base().services.clock = &real_clock;
    WinLine first, second;
    first.base = second.base = &test_base();
    first.drain_ms = 200;
    ASSERT_EQ(win_line_open(first, com, "9600"), 0) << first.error;
    EXPECT_EQ(win_line_channel.speed(&first), 9600);
    EXPECT_EQ(win_line_open(second, com, nullptr), -1);
    const std::string want = std::string("ferry: line ") + com + ": in use by another program (";
    EXPECT_EQ(std::string(second.error).substr(0, want.size()), want) << second.error;
    EXPECT_EQ(win_line_status(second), exit_line_error);
    win_line_close(first);
    ASSERT_EQ(win_line_open(second, com, "fast"), -1);
    EXPECT_EQ(std::string(second.error), std::string("ferry: line ") + com + ": FERRY_SPEED=fast is not a speed in bits per second");
    ASSERT_EQ(win_line_open(second, com, nullptr), 0) << second.error;  // let go at the end: free again
    win_line_close(second);
}

}  // namespace

int main(int argc, char** argv)
{
    WSADATA wd;
    WSAStartup(MAKEWORD(2, 2), &wd);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

#include "win/line_win.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <new>

#include "base/abort.h"
#include "base/clock.h"
#include "base/console.h"
#include "lineio/address.h"
#include "lineio/telnet.h"

static const char default_line[] = "COM1";

enum { kind_none, kind_com, kind_socket };

struct WinLineState {
    int kind = kind_none;
    // A COM port: opened overlapped, one read and one write in flight at a
    // time, each into a buffer of its own (an abort may leave one going).
    HANDLE port = INVALID_HANDLE_VALUE;
    HANDLE claim = nullptr;        // the port's name, claimed for this process
    DCB found{};
    COMMTIMEOUTS found_timeouts{};
    int set_up = 0;                // the settings found are put back at the end
    OVERLAPPED rd{};
    int rd_pending = 0;
    uint8_t rd_buf[lineio::ring_bytes];
    int rd_len = 0, rd_pos = 0;    // read, not yet in the ring
    OVERLAPPED wr{};
    int wr_pending = 0;
    uint8_t wr_buf[4096];
    int wr_len = 0;
    int wr_done = 0;               // what the last write in flight took
    // A socket: non-blocking, its events on one event object.
    SOCKET sock = INVALID_SOCKET;
    HANDLE sock_event = nullptr;
    int wsa = 0;

    int64_t opened_ms = 0;         // the steady clock when the line was opened
    int speed = 0;
    int telnet_on = 0;
    telnet::Parser telnet;
    int held_pos = 0;              // kept from before the run (telnet.held), passed on so far
    lineio::Rx rx;
    lineio::Sent sent;
    int in_write = 0;              // a data write is part way out
    int cut = 0;                   // a write was left part way (abort, silence)
    DWORD write_error = 0;         // a write refused for good (the peer closed)
    int64_t write_error_ms = 0;
    const char* write_call = "";
    int64_t ending_until = -1;     // the run is ending: its last lines share the drain time
    int lost = 0;
    char lost_reason[320] = "";
};

// ---- Words ------------------------------------------------------------------

// The system's words for an error, without the line end and the last full stop.
static const char* reason(DWORD err, char* buf, size_t cap)
{
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, err,
                             MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), buf, static_cast<DWORD>(cap), nullptr);
    while (n > 0 && (buf[n - 1] == '\r' || buf[n - 1] == '\n' || buf[n - 1] == ' ' || buf[n - 1] == '.'))
        --n;
    if (n == 0)
        std::snprintf(buf, cap, "error %lu", static_cast<unsigned long>(err));
    else
        buf[n] = '\0';
    return buf;
}

static int fail(WinLine& L, const char* call, DWORD err)
{
    char why[256];
    std::snprintf(L.error, sizeof L.error, "ferry: line %.200s: %s: %s", L.name, call, reason(err, why, sizeof why));
    return -1;
}

static int fail_text(WinLine& L, const char* what)
{
    std::snprintf(L.error, sizeof L.error, "ferry: line %.200s: %.280s", L.name, what);
    return -1;
}

// long has 32 bits on Windows: the steady clock is kept in 64.
static int64_t now_ms() { return static_cast<int64_t>(GetTickCount64()); }

static void mark_lost(WinLine& L, const char* what, DWORD err)
{
    WinLineState& S = *L.st;
    if (S.lost)
        return;
    S.lost = 1;
    if (S.write_error) {  // the end of a line that had already refused our writes
        what = S.write_call;
        err = S.write_error;
    }
    char why[256];
    if (err)
        std::snprintf(S.lost_reason, sizeof S.lost_reason, "%.200s: %s: %s", L.name, what, reason(err, why, sizeof why));
    else
        std::snprintf(S.lost_reason, sizeof S.lost_reason, "%.200s: %s", L.name, what);
}

// ---- Opening a COM port -------------------------------------------------------

// The device path of a port name: COM3, com3, COM10, \\.\COM10 (or any
// \\.\NAME, as virtual ports are named). Returns 0, or -1 when it is none.
static int port_path(const char* where, char* path, size_t cap)
{
    if (std::strncmp(where, "\\\\.\\", 4) == 0 && where[4] != '\0') {
        std::snprintf(path, cap, "%s", where);
        return 0;
    }
    if (_strnicmp(where, "COM", 3) != 0)
        return -1;
    int n = 0;
    const char* d = where + 3;
    for (; *d >= '0' && *d <= '9' && n <= 255; ++d)
        n = n * 10 + (*d - '0');
    if (d == where + 3 || *d != '\0' || n < 1 || n > 255 || where[3] == '0')
        return -1;
    std::snprintf(path, cap, "\\\\.\\COM%d", n);
    return 0;
}

static int parse_speed(const char* speed, long* bps)
{
    *bps = 0;
    if (!speed || !*speed)
        return 0;
    char* end = nullptr;
    const long v = std::strtol(speed, &end, 10);
    if (*end != '\0' || v < 1 || v > 0x7fffffff)
        return -1;
    *bps = v;
    return 0;
}

// The first of the settings that matter which the port did not take, or null.
static const char* setting_not_taken(const DCB& want, const DCB& got)
{
    if (got.ByteSize != 8)
        return "8 data bits";
    if (got.Parity != NOPARITY)
        return "no parity";
    if (got.StopBits != ONESTOPBIT)
        return "1 stop bit";
    if (got.fOutxCtsFlow || got.fOutxDsrFlow || got.fRtsControl == RTS_CONTROL_HANDSHAKE ||
        got.fDtrControl == DTR_CONTROL_HANDSHAKE)
        return "hardware flow control off";
    if (got.fOutX || got.fInX)
        return "the system's XON/XOFF off";
    if (got.BaudRate != want.BaudRate)
        return "the speed";
    return nullptr;
}

static int set_up_port(WinLine& L, const char* speed)
{
    WinLineState& S = *L.st;
    long bps = 0;
    if (parse_speed(speed, &bps) < 0) {
        char what[128];
        std::snprintf(what, sizeof what, "FERRY_SPEED=%.40s is not a speed in bits per second", speed);
        return fail_text(L, what);
    }
    S.found.DCBlength = sizeof S.found;
    if (!GetCommState(S.port, &S.found))
        return fail(L, "GetCommState", GetLastError());
    if (!GetCommTimeouts(S.port, &S.found_timeouts))
        return fail(L, "GetCommTimeouts", GetLastError());
    DCB d = S.found;
    if (bps)
        d.BaudRate = static_cast<DWORD>(bps);
    d.fBinary = TRUE;
    d.fParity = FALSE;
    d.Parity = NOPARITY;
    d.ByteSize = 8;
    d.StopBits = ONESTOPBIT;
    d.fOutxCtsFlow = d.fOutxDsrFlow = FALSE;
    d.fDsrSensitivity = FALSE;
    d.fDtrControl = DTR_CONTROL_ENABLE;
    d.fRtsControl = RTS_CONTROL_ENABLE;
    d.fOutX = d.fInX = FALSE;  // the flow control is this end's, in band
    d.fTXContinueOnXoff = TRUE;
    d.fErrorChar = d.fNull = FALSE;
    d.fAbortOnError = FALSE;
    if (!SetCommState(S.port, &d))
        return fail(L, "SetCommState", GetLastError());
    S.set_up = 1;  // from here on the end puts the settings found back
    DCB got{};
    got.DCBlength = sizeof got;
    if (!GetCommState(S.port, &got))
        return fail(L, "GetCommState after setting", GetLastError());
    if (const char* what = setting_not_taken(d, got)) {
        char text[128];
        std::snprintf(text, sizeof text, "the port did not take the setting: %s", what);
        return fail_text(L, text);
    }
    // No time-outs: a read waits for what it asks, and asks only for what
    // the port holds, or for the one character a wait waits on.
    COMMTIMEOUTS t{};
    if (!SetCommTimeouts(S.port, &t))
        return fail(L, "SetCommTimeouts", GetLastError());
    S.speed = static_cast<int>(got.BaudRate);
    return 0;
}

// A second ferry is refused even where the system lets two programs open
// one port (a port that a driver emulates): each claims the port's name as
// a named mutex, which goes with the process that holds it, however it ends.
static int claim_port(WinLine& L, const char* path)
{
    WinLineState& S = *L.st;
    char name[300];
    for (const char* space : {"Global\\", "Local\\"}) {
        int n = std::snprintf(name, sizeof name, "%sferry-line-", space);
        for (const char* c = path + 4; *c && n < static_cast<int>(sizeof name) - 1; ++c)
            name[n++] = *c == '\\' ? '_' : static_cast<char>(*c >= 'a' && *c <= 'z' ? *c - 32 : *c);
        name[n] = '\0';
        S.claim = CreateMutexA(nullptr, FALSE, name);
        if (S.claim)
            break;
    }
    if (S.claim && GetLastError() == ERROR_ALREADY_EXISTS)
        return fail_text(L, "in use by another program (another ferry has it)");
    return 0;  // no name to claim: the port's own sharing rule alone
}

static int open_port(WinLine& L, const char* where, const char* speed)
{
    WinLineState& S = *L.st;
    char path[280];
    if (port_path(where, path, sizeof path) < 0)
        return fail_text(L, "not a line: expected COMn, \\\\.\\NAME, tcp:HOST:PORT or rfc2217:HOST:PORT");
    if (claim_port(L, path) < 0)
        return -1;
    // No sharing: a port another program holds is refused here, and none
    // can take it while ferry has it.
    S.port = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    if (S.port == INVALID_HANDLE_VALUE) {
        const DWORD err = GetLastError();
        if (err == ERROR_ACCESS_DENIED || err == ERROR_SHARING_VIOLATION) {
            char why[256], text[320];
            std::snprintf(text, sizeof text, "in use by another program (CreateFile: %s)", reason(err, why, sizeof why));
            return fail_text(L, text);
        }
        return fail(L, "CreateFile", err);
    }
    S.kind = kind_com;
    S.rd.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    S.wr.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (!S.rd.hEvent || !S.wr.hEvent)
        return fail(L, "CreateEvent", GetLastError());
    return set_up_port(L, speed);
}

// ---- Opening a socket -----------------------------------------------------------

// Waits for the socket's events or the wake event, for wait_ms at most;
// what happened on the socket goes to ne (all zero when nothing did).
static void socket_wait(WinLine& L, DWORD wait_ms, WSANETWORKEVENTS* ne)
{
    WinLineState& S = *L.st;
    HANDLE h[2] = {S.sock_event, L.wake_event};
    const DWORD r = WaitForMultipleObjects(L.wake_event ? 2 : 1, h, FALSE, wait_ms);
    if (r == WAIT_OBJECT_0 + 1)
        ResetEvent(L.wake_event);
    std::memset(ne, 0, sizeof *ne);
    WSAEnumNetworkEvents(S.sock, S.sock_event, ne);
}

// Connects without holding Ctrl-C off for the whole of a system time-out.
static int connect_with_limit(WinLine& L, const sockaddr* addr, int len, DWORD* err)
{
    WinLineState& S = *L.st;
    if (connect(S.sock, addr, len) == 0)
        return 0;
    *err = static_cast<DWORD>(WSAGetLastError());
    if (*err != WSAEWOULDBLOCK)
        return -1;
    const int64_t until = now_ms() + L.connect_ms;
    for (;;) {
        const int64_t left = until - now_ms();
        if (left <= 0) {
            *err = WSAETIMEDOUT;
            return -1;
        }
        if (interrupt_pending()) {
            *err = WSAEINTR;
            return -1;
        }
        WSANETWORKEVENTS ne;
        socket_wait(L, static_cast<DWORD>(left < 200 ? left : 200), &ne);
        if (ne.lNetworkEvents & FD_CONNECT) {
            *err = static_cast<DWORD>(ne.iErrorCode[FD_CONNECT_BIT]);
            return *err ? -1 : 0;
        }
    }
}

// form: the line's kind as FERRY_LINE spells it, for the message.
static int open_tcp(WinLine& L, const char* where, const char* form)
{
    WinLineState& S = *L.st;
    char host[256], why[128];
    const char* port = nullptr;
    if (lineio::split_host_port(where, form, host, sizeof host, &port, why, sizeof why) < 0)
        return fail_text(L, why);
    WSADATA wd;
    const int started = WSAStartup(MAKEWORD(2, 2), &wd);
    if (started != 0)
        return fail(L, "WSAStartup", static_cast<DWORD>(started));
    S.wsa = 1;
    S.sock_event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (!S.sock_event)
        return fail(L, "CreateEvent", GetLastError());
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    const int gai = getaddrinfo(host, port, &hints, &list);
    if (gai != 0)
        return fail(L, "getaddrinfo", static_cast<DWORD>(gai));
    DWORD err = WSAECONNREFUSED;
    const char* call = "connect";
    for (addrinfo* a = list; a; a = a->ai_next) {
        S.sock = socket(a->ai_family, a->ai_socktype, a->ai_protocol);
        if (S.sock == INVALID_SOCKET) {
            err = static_cast<DWORD>(WSAGetLastError());
            call = "socket";
            continue;
        }
        // The events make the socket non-blocking too.
        if (WSAEventSelect(S.sock, S.sock_event, FD_CONNECT | FD_READ | FD_WRITE | FD_CLOSE) != 0) {
            err = static_cast<DWORD>(WSAGetLastError());
            call = "WSAEventSelect";
        } else if (connect_with_limit(L, a->ai_addr, static_cast<int>(a->ai_addrlen), &err) == 0) {
            break;
        } else {
            call = "connect";
        }
        closesocket(S.sock);
        S.sock = INVALID_SOCKET;
        if (err == WSAEINTR)
            break;
    }
    freeaddrinfo(list);
    if (S.sock == INVALID_SOCKET)
        return fail(L, call, err);
    S.kind = kind_socket;
    BOOL one = TRUE;
    if (setsockopt(S.sock, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one) != 0)
        return fail(L, "setsockopt TCP_NODELAY", static_cast<DWORD>(WSAGetLastError()));
    return 0;
}

// The telnet negotiation's connection: the socket.
static int conn_send(void* ctx, const uint8_t* p, int n, char* why, size_t cap)
{
    WinLine& L = *static_cast<WinLine*>(ctx);
    const int64_t until = now_ms() + L.connect_ms;
    while (n > 0) {
        const int w = send(L.st->sock, reinterpret_cast<const char*>(p), n, 0);
        if (w > 0) {
            p += w;
            n -= w;
            continue;
        }
        const DWORD err = static_cast<DWORD>(WSAGetLastError());
        char text[256];
        if (w == 0 || err != WSAEWOULDBLOCK || interrupt_pending() || now_ms() >= until) {
            std::snprintf(why, cap, "send: %s", reason(w == 0 ? WSAECONNRESET : err, text, sizeof text));
            return -1;
        }
        WSANETWORKEVENTS ne;
        socket_wait(L, 200, &ne);
    }
    return 0;
}

static int conn_receive(void* ctx, uint8_t* buf, int size, int wait_ms, char* why, size_t cap)
{
    WinLine& L = *static_cast<WinLine*>(ctx);
    for (int tries = 0; tries < 2; ++tries) {
        const int got = recv(L.st->sock, reinterpret_cast<char*>(buf), size, 0);
        if (got == 0)
            return telnet::closed;
        if (got > 0)
            return got;
        const DWORD err = static_cast<DWORD>(WSAGetLastError());
        if (err != WSAEWOULDBLOCK) {
            char text[256];
            std::snprintf(why, cap, "recv: %s", reason(err, text, sizeof text));
            return -1;
        }
        if (tries == 0) {
            WSANETWORKEVENTS ne;
            socket_wait(L, static_cast<DWORD>(wait_ms), &ne);
        }
    }
    return 0;
}

// The negotiation's clock counts from the line's opening, so that it fits
// in a long.
static long conn_now(void* ctx)
{
    return static_cast<long>(now_ms() - static_cast<WinLine*>(ctx)->st->opened_ms);
}

static int open_rfc2217(WinLine& L, const char* where, const char* speed)
{
    WinLineState& S = *L.st;
    char text[300];
    const char* colon = std::strrchr(where, ':');
    if (colon && colon[1] != '\0' && telnet::port_number(colon + 1) < 0) {
        std::snprintf(text, sizeof text, "the port %.40s is not a number from 1 to 65535", colon + 1);
        return fail_text(L, text);
    }
    long baud = 0;
    if (parse_speed(speed, &baud) < 0) {
        std::snprintf(text, sizeof text, "FERRY_SPEED=%.40s is not a speed in bits per second", speed);
        return fail_text(L, text);
    }
    if (open_tcp(L, where, "rfc2217") < 0)
        return -1;
    const telnet::Connection c = {&L, conn_send, conn_receive, conn_now};
    const long got = telnet::negotiate(S.telnet, c, static_cast<uint32_t>(baud), L.connect_ms, text, sizeof text);
    if (got < 0)
        return fail_text(L, text);
    S.telnet_on = 1;
    S.speed = got <= 0x7fffffff ? static_cast<int>(got) : 0;
    return 0;
}

int win_line_open(WinLine& L, const char* where, const char* speed)
{
    win_line_close(L);
    L.error[0] = '\0';
    L.status = 0;
    if (!where || !*where)
        where = default_line;
    std::snprintf(L.name, sizeof L.name, "%s", where);
    L.st = new (std::nothrow) WinLineState;
    if (!L.st)
        return fail_text(L, "out of memory");
    L.st->opened_ms = now_ms();
    int r;
    if (std::strncmp(where, "tcp:", 4) == 0)
        r = open_tcp(L, where + 4, "tcp");
    else if (std::strncmp(where, "rfc2217:", 8) == 0)
        r = open_rfc2217(L, where + 8, speed);
    else
        r = open_port(L, where, speed);
    if (r < 0) {
        char error[sizeof L.error];
        std::memcpy(error, L.error, sizeof error);
        win_line_close(L);
        std::memcpy(L.error, error, sizeof error);
        L.status = exit_line_error;
        return -1;
    }
    return 0;
}

int win_line_status(const WinLine& L) { return L.error[0] ? exit_line_error : 0; }

// ---- Answers owed -----------------------------------------------------------------

static void fill(WinLine& L);

// A write the system refused for good. The peer may have sent its last words
// before it closed (a terminate packet): they are read before the line is
// called lost, so the run sees them first.
static void write_failed(WinLine& L, const char* call, DWORD err)
{
    WinLineState& S = *L.st;
    if (!S.write_error) {
        S.write_error = err ? err : ERROR_GEN_FAILURE;
        S.write_call = call;
        S.write_error_ms = clock_ms(*L.base);
    }
    fill(L);
}

// Hands on what is owed, as far as the system takes it now: on a port the
// flow control goes ahead of the data queued; on a telnet socket never inside
// a doubled IAC of the data.
static void pay_owed(WinLine& L)
{
    WinLineState& S = *L.st;
    lineio::Rx& rx = S.rx;
    while (rx.owed_len > 0 && !S.lost && !S.write_error && !(S.in_write && S.sent.split_pair)) {
        if (S.kind == kind_com) {
            // Refused while the last one is still going out: the next pay.
            if (!TransmitCommChar(S.port, static_cast<char>(rx.owed[0])))
                return;
            lineio::rx_paid(rx, 1);
            continue;
        }
        const int w = send(S.sock, reinterpret_cast<const char*>(rx.owed), rx.owed_len, 0);
        if (w > 0) {
            lineio::rx_paid(rx, w);
            continue;
        }
        const DWORD err = static_cast<DWORD>(WSAGetLastError());
        if (w < 0 && err == WSAEWOULDBLOCK)
            return;
        write_failed(L, "send", w < 0 ? err : WSAECONNRESET);
        return;
    }
    if (S.lost || S.write_error)
        rx.owed_len = 0;
}

// ---- Receiving ------------------------------------------------------------------------

static void receive(WinLine& L, const uint8_t* p, int n) { lineio::rx_receive(L.st->rx, p, n, clock_ms(*L.base)); }

static int room(WinLine& L) { return lineio::rx_room - L.st->rx.count; }

// Reads n bytes that the port holds already, so the read ends at once.
static int port_read_now(WinLine& L, int n)
{
    WinLineState& S = *L.st;
    ResetEvent(S.rd.hEvent);
    S.rd.Offset = S.rd.OffsetHigh = 0;
    DWORD got = 0;
    if (!ReadFile(S.port, S.rd_buf, static_cast<DWORD>(n), &got, &S.rd)) {
        const DWORD err = GetLastError();
        if (err != ERROR_IO_PENDING || !GetOverlappedResult(S.port, &S.rd, &got, TRUE)) {
            mark_lost(L, "ReadFile", err != ERROR_IO_PENDING ? err : GetLastError());
            return -1;
        }
    }
    S.rd_len = static_cast<int>(got);
    S.rd_pos = 0;
    return static_cast<int>(got);
}

// What a port's reads have brought, into the ring. What the port holds is
// read at once, as much as the ring has room for; once it holds nothing, a
// read of one character stays in flight, and a wait waits on it (a read that
// would return with what is there, and otherwise wait for the first
// character, is not what every system's serial driver does).
static void fill_port(WinLine& L)
{
    WinLineState& S = *L.st;
    while (!S.lost) {
        if (S.rd_pos < S.rd_len) {
            const int n = S.rd_len - S.rd_pos < room(L) ? S.rd_len - S.rd_pos : room(L);
            receive(L, S.rd_buf + S.rd_pos, n);
            S.rd_pos += n;
            if (S.rd_pos < S.rd_len)
                return;  // the ring is full
            continue;
        }
        if (room(L) <= 0)
            return;
        DWORD got = 0;
        if (S.rd_pending) {
            if (!GetOverlappedResult(S.port, &S.rd, &got, FALSE)) {
                const DWORD err = GetLastError();
                if (err == ERROR_IO_INCOMPLETE)
                    return;
                S.rd_pending = 0;
                mark_lost(L, "ReadFile", err);
                return;
            }
            S.rd_pending = 0;
            S.rd_len = static_cast<int>(got);
            S.rd_pos = 0;
            continue;
        }
        COMSTAT cs{};
        DWORD errors = 0;
        if (!ClearCommError(S.port, &errors, &cs)) {
            mark_lost(L, "ClearCommError", GetLastError());
            return;
        }
        if (cs.cbInQue > 0) {
            const int n = static_cast<int>(cs.cbInQue) < room(L) ? static_cast<int>(cs.cbInQue) : room(L);
            if (port_read_now(L, n) <= 0)
                return;
            continue;
        }
        ResetEvent(S.rd.hEvent);
        S.rd.Offset = S.rd.OffsetHigh = 0;
        if (ReadFile(S.port, S.rd_buf, 1, &got, &S.rd)) {
            S.rd_len = static_cast<int>(got);
            S.rd_pos = 0;
            if (got == 0)
                return;
            continue;
        }
        const DWORD err = GetLastError();
        if (err == ERROR_IO_PENDING) {
            S.rd_pending = 1;
            return;
        }
        mark_lost(L, "ReadFile", err);
    }
}

// A telnet line's data, taken in place out of what the server sent; its
// requests are answered with what is owed.
static int telnet_data(WinLine& L, uint8_t* buf, int n)
{
    WinLineState& S = *L.st;
    n = telnet::filter(S.telnet, buf, n, buf);
    if (S.telnet.reply_len) {
        lineio::rx_owe(S.rx, S.telnet.reply, S.telnet.reply_len);
        S.telnet.reply_len = 0;
    }
    return n;
}

static void fill_socket(WinLine& L)
{
    WinLineState& S = *L.st;
    while (!S.lost && room(L) > 0) {
        uint8_t buf[lineio::ring_bytes];
        const int want = room(L);
        const int n = recv(S.sock, reinterpret_cast<char*>(buf), want, 0);
        if (n > 0) {
            receive(L, buf, S.telnet_on ? telnet_data(L, buf, n) : n);
            if (n < want)
                break;  // that was all, most likely
            continue;
        }
        if (n == 0) {
            mark_lost(L, "end of file", 0);
            break;
        }
        const DWORD err = static_cast<DWORD>(WSAGetLastError());
        if (err == WSAEWOULDBLOCK)
            break;
        if (err != WSAEINTR)
            mark_lost(L, "recv", err);
    }
}

// Reads what the line has, as much as the ring has room for: first what was
// kept from before the run, then the line.
static void fill(WinLine& L)
{
    WinLineState* S = L.st;
    if (!S)
        return;
    telnet::Parser& t = S->telnet;
    if (S->held_pos < t.held_len) {
        const int n = t.held_len - S->held_pos < room(L) ? t.held_len - S->held_pos : room(L);
        receive(L, t.held + S->held_pos, n);
        S->held_pos += n;
        if (S->held_pos == t.held_len)
            S->held_pos = t.held_len = 0;
    }
    if (S->kind == kind_com)
        fill_port(L);
    else if (S->kind == kind_socket)
        fill_socket(L);
    pay_owed(L);
}

// ---- Before the run -----------------------------------------------------------------

// Reads, without waiting, what the line held when it was opened.
static int read_waiting(WinLine& L, uint8_t* buf, int size)
{
    WinLineState& S = *L.st;
    int n = 0;
    uint8_t drop[512];
    for (;;) {
        uint8_t* to = n < size ? buf + n : drop;
        const int cap = n < size ? size - n : static_cast<int>(sizeof drop);
        int got = 0;
        if (S.kind == kind_socket) {
            u_long queued = 0;
            if (ioctlsocket(S.sock, FIONREAD, &queued) != 0 || queued == 0)
                break;
            got = recv(S.sock, reinterpret_cast<char*>(to), cap < static_cast<int>(queued) ? cap : static_cast<int>(queued), 0);
        } else {
            COMSTAT cs{};
            DWORD errors = 0;
            if (S.rd_pending || !ClearCommError(S.port, &errors, &cs) || cs.cbInQue == 0)
                break;
            OVERLAPPED ov{};
            ov.hEvent = S.rd.hEvent;
            ResetEvent(ov.hEvent);
            DWORD r = 0;
            const DWORD want = cap < static_cast<int>(cs.cbInQue) ? static_cast<DWORD>(cap) : cs.cbInQue;
            if (!ReadFile(S.port, to, want, &r, &ov) &&
                (GetLastError() != ERROR_IO_PENDING || !GetOverlappedResult(S.port, &ov, &r, TRUE)))
                break;  // the next read finds out what went wrong
            got = static_cast<int>(r);
        }
        if (got <= 0)
            break;
        if (n < size)
            n += got;
    }
    return n;
}

void win_line_drop_stale(WinLine& L, KeepLineFn keep)
{
    if (!L.st)
        return;
    telnet::Parser& t = L.st->telnet;
    uint8_t in[telnet::held_max];
    int n;
    if (L.st->telnet_on) {
        n = t.held_len;
        std::memcpy(in, t.held, static_cast<size_t>(n));
    } else {
        n = read_waiting(L, in, static_cast<int>(sizeof in));
    }
    t.held_len = 0;
    if (keep)
        t.held_len = lineio::keep_lines(in, n, keep, t.held);
}

// ---- Waiting ------------------------------------------------------------------------------

enum { wait_input = 1, wait_output = 2 };
enum { woke_line = 1, woke_other = 2 };

// One sleep until the line has something for what (wait_input, wait_output),
// a port's write in flight ends, a key, Ctrl-C, or timeout_ms. What arrives is
// read and what is owed paid. Says what woke it: woke_line for the line,
// woke_other for a key or Ctrl-C, 0 for the time.
static int wait_line(WinLine& L, int what, DWORD timeout_ms)
{
    WinLineState& S = *L.st;
    HANDLE h[4];
    DWORD n = 0;
    int wake_at = -1, key_at = -1;
    if (L.wake_event) {
        wake_at = static_cast<int>(n);
        h[n++] = L.wake_event;
    }
    if (!S.lost && S.kind == kind_com) {
        if ((what & wait_input) && S.rd_pending)
            h[n++] = S.rd.hEvent;
        if (S.wr_pending)
            h[n++] = S.wr.hEvent;
    } else if (!S.lost && S.kind == kind_socket &&
               (((what & wait_input) && room(L) > 0) || (what & wait_output) || S.rx.owed_len > 0)) {
        h[n++] = S.sock_event;
    }
    if (L.console_in) {
        key_at = static_cast<int>(n);
        h[n++] = L.console_in;
    }
    if (S.kind == kind_com && S.rx.owed_len > 0 && timeout_ms > 5)
        timeout_ms = 5;  // TransmitCommChar takes the next one once the last is out
    DWORD r = WAIT_TIMEOUT;
    if (n > 0)
        r = WaitForMultipleObjects(n, h, FALSE, timeout_ms);
    else
        Sleep(timeout_ms);
    int woke = 0;
    if (r >= WAIT_OBJECT_0 && r < WAIT_OBJECT_0 + n) {
        const int at = static_cast<int>(r - WAIT_OBJECT_0);
        if (at == wake_at || at == key_at)
            woke |= woke_other;
        else
            woke |= woke_line;
    }
    if (wake_at >= 0 && WaitForSingleObject(L.wake_event, 0) == WAIT_OBJECT_0) {
        ResetEvent(L.wake_event);
        woke |= woke_other;
    }
    if (key_at >= 0 && WaitForSingleObject(L.console_in, 0) == WAIT_OBJECT_0)
        woke |= woke_other;
    if (S.kind == kind_socket) {
        WSANETWORKEVENTS ne;
        WSAEnumNetworkEvents(S.sock, S.sock_event, &ne);  // resets the event
    }
    fill(L);
    return woke;
}

// Milliseconds until the calendar clock's next whole second, a little past it.
static DWORD ms_to_next_second()
{
    FILETIME ft;
    GetSystemTimeAsFileTime(&ft);
    const uint64_t t = (static_cast<uint64_t>(ft.dwHighDateTime) << 32 | ft.dwLowDateTime) / 10000;
    return static_cast<DWORD>(1000 - t % 1000 + 2);
}

// In whole milliseconds, as the waits take them.
static int64_t partial_wait_ms(WinLine& L) { return lineio::partial_wait_us(L.st->speed) / 1000; }

static void idle(WinLine& L, int32_t deadline, int64_t wake_ms)
{
    WinLineState& S = *L.st;
    fill(L);
    if (clock_seconds(*L.base) >= deadline || interrupt_pending() || S.rx.count > 0 || S.lost)
        return;
    int64_t timeout = ms_to_next_second();
    if (wake_ms >= 0) {
        const int64_t left = wake_ms - clock_ms(*L.base);
        if (left <= 0)
            return;
        timeout = timeout < left ? timeout : left;
    }
    const int64_t end = now_ms() + timeout;
    int64_t partial_end = -1;
    for (;;) {
        const int64_t lines = S.rx.lines_in;
        const int64_t stop = partial_end < 0 ? end : partial_end;
        const int64_t left = stop - now_ms();
        const int woke = wait_line(L, wait_input, static_cast<DWORD>(left > 0 ? left : 0));
        if ((woke & woke_other) || S.lost || lineio::rx_wakes(S.rx, lines))
            return;
        const int64_t now = now_ms();
        if (now >= end)
            return;
        if (S.rx.count > 0) {
            if (partial_end < 0)
                partial_end = end < now + partial_wait_ms(L) ? end : now + partial_wait_ms(L);
            if (now >= partial_end)
                return;
        }
    }
}

// The screen's status line is held back between redraws; once the line has
// been quiet this long, what it holds is shown.
enum { screen_quiet_ms = 100 };

static void line_idle(WinLine& L, int32_t deadline, int64_t wake_ms)
{
    if (!con_holding(*L.base)) {
        idle(L, deadline, wake_ms);
        return;
    }
    const int64_t show_at = clock_ms(*L.base) + screen_quiet_ms;
    idle(L, deadline, wake_ms < 0 ? show_at : wake_ms < show_at ? wake_ms : show_at);
    if (clock_ms(*L.base) >= show_at)
        con_release(*L.base);
}

// ---- Reading ------------------------------------------------------------------------------

// The read's system calls; the loop over the ring is lineio's. The
// channel's operations reach the line the same way.
static WinLine& line_of(void* ctx) { return *static_cast<WinLine*>(ctx); }
static void read_fill(void* ctx) { fill(line_of(ctx)); }
static int read_lost(void* ctx) { return line_of(ctx).st->lost; }
static void read_pay_owed(void* ctx) { pay_owed(line_of(ctx)); }
static void read_wait(void* ctx, int64_t ms) { wait_line(line_of(ctx), wait_input, static_cast<DWORD>(ms)); }

static uint16_t line_read(WinLine& L, uint8_t* dst, uint16_t n)
{
    const lineio::ReadCalls calls = {&L, read_fill, read_lost, read_pay_owed, read_wait};
    lineio::rx_read(L.st->rx, *L.base, calls, dst, n, L.write_wait_ms);
    return n;
}

// ---- Writing ------------------------------------------------------------------------------

// A write left part way: the next one ends the line it leaves open.
static void leave_write(WinLine& L)
{
    L.st->cut = 1;
    L.st->in_write = 0;
    L.st->sent.split_pair = 0;
}

// The run ends: what it still sends (the terminate) waits for room only for
// the time the end gives the line to empty.
static void note_ending(WinLine& L)
{
    if (L.st->ending_until < 0)
        L.st->ending_until = clock_ms(*L.base) + L.drain_ms;
}

// Keys and Ctrl-C while a write waits: Ctrl-C, typed or sent, ends the run as
// it does in any wait.
static void take_keys(WinLine& L)
{
    const uint16_t key = L.console_key ? L.console_key(L.console_ctx) : 0;
    if (key == 3 || interrupt_pending()) {
        note_ending(L);
        leave_write(L);
        check_interrupt(*L.base);
        abort_user(*L.base);
    }
}

// A port's write in flight that has ended: what went is noted. wait: let it
// end (for the drain time at most), else give it up.
static int port_write_done(WinLine& L, int wait)
{
    WinLineState& S = *L.st;
    if (!S.wr_pending)
        return 1;
    DWORD got = 0;
    if (wait && WaitForSingleObject(S.wr.hEvent, static_cast<DWORD>(L.drain_ms)) != WAIT_OBJECT_0)
        CancelIo(S.port);
    if (!GetOverlappedResult(S.port, &S.wr, &got, wait)) {
        const DWORD err = GetLastError();
        if (err == ERROR_IO_INCOMPLETE)
            return 0;
        S.wr_pending = 0;
        S.wr_done = 0;
        if (err != ERROR_OPERATION_ABORTED)
            write_failed(L, "WriteFile", err);
        return 1;
    }
    S.wr_pending = 0;
    S.wr_done = static_cast<int>(got);
    lineio::note_sent(S.sent, S.wr_buf, S.wr_done, 0);
    return 1;
}

// Hands the next piece to the port. Returns how much it took now, 0 when the
// piece is in flight, or -1 when the port refused it.
static int port_write(WinLine& L, const uint8_t* p, int n)
{
    WinLineState& S = *L.st;
    // As much as the buffer takes, as the POSIX line hands the system all
    // it takes: a peer's XOFF holds what follows it.
    const int k = n < static_cast<int>(sizeof S.wr_buf) ? n : static_cast<int>(sizeof S.wr_buf);
    std::memcpy(S.wr_buf, p, static_cast<size_t>(k));
    ResetEvent(S.wr.hEvent);
    S.wr.Offset = S.wr.OffsetHigh = 0;
    DWORD got = 0;
    if (WriteFile(S.port, S.wr_buf, static_cast<DWORD>(k), &got, &S.wr)) {
        lineio::note_sent(S.sent, S.wr_buf, static_cast<int>(got), 0);
        return static_cast<int>(got);
    }
    const DWORD err = GetLastError();
    if (err == ERROR_IO_PENDING) {
        S.wr_pending = 1;
        S.wr_len = k;
        return 0;
    }
    write_failed(L, "WriteFile", err);
    return -1;
}

// Sends n characters as the line takes them. Returns 0, or -1 when the line
// took nothing for the line wait or is lost.
static int send_raw(WinLine& L, const uint8_t* p, int n)
{
    WinLineState& S = *L.st;
    const int64_t start = clock_ms(*L.base);
    int64_t moved = start;  // the last time the line took anything (or let go a hold)
    S.in_write = 1;
    while (n > 0 && !S.lost && !S.write_error) {
        if (S.rx.owed_len > 0)
            pay_owed(L);
        const int64_t now = clock_ms(*L.base);
        if (S.kind == kind_com && S.wr_pending) {
            if (port_write_done(L, 0)) {
                p += S.wr_done;
                n -= S.wr_done;
                moved = clock_ms(*L.base);
                continue;
            }
        } else if (lineio::rx_holding(S.rx, now, start, L.hold_limit_ms)) {
            moved = now;
        } else if (S.kind == kind_com) {
            const int w = port_write(L, p, n);
            if (w > 0) {
                p += w;
                n -= w;
                moved = clock_ms(*L.base);
                continue;
            }
            if (w < 0)
                break;
        } else {
            const int w = send(S.sock, reinterpret_cast<const char*>(p), n, 0);
            if (w > 0) {
                lineio::note_sent(S.sent, p, w, S.telnet_on);
                p += w;
                n -= w;
                moved = clock_ms(*L.base);
                continue;
            }
            const DWORD err = static_cast<DWORD>(WSAGetLastError());
            if (w == 0 || err != WSAEWOULDBLOCK) {
                write_failed(L, "send", w == 0 ? WSAECONNRESET : err);
                break;
            }
        }
        const int64_t timeout =
            lineio::rx_write_wait(S.rx, now, start, moved, L.write_wait_ms, S.ending_until, L.hold_limit_ms);
        if (timeout == 0)
            break;
        wait_line(L, S.rx.held ? wait_input : wait_input | wait_output, static_cast<DWORD>(timeout));
        take_keys(L);
    }
    S.in_write = 0;
    S.sent.split_pair = 0;
    if (n > 0) {
        leave_write(L);
        return -1;
    }
    if (S.rx.owed_len > 0)
        pay_owed(L);
    return 0;
}

static int send_data(WinLine& L, const uint8_t* p, int n)
{
    if (!L.st->telnet_on)
        return send_raw(L, p, n);
    // A telnet line doubles each IAC in the data.
    return telnet::send_escaped(
        p, n, [](void* ctx, const uint8_t* q, int k) { return send_raw(line_of(ctx), q, k); }, &L);
}

static uint16_t line_write(WinLine& L, const uint8_t* src, uint16_t n)
{
    WinLineState* S = L.st;
    if (!S || S->lost || S->write_error)
        return n;  // what is written now goes nowhere, at once
    // A line left open by a write given up (an abort, silence) is ended
    // before the next goes out, or the peer would read the next (a terminate
    // packet) as its tail.
    if (S->cut) {
        S->cut = 0;
        if (S->kind == kind_com && S->wr_pending) {
            // What the port still holds of that line would only delay the next.
            PurgeComm(S->port, PURGE_TXABORT | PURGE_TXCLEAR);
            port_write_done(L, 1);
        }
        if (S->sent.mid_line) {
            const uint8_t cr = '\r';
            if (send_raw(L, &cr, 1) < 0)
                return n;
        }
    }
    // Short when the peer took nothing for the line wait: the line layer
    // counts that as the silence it is.
    if (send_data(L, src, n) < 0 && !S->lost)
        return 0;
    return n;
}

static int line_lost(WinLine& L)
{
    WinLineState* S = L.st;
    if (!S)
        return 0;
    if (!S->lost)
        fill(L);
    // After a failed write the peer's last words are read first; one that
    // goes on sending is cut off after a second.
    if (!S->lost && S->write_error && clock_ms(*L.base) - S->write_error_ms >= 1000)
        mark_lost(L, S->write_call, S->write_error);
    return S->lost && S->rx.count == 0;
}

// ---- Closing --------------------------------------------------------------------------------

// Waits, for a short time at most, until what is owed and queued has gone out.
static void drain(WinLine& L)
{
    WinLineState& S = *L.st;
    const int64_t until = now_ms() + L.drain_ms;
    if (S.kind == kind_com)
        port_write_done(L, 1);
    while (S.rx.owed_len > 0 && !S.lost && !S.write_error && now_ms() < until) {
        pay_owed(L);
        if (S.rx.owed_len > 0)
            Sleep(5);
    }
    if (S.kind != kind_com || S.lost)
        return;
    for (;;) {
        COMSTAT cs{};
        DWORD errors = 0;
        if (!ClearCommError(S.port, &errors, &cs) || cs.cbOutQue == 0 || now_ms() >= until)
            break;
        Sleep(5);
    }
}

void win_line_close(WinLine& L)
{
    WinLineState* S = L.st;
    if (!S)
        return;
    if (S->kind != kind_none)
        drain(L);
    if (S->port != INVALID_HANDLE_VALUE) {
        CancelIo(S->port);
        DWORD got = 0;
        if (S->rd_pending)
            GetOverlappedResult(S->port, &S->rd, &got, TRUE);
        if (S->wr_pending)
            GetOverlappedResult(S->port, &S->wr, &got, TRUE);
        if (S->set_up) {
            SetCommState(S->port, &S->found);
            SetCommTimeouts(S->port, &S->found_timeouts);
        }
        CloseHandle(S->port);
    }
    if (S->claim)
        CloseHandle(S->claim);
    if (S->rd.hEvent)
        CloseHandle(S->rd.hEvent);
    if (S->wr.hEvent)
        CloseHandle(S->wr.hEvent);
    if (S->sock != INVALID_SOCKET)
        closesocket(S->sock);
    if (S->sock_event)
        CloseHandle(S->sock_event);
    if (S->wsa)
        WSACleanup();
    delete S;
    L.st = nullptr;
}

// ---- The channel ------------------------------------------------------------------------------

static void ch_install(void* ctx) { fill(line_of(ctx)); }
// Giving the port back also lets the last packet go out and puts the port's
// settings back.
static void ch_remove(void* ctx) { win_line_close(line_of(ctx)); }
static uint16_t ch_pending(void* ctx)
{
    WinLine& L = line_of(ctx);
    if (!L.st)
        return 0;
    fill(L);
    return static_cast<uint16_t>(L.st->rx.count);
}
static uint16_t ch_read(void* ctx, uint8_t* dst, uint16_t n)
{
    WinLine& L = line_of(ctx);
    if (!L.st) {
        std::memset(dst, 0, n);
        return n;
    }
    return line_read(L, dst, n);
}
static uint16_t ch_write(void* ctx, const uint8_t* src, uint16_t n) { return line_write(line_of(ctx), src, n); }
static uint16_t ch_key(void* ctx)
{
    WinLine& L = line_of(ctx);
    return L.console_key ? L.console_key(L.console_ctx) : 0;
}
static void ch_idle(void* ctx, int32_t deadline, int64_t wake_ms)
{
    WinLine& L = line_of(ctx);
    if (L.st)
        line_idle(L, deadline, wake_ms);
}
static int ch_lost(void* ctx) { return line_lost(line_of(ctx)); }
static const char* ch_lost_reason(void* ctx)
{
    WinLine& L = line_of(ctx);
    return L.st && L.st->lost ? L.st->lost_reason : nullptr;
}
static int ch_speed(void* ctx) { return line_of(ctx).st ? line_of(ctx).st->speed : 0; }

const SerialChannel win_line_channel = {
    ch_install, ch_remove, ch_pending,     ch_read,  ch_write, ch_key,
    ch_idle,    ch_lost,   ch_lost_reason, ch_speed,
};

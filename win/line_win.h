// The Win32 platform's serial line, as the program's serial channel.
//
// FERRY_LINE names the line: a COM port (COM3, COM10, \\.\COM10; default
// COM1), tcp:HOST:PORT, or rfc2217:HOST:PORT (telnet with the COM-PORT-OPTION)
// through Winsock. A COM port is set to FERRY_SPEED, 8N1, no hardware flow
// control, and opened exclusively: a port another program holds is refused
// with status 253 (there are no lock files on Windows).
//
// The flow control is ferry's own, as on POSIX (lineio/): XOFF goes out once
// 512 characters wait unread, XON once a take leaves 341 or fewer; a received
// XON is dropped, a received XOFF is dropped and holds the transmitter until
// anything else arrives or for the hold limit. Waits are overlapped I/O and
// WaitForMultipleObjects on the line, the console input and the wake event,
// so an idle ferry spends no CPU.
#pragma once
#include <cstdint>

#include "lineio/rx.h"
#include "packet/channel.h"

struct Base;

struct WinLineState;  // the port, its overlapped reads and writes (line_win.cpp)

enum : int {
    win_drain_ms = 2000,           // how long the end waits for queued output
    win_connect_ms = 10000,        // also bounds the telnet negotiation
    win_write_wait_ms = 10000,     // a write that nothing takes for this long is silence
};

struct WinLine {
    Base* base = nullptr;          // the run's bottom part: its clocks, console and abort point
    void* wake_event = nullptr;    // set by the host's Ctrl-C handler: ends any wait (which resets it)
    void* console_in = nullptr;    // the console input handle, waited on with the line (null: none)
    uint16_t (*console_key)(void* ctx) = nullptr;  // the host's key reader
    void* console_ctx = nullptr;
    char name[256] = "";           // the line as opened
    char error[512] = "";          // the last failure to open, as printed
    int status = 0;                // its exit status (253 for a port in use)
    int drain_ms = win_drain_ms;
    int connect_ms = win_connect_ms;
    int write_wait_ms = win_write_wait_ms;
    int hold_limit_ms = lineio::hold_limit_ms;
    WinLineState* st = nullptr;    // the rest, while open
};

// Opens and sets up the line; a null name means COM1. Returns 0, or -1 with
// L.error naming the line, the call and the reason.
int win_line_open(WinLine& L, const char* where, const char* speed);
// Before the run reads the line: drops what waited on it from an earlier run
// but for the lines keep (when not null) says may be meant for this one.
void win_line_drop_stale(WinLine& L, KeepLineFn keep);
// Lets queued output go out (for a short time at most), puts the port's
// settings back and closes it. Safe to call again and without an open line.
void win_line_close(WinLine& L);
// The channel; its context is the WinLine.
extern const SerialChannel win_line_channel;
// The exit status for the last failure to open: 253 for a port in use, as
// on POSIX.
int win_line_status(const WinLine& L);

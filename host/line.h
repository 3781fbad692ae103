// The host's serial line, as the program's serial channel.
//
// FERRY_LINE names the line: a device path (default /dev/ttyS0), fd:N for a
// descriptor already open, tcp:HOST:PORT, or rfc2217:HOST:PORT (telnet with
// the COM-PORT-OPTION, host/rfc2217.h). Also stdio: read standard input,
// write standard output, as terminal programs run a transfer program on their
// line. A device is locked with flock and a lock file (host/lock.h).
//
// The line is a non-blocking descriptor and a small filter over it (the
// platforms' shared one, lineio/rx.h), with no thread: what arrives is read
// when the program asks (pending, a wait), as much as the receive ring has
// room for, and passes the flow control on the way in: XOFF goes out once 512 characters wait unread, XON once a take
// leaves 341 or fewer; a received XON is dropped, and a received XOFF is
// dropped and holds the transmitter until anything else arrives (or, with
// nothing from the peer, for the hold limit). A write goes to the descriptor
// whole and waits, when the system takes no more, for room, keys and signals
// for the line wait at most: a peer that takes nothing for that long is
// silence, and the rest of the line is dropped.
#pragma once
#include <cstdint>
#include <termios.h>

struct Base;

#include "host/rfc2217.h"
#include "lineio/rx.h"
#include "serial/i8251.h"

enum : int {
    default_drain_ms = 2000,   // how long the end waits for queued output
    default_connect_ms = 10000,
    default_write_wait_ms = 10000,  // a write that nothing takes for this long is silence
    rx_room = lineio::rx_room,
};

struct HostLine {
    Base* base = nullptr;      // the run's bottom part: its clocks, console and abort point
    int fd = -1;
    int out_fd = -1;           // written to, when not fd (the stdio line)
    int stdio = 0;             // the line is standard input and output
    int outq_kind = 0;
    int owned = 0;             // opened here, so closed here
    int locked = 0;
    int tty = 0;               // set up as a terminal: restore at the end
    int speed = 0;             // bits per second, when known
    termios original{};        // as found
    termios applied{};         // as read back after setting
    char name[256] = "";
    char error[512] = "";      // the last failure to open, as printed
    int drain_ms = default_drain_ms;
    int connect_ms = default_connect_ms;  // also bounds the telnet negotiation
    int telnet_on = 0;         // rfc2217: data goes through the telnet parser
    telnet::Parser telnet;

    int in_flags = -1;         // file status flags as found, when changed here
    int out_flags = -1;
    int write_wait_ms = default_write_wait_ms;
    int hold_limit_ms = lineio::hold_limit_ms;
    int held_pos = 0;          // kept from before the run (telnet.held), passed on so far

    // The receive ring, its flow control and the answers owed (lineio/rx.h).
    lineio::Rx rx;
    int64_t read_ns = 0;       // when the last read returned
    int64_t drained_ns = 0;    // when a read last took all there was (0: not since a wait saw more)
    int drained_empty = 0;     // ... and found nothing at all, not even the end
    int64_t char_ns = 0;       // smoothed time a character takes to arrive
    int in_write = 0;          // a data write is part way out
    lineio::Sent sent;         // ... and how what has gone ends
    int cut = 0;               // a write was left part way (abort, silence)

    // A write the system refused for good (the peer closed): nothing more
    // is written, and the line counts as lost once what the peer sent
    // before it closed has been read.
    int write_error = 0;
    int64_t write_error_ms = 0;
    // The run is ending (an abort): its last lines share the time the end
    // gives the line to empty, from here (-1: not ending).
    int64_t ending_until = -1;

    int lost = 0;
    char lost_reason[320] = "";
    int open = 0;
};

// Opens and sets up the line. A null name means the default device. Returns 0,
// or -1 with L.error saying which line, which call and why.
int line_open(HostLine& L, const char* where, const char* speed);
// Before the run reads the line: drops what waited on it before this run
// began, from an earlier run, but for the lines that keep (when not null)
// says may be meant for this one; those are read first.
void line_drop_stale(HostLine& L, int (*keep)(const char* line));
// Lets queued output go out (for a short time at most), restores the line's
// settings and descriptor flags and closes what was opened here. Safe to call
// again and without an open line.
void line_close(HostLine& L);
// After a stop and continue: puts ferry's settings back on a terminal line,
// in case they were changed meanwhile.
void line_continue(HostLine& L);
// Async-signal-safe: puts a terminal line's settings back as found, now.
void line_restore_now(HostLine& L);

// The channel's operations.
void line_install(HostLine& L);
uint16_t line_pending(HostLine& L);
// Takes n characters (waiting, for the line wait at most, for those not yet
// there; NULs stand for what never comes).
uint16_t line_read(HostLine& L, uint8_t* dst, uint16_t n);
// Sends the n characters; returns n even when the line took only part.
uint16_t line_write(HostLine& L, const uint8_t* src, uint16_t n);
// Sleeps until something may have changed: a character, a key, a signal, the
// next clock second, the deadline (clock seconds) or wake_ms (the
// millisecond clock, when not negative).
void line_idle(HostLine& L, int32_t deadline, int64_t wake_ms);
int line_lost(HostLine& L);
const char* line_lost_reason(HostLine& L);
// The speed set or found, in bits per second, or 0.
int line_speed(HostLine& L);
// Whether the peer's XOFF holds this end (after reading what has arrived).
int line_held(HostLine& L);

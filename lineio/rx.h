// What every platform's line does between its system calls and the channel:
// the receive ring and ferry's own XON/XOFF flow control over it, the hold a
// received XOFF puts on the transmitter, the answers owed to the peer, what
// has been sent so far, and the lines kept from before the run. No system
// call here: the platform reads and writes, and hands the bytes over.
//
// The flow control: XOFF is owed once xoff_level characters wait unread, XON
// once a take leaves xon_level or fewer; a received XON is dropped, and a
// received XOFF is dropped and holds the transmitter until anything else
// arrives (or, with nothing from the peer, for the hold limit).
#pragma once
#include <cstdint>

#include "lineio/telnet.h"

struct Base;

namespace lineio {

enum : uint8_t { XON = 0x11, XOFF = 0x13 };
enum : int {
    ring_bytes = 1024,
    rx_room = ring_bytes - 1,  // one slot is never filled
    xoff_level = 512,
    xon_level = 341,
    hold_limit_ms = 10000,     // a hold that nothing follows for this long no longer holds
    owed_max = telnet::reply_max + 8,
};

struct Rx {
    uint8_t ring[ring_bytes];
    int head = 0, tail = 0, count = 0;
    int xoff_sent = 0;         // the peer is stopped
    int64_t lines_in = 0;      // CRs received
    long line_pos = 0;         // characters of the line arriving now
    long last_len = 0;         // characters of the last whole line
    int held = 0;              // the peer's XOFF holds the transmitter
    int64_t held_since_ms = 0;
    // Flow control and telnet answers not yet taken by the system; they go
    // before the next data.
    uint8_t owed[owed_max];
    int owed_len = 0;
};

// Takes what arrived (now_ms on the millisecond clock) through the flow
// control into the ring; n is at most the room left (rx_room - count).
void rx_receive(Rx& r, const uint8_t* p, int n, int64_t now_ms);
// Takes n characters (at most count) out of the ring. Returns 1 when that
// made an XON owed, which the caller should pay now.
int rx_take(Rx& r, uint8_t* dst, int n);
// Adds to what is owed, as far as there is room; more is dropped (only
// telnet answers come in numbers).
void rx_owe(Rx& r, const uint8_t* p, int n);
// The system took the first n bytes owed.
void rx_paid(Rx& r, int n);
// Whether the peer's XOFF still holds a write that began at start: a peer
// that holds and then says nothing for the hold limit has gone, and the hold
// ends.
int rx_holding(Rx& r, int64_t now_ms, int64_t start_ms, int limit_ms);
// Milliseconds the hold may still last, for a wait.
int64_t rx_hold_left(const Rx& r, int64_t now_ms, int64_t start_ms, int limit_ms);
// How long a write that began at start_ms may wait now for room: the line
// wait (wait_ms) from when the line last took anything or a hold last
// held (moved_ms), cut to ending_until_ms once the run ends (-1 while it
// does not), and while the peer holds, to what the hold may still last.
// At least 1; 0 when the write gives up (silence: the protocol's tries
// decide what comes next).
int64_t rx_write_wait(const Rx& r, int64_t now_ms, int64_t start_ms, int64_t moved_ms, int64_t wait_ms,
                      int64_t ending_until_ms, int hold_limit_ms);

// When a line's wait for input returns. A whole line (its CR) ends it at
// once, and so does a ring filling towards the XOFF level; the start of a
// line ends it only after the time a few more characters take on the line
// (partial_wait_us at bps, 0 when not known), so that a trickle costs one
// return for many characters instead of one for each read.
enum { wake_fill = 256, wake_chars = 32 };
int64_t partial_wait_us(int bps);
// Whether what came since the wait began (lines_in was lines_before then)
// ends it.
int rx_wakes(const Rx& r, int64_t lines_before);

// The platform's part of a read, over its line (ctx): the system's calls.
struct ReadCalls {
    void* ctx;
    void (*fill)(void* ctx);              // what the system holds, into the ring
    int (*lost)(void* ctx);               // nothing more can come
    void (*pay_owed)(void* ctx);          // an XON the take made owed, out now
    void (*wait)(void* ctx, int64_t ms);  // up to ms for input, keys or a signal
};
// Reads n characters out of the ring as calls fill it. Nothing for wait_ms,
// or a lost line, pads the rest with NUL (which the line reader drops)
// rather than wait for ever; a pending interrupt aborts the run.
void rx_read(Rx& r, Base& base, const ReadCalls& calls, uint8_t* dst, int n, int64_t wait_ms);

// What the line has sent so far.
struct Sent {
    int mid_line = 0;          // it ends no line
    int split_pair = 0;        // it stops inside a doubled IAC (telnet)
};
// Notes n characters sent; telnet: the line doubles IAC.
void note_sent(Sent& s, const uint8_t* p, int n, int telnet);

// Of the n bytes that waited on the line before the run, the lines keep says
// may be meant for this run, and the start of a line arriving now, copied to
// out (room for n). Returns the bytes copied.
int keep_lines(const uint8_t* in, int n, int (*keep)(const char* line), uint8_t* out);

}  // namespace lineio

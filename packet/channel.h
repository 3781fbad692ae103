// The serial channel: the only way the line layer and run control reach the
// serial port, the keyboard and the clock. The real program fills it with the
// host's line (host/line.h), the PC-9801 with its i8251 driver; tests fill it
// with an in-memory channel and a fake clock, or the driver over a simulated
// PC-9801.
#pragma once
#include <cstdint>

#include "base/clock.h"

struct Link;

//
// Each operation takes the context the table was put in force with: the
// platform's own state of its line, an object its main routine owns.
struct SerialChannel {
    void (*install)(void* ctx);
    void (*remove)(void* ctx);
    uint16_t (*pending)(void* ctx);
    // Takes n characters; n is at most what pending said, so it need not wait.
    uint16_t (*read)(void* ctx, uint8_t* dst, uint16_t n);
    // Sends the characters, waiting for the line as it must; Ctrl-C ends the
    // wait, and a hold by XOFF ends after the hold limit. The host's line
    // also drops what the line has not taken in a line wait. Returns n.
    uint16_t (*write)(void* ctx, const uint8_t* src, uint16_t n);
    uint16_t (*console_key)(void* ctx);
    // Sleep until something may have changed: a character, a key, a signal,
    // the next clock second, the deadline (in clock seconds) or, when it is
    // not negative, wake_ms (on the millisecond clock). May return early;
    // callers re-check everything.
    void (*idle)(void* ctx, int32_t deadline, int64_t wake_ms);
    // Nonzero once the line has ended for good (EOF, EIO, peer closed).
    int (*lost)(void* ctx);
    // Why the line ended, for the message; may be null.
    const char* (*lost_reason)(void* ctx);
    // The line's speed in bits per second, or 0 when it is not known (a
    // socket, a pty); may be null.
    int (*speed)(void* ctx);
};

// Opens the line; what waited on it before the run is dropped but for the
// lines keep (when not null) says may be meant for this run.
using KeepLineFn = int (*)(const char* line);
// It puts its port in force on link.
using OpenLineFn = int (*)(KeepLineFn keep, Link& link);

// Puts the channel in force on the link, with the context its operations
// take. Set before serial_install.
void use_channel(Link& link, const SerialChannel* ch, void* ctx = nullptr);

void serial_install(Link& link);
void serial_remove(Link& link);
uint16_t serial_pending(Link& link);
uint16_t serial_read(Link& link, uint8_t* dst, uint16_t n);
uint16_t serial_write(Link& link, const uint8_t* src, uint16_t n);
uint16_t console_key(Link& link);
void serial_idle(Link& link, int32_t deadline, int64_t wake_ms = -1);
int serial_lost(Link& link);
const char* serial_lost_reason(Link& link);
int serial_speed(Link& link);
// Milliseconds that n characters take on the line, 0 when its speed is not
// known.
int64_t line_ms(Link& link, int n);

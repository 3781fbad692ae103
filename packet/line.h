// Whole lines over the serial channel: CR-ended text out, CR-ended lines in
// with a 10-second limit per refill, and packets decoded from them.
#pragma once
#include <cstddef>
#include <cstdint>

#include "packet/fastcode.h"
#include "packet/link.h"
#include "packet/packet.h"

enum { line_wait_seconds = 10, timed_out = -2, bad_check = -1, line_quiet = -3 };

// A packet's line (text, without CR); seven_bit names the coding in force,
// which the log tries first.
void send_line(Link& link, const char* text, int seven_bit);
// A fast frame's line (text, without CR), logged as the frame it carries.
void send_fast_line(Link& link, const char* text, const uint8_t* frame, int n);
// A line the peer took nothing of for the line wait makes the next wait
// return timed_out at once (it has waited that long already).
// quiet_ms, when not negative, also ends the wait with line_quiet once no
// character has come for that many milliseconds: the line has gone quiet
// well before the line wait is over.
int16_t wait_serial_input(Link& link, uint8_t* destination, int16_t max, int64_t quiet_ms = -1);
int16_t receive_line(Link& link, char* buffer, int16_t limit);
// A packet in the coding in force (seven_bit nonzero: seven-bit): its payload
// length, bad_check or timed_out. With quiet_ms: line_quiet when the line went
// quiet first. The part of a line read by then is kept, and the next call goes
// on with it.
int16_t receive_packet(Link& link, Packet& packet, int seven_bit, int64_t quiet_ms = -1);

// The line and its speed as the screen and the log name them
// ("/dev/ttyUSB0 at 9600 baud", "fd:3 (speed not known)").
void describe_line(Link& link, char* out, size_t size);

// A fast frame: its length (without the CRC), bad_check when the line is no
// fast frame (last_line(link) then has its text, to be read in another coding),
// timed_out, or line_quiet when no whole line came within quiet_ms (0 asks
// only for a line that is already there). Lines of up to fast_line_limit
// characters.
int16_t receive_fast(Link& link, uint8_t* frame, int64_t quiet_ms);

// After a fast exchange the peer is a ferry, whose late fast lines may be
// longer than a packet's: receive_packet then reads a line whole (up to
// fast_line_limit characters) instead of cutting it into failed lines.
void read_long_lines_whole(Link& link, int on);

// The raw text of the line that the last receive_packet or receive_fast
// read (without CR).
const char* last_line(Link& link);

// Without waiting: moves what the channel already holds into staging (as much
// as fits) and, when the next complete line there is text (NULs dropped, as the
// line reader drops them), consumes it and returns 1. Otherwise returns 0 and
// leaves every unread character where it was. A text of line_limit characters
// or more is never matched, since the line reader would cut such a line.
int take_waiting_line(Link& link, const char* text);

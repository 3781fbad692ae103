// The telnet line to a network serial server that takes the COM-PORT-OPTION
// (RFC 2217), so that this end sets the real line's speed and framing; the
// same on every platform, which gives it the connection's reads and writes:
// - Telnet: the parser's state, the filter that takes the data out of what
//   the server sends (IAC IAC is one 0xFF; every other command and
//   subnegotiation is consumed, split across reads or not) and answers its
//   option requests, and the doubling of IAC in the data sent.
// - The open-time negotiation over the platform's connection: BINARY both ways,
//   SUPPRESS-GO-AHEAD, COM-PORT-OPTION, then the speed, 8 data bits, no
//   parity, 1 stop bit and no flow control, each checked against the server's
//   reply.
// The filter and the builders are pure, so tests drive them byte by byte.
#pragma once
#include <cstddef>
#include <cstdint>

namespace telnet {

enum : uint8_t {
    SE = 240,
    SB = 250,
    WILL = 251,
    WONT = 252,
    DO = 253,
    DONT = 254,
    IAC = 255,

    BINARY = 0,
    SGA = 3,
    COM_PORT = 44,

    // COM-PORT-OPTION commands, client to server; the server answers each
    // with the same command plus 100.
    SET_BAUDRATE = 1,
    SET_DATASIZE = 2,
    SET_PARITY = 3,
    SET_STOPSIZE = 4,
    SET_CONTROL = 5,
    answer_offset = 100,

    PARITY_OFF = 1,  // "NONE" (a Windows header takes PARITY_NONE)
    STOPSIZE_1 = 1,
    CONTROL_NONE = 1,
};

// One option on one side: ours (we WILL) or the server's (it WILL).
struct Option {
    uint8_t on = 0;
    uint8_t asked = 0;     // we asked for it and wait for the answer
    uint8_t answered = 0;  // the server has said yes or no
};

enum { side_binary, side_sga, side_com_port, side_count };
enum { sb_max = 16, reply_max = 128, held_max = 4096, commands = 6 };

struct Parser {
    int state = 0;
    uint8_t verb = 0;          // WILL, WONT, DO or DONT awaiting its option
    uint8_t sb[sb_max] = {};   // the subnegotiation so far, option first
    int sb_len = 0;
    int sb_long = 0;           // longer than any this end reads: ignored
    Option us[side_count];     // what this end does
    Option him[side_count];    // what the server does
    // The server's answers to the COM-PORT-OPTION settings, by command.
    uint32_t answer[commands] = {};
    uint8_t answered[commands] = {};
    // Answers to the server's requests, to be sent; more are dropped.
    uint8_t reply[reply_max] = {};
    int reply_len = 0;
    // Data that arrived during the negotiation, before anyone could take it.
    uint8_t held[held_max] = {};
    int held_len = 0;
};

// Takes n bytes from the server and writes the data among them to out,
// which may be in itself; returns how many. Answers due go to p.reply.
int filter(Parser& p, const uint8_t* in, int n, uint8_t* out);

// Copies data from in to out with each IAC doubled, as much as fits in cap
// bytes without splitting a pair. *used is how much of in was taken; returns
// the bytes written.
int escape(const uint8_t* in, int n, uint8_t* out, int cap, int* used);
// Sends n bytes of data through send (the platform's write of the bytes
// given, 0 or -1) with each IAC doubled, a piece at a time. Returns 0, or -1
// at the first piece send gives up on.
int send_escaped(const uint8_t* p, int n, int (*send)(void* ctx, const uint8_t* p, int n), void* ctx);

// This end's opening requests: WILL and DO BINARY, WILL and DO
// SUPPRESS-GO-AHEAD, WILL COM-PORT-OPTION. Returns the bytes written (at most 15).
int build_asks(Parser& p, uint8_t* out);

// A COM-PORT-OPTION command with a value of len bytes, escaped. Returns the
// bytes written (at most 6 + 2 * len).
int build_command(uint8_t command, const uint8_t* value, int len, uint8_t* out);

// The port of a HOST:PORT address: 1 to 65535, or -1.
int port_number(const char* text);

// The connection the negotiation runs over, the platform's.
struct Connection {
    void* ctx;
    // Sends the n bytes whole. Returns 0, or -1 with why (cap bytes) naming
    // the call and the reason.
    int (*send)(void* ctx, const uint8_t* p, int n, char* why, size_t cap);
    // Waits at most wait_ms for the server (ending early on Ctrl-C) and reads
    // what came into buf. Returns the bytes read (0: none yet), closed when
    // the server closed the connection, or -1 with why.
    int (*receive)(void* ctx, uint8_t* buf, int size, int wait_ms, char* why, size_t cap);
    // A monotonic clock in milliseconds.
    long (*now_ms)(void* ctx);
};
enum { closed = -2 };

// Negotiates over the connection within limit_ms milliseconds. baud 0 keeps
// the server's speed. Returns the speed in force, or -1 with why (cap bytes)
// saying what failed.
long negotiate(Parser& p, const Connection& c, uint32_t baud, int limit_ms, char* why, size_t cap);

}  // namespace telnet

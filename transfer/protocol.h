// What both ends agree on: the messages, the block distance, the window and
// the constants of the exchange.
#pragma once
#include <cstdint>

#include "packet/packet.h"

enum {
    tries_per_wait = 10,
    window_blocks = 4,
    chunk_six = 91,
    chunk_seven = 106,
};

// d = B - K folded into -128..127, so block numbers compare modulo 256.
int block_distance(uint8_t block_byte, int32_t counter);

// The builders code into line in the coding in force, which coding_seven
// names (nonzero: seven-bit).

// The offer: Control, payload 'W' window 'G' flag.
void build_offer(Base& base, Packet& packet, char* line, uint8_t window, uint8_t seven_bit, int coding_seven);
// ACK or NAK: Numbered (the low byte of block), payload the one letter.
void build_reply(Base& base, Packet& packet, char* line, char letter, int coding_seven, int32_t block);
// The terminate packet: Control, payload 'T'.
void build_terminate(Base& base, Packet& packet, char* line, int coding_seven);

// Writes the header payload (name NUL size NUL mode [G]) into packet's payload
// and returns its length, or -1 when it would not fit a line in the coding in
// force.
int make_header(Packet& packet, const char* name, int32_t size, char mode, int seven_bit, int coding_seven);

// What a header says. Fields are read within the payload only.
struct HeaderInfo {
    int empty;            // the end of the transfer: no payload or an empty name
    char name[256];       // NUL-terminated; cut at the first NUL or the payload's end
    int name_terminated;  // the name had its NUL within the payload
    int32_t size;         // 0 when the size text holds no number
    int size_valid;
    int has_mode;
    char mode;
    int seven_bit;        // a 'G' follows the mode byte
};
void read_header(const Packet& packet, int length, HeaderInfo& info);
// The size field's number: 1 and the value when the text begins (after white
// space and a sign) with a digit, else 0 and 0.
int header_decimal(const char* text, int32_t* value);

// A packet is one short record (length, kind, block byte, payload, check) that
// travels as one line of printable characters, in the six-bit coding with an
// 8-bit sum or the seven-bit coding with a CRC-16.
#pragma once
#include <cstdint>

struct Base;

enum PacketKind : uint16_t { Control = 0, Numbered = 1 };

enum {
    packet_bytes = 256,
    line_bytes = 256,
    line_limit = 255,          // the longest line read as one line
    max_payload_six = 187,     // 191 bytes, 255 characters
    max_payload_seven = 218,   // 223 bytes, 255 characters
};

struct Packet {
    uint8_t raw[packet_bytes];

    uint8_t& length() { return raw[0]; }
    uint8_t& kind() { return raw[1]; }
    uint8_t& block_byte() { return raw[2]; }
    uint8_t* payload() { return raw + 3; }
    uint8_t length() const { return raw[0]; }
    uint8_t kind() const { return raw[1]; }
    uint8_t block_byte() const { return raw[2]; }
    const uint8_t* payload() const { return raw + 3; }
};

// Fills in length, kind, block byte (the low byte of block, for Numbered
// packets) and check, and codes the packet into line (NUL-terminated, no CR):
// seven-bit when seven_bit is nonzero, six-bit otherwise.
void build_packet(Base& base, Packet& packet, char* line, uint16_t length, uint16_t kind, int seven_bit, int32_t block);

void encode_six(Packet& packet, char* line);
void encode_seven(Packet& packet, char* line);

// 0 when the check matches, -1 when it does not or the line is too short for
// the length its first byte announces. Never writes past the packet.
int16_t decode_six(const char* line, Packet& packet);
int16_t decode_seven(const char* line, Packet& packet);

uint8_t sum8(const Packet& packet);
uint16_t crc16(const Packet& packet);
uint16_t crc16_bytes(const uint8_t* bytes, int n);

// Largest payload that keeps a line within line_limit in the given coding.
inline int max_payload(int seven_bit) { return seven_bit ? max_payload_seven : max_payload_six; }

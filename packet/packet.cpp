#include "packet/packet.h"

#include "base/services.h"

uint8_t sum8(const Packet& packet)
{
    unsigned sum = 0;
    for (int i = 0; i < packet.length() + 3; ++i)
        sum += packet.raw[i];
    return static_cast<uint8_t>(sum);
}

// Polynomial 0x1021, register from 0, no reflection, no final XOR; a byte at
// a time from a table made at compile time (bit by bit, its branches on
// random data cost more than the rest of a line's decoding).
struct Crc16Table {
    uint16_t t[256];
};

static constexpr Crc16Table make_crc16_table()
{
    Crc16Table c{};
    for (unsigned i = 0; i < 256; ++i) {
        unsigned reg = i << 8;
        for (int bit = 0; bit < 8; ++bit)
            reg = (reg & 0x8000) ? (reg << 1) ^ 0x1021 : reg << 1;
        c.t[i] = static_cast<uint16_t>(reg);
    }
    return c;
}
static constexpr Crc16Table crc16_table = make_crc16_table();

uint16_t crc16_bytes(const uint8_t* bytes, int n)
{
    unsigned reg = 0;
    for (int i = 0; i < n; ++i)
        reg = (reg << 8 & 0xffff) ^ crc16_table.t[(reg >> 8) ^ bytes[i]];
    return static_cast<uint16_t>(reg);
}

uint16_t crc16(const Packet& packet) { return crc16_bytes(packet.raw, packet.length() + 3); }

// The character for each value of a coding (six bits use the first 64).
struct CodingChars {
    char c[128];
};

static constexpr CodingChars make_chars()
{
    CodingChars t{};
    for (unsigned v = 0; v < 128; ++v)
        t.c[v] = static_cast<char>(v < 64 ? 0x30 + v : 0x60 + v);
    return t;
}
static constexpr CodingChars coding_chars = make_chars();

// Reads n bytes as one bit string, most significant bit first, and writes one
// character per group of `width` bits; a last partial group is padded with zeros.
static void encode_bits(const uint8_t* bytes, int n, int width, char* line)
{
    const char* to_char = coding_chars.c;
    unsigned acc = 0;
    int bits = 0;
    const unsigned mask = (1u << width) - 1;
    for (int i = 0; i < n; ++i) {
        acc = (acc << 8) | bytes[i];
        bits += 8;
        while (bits >= width) {
            bits -= width;
            *line++ = to_char[(acc >> bits) & mask];
        }
        acc &= (1u << bits) - 1;
    }
    if (bits > 0)
        *line++ = to_char[(acc << (width - bits)) & mask];
    *line = '\0';
}

void encode_six(Packet& packet, char* line)
{
    packet.raw[3 + packet.length()] = sum8(packet);
    encode_bits(packet.raw, packet.length() + 4, 6, line);
}

void encode_seven(Packet& packet, char* line)
{
    uint16_t crc = crc16(packet);
    packet.raw[3 + packet.length()] = static_cast<uint8_t>(crc >> 8);
    packet.raw[4 + packet.length()] = static_cast<uint8_t>(crc);
    encode_bits(packet.raw, packet.length() + 5, 7, line);
}

void build_packet(Base& base, Packet& packet, char* line, uint16_t length, uint16_t kind, int seven_bit, int32_t block)
{
    // The callers keep payloads within the line limit; going past it would
    // overrun the packet and the line buffer, so refuse loudly.
    if ((length & 0xff) > max_payload(seven_bit)) {
        internal_error(base, "ferry: internal error: payload of %u bytes does not fit a line\n", length & 0xffu);
    }
    packet.length() = static_cast<uint8_t>(length);
    packet.kind() = static_cast<uint8_t>(kind);
    packet.block_byte() = kind == Numbered ? static_cast<uint8_t>(block) : 0;
    if (seven_bit)
        encode_seven(packet, line);
    else
        encode_six(packet, line);
}

// The value of each character in a coding, or -1 for one outside its
// alphabet: a table, so the loop below makes no call per character.
struct CodingValues {
    int8_t v[256];
};

static constexpr CodingValues make_values(int seven)
{
    CodingValues t{};
    for (int c = 0; c < 256; ++c)
        t.v[c] = (c >= 0x30 && c <= 0x6f) ? static_cast<int8_t>(c - 0x30)
                 : (seven && c >= 0xa0 && c <= 0xdf) ? static_cast<int8_t>(c - 0x60)
                                                      : static_cast<int8_t>(-1);
    return t;
}
static constexpr CodingValues six_values = make_values(0);
static constexpr CodingValues seven_values = make_values(1);

// Decodes the line's characters into bytes from offset 0; returns how many bytes
// were written, or -1 if the line holds more than a packet can (no packet is that long).
static int decode_bits(const char* line, int width, const CodingValues& values, Packet& packet)
{
    unsigned acc = 0;
    int bits = 0;
    int count = 0;
    for (const char* p = line; *p; ++p) {
        const int v = values.v[static_cast<uint8_t>(*p)];
        if (v < 0)
            continue;
        acc = (acc << width) | static_cast<unsigned>(v);
        bits += width;
        if (bits >= 8) {
            bits -= 8;
            if (count == packet_bytes)
                return -1;
            packet.raw[count++] = static_cast<uint8_t>(acc >> bits);
            acc &= (1u << bits) - 1;
        }
    }
    return count;
}

int16_t decode_six(const char* line, Packet& packet)
{
    int d = decode_bits(line, 6, six_values, packet);
    if (d <= 0 || d < packet.length() + 4)
        return -1;
    return sum8(packet) == packet.raw[d - 1] ? 0 : -1;
}

int16_t decode_seven(const char* line, Packet& packet)
{
    int d = decode_bits(line, 7, seven_values, packet);
    if (d <= 0 || d < packet.length() + 5)
        return -1;
    uint16_t check = static_cast<uint16_t>(packet.raw[d - 2] << 8 | packet.raw[d - 1]);
    return crc16(packet) == check ? 0 : -1;
}

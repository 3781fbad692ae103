#include "packet/fastcode.h"

#include <cstring>

// ---- The alphabet ------------------------------------------------------------

static constexpr bool never_sent(int c) { return c == 0x00 || c == 0x0d || c == 0x11 || c == 0x13 || c == 0xff; }

struct Alphabet {
    uint8_t chars[fast_alphabet];
    int16_t digits[256];
};

static constexpr Alphabet make_alphabet()
{
    Alphabet a{};
    int d = 0;
    for (int c = 0; c < 256; ++c) {
        a.digits[c] = never_sent(c) ? -1 : static_cast<int16_t>(d);
        if (!never_sent(c))
            a.chars[d++] = static_cast<uint8_t>(c);
    }
    return a;
}
static constexpr Alphabet alphabet = make_alphabet();

uint8_t fast_digit_char(int digit) { return alphabet.chars[digit]; }
int fast_char_digit(uint8_t c) { return alphabet.digits[c]; }

// ---- CRC-32 ------------------------------------------------------------------
// Eight bytes a step (slicing by eight): table s gives what a byte does to
// the register when s more bytes follow it, so the eight lookups of a step
// do not wait on each other.

struct CrcTables {
    uint32_t t[8][256];
};

static constexpr CrcTables make_crc_tables()
{
    CrcTables c{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t r = i;
        for (int b = 0; b < 8; ++b)
            r = (r & 1) ? (r >> 1) ^ 0xedb88320u : r >> 1;
        c.t[0][i] = r;
    }
    for (int s = 1; s < 8; ++s)
        for (int i = 0; i < 256; ++i)
            c.t[s][i] = (c.t[s - 1][i] >> 8) ^ c.t[0][c.t[s - 1][i] & 0xff];
    return c;
}
static constexpr CrcTables crc_tables = make_crc_tables();

uint32_t crc32_update(uint32_t reg, const uint8_t* bytes, size_t n)
{
    const uint32_t(*t)[256] = crc_tables.t;
    for (; n >= 8; n -= 8, bytes += 8)
        reg = t[7][(reg ^ bytes[0]) & 0xff] ^ t[6][((reg >> 8) ^ bytes[1]) & 0xff] ^
              t[5][((reg >> 16) ^ bytes[2]) & 0xff] ^ t[4][((reg >> 24) ^ bytes[3]) & 0xff] ^ t[3][bytes[4]] ^
              t[2][bytes[5]] ^ t[1][bytes[6]] ^ t[0][bytes[7]];
    for (; n > 0; --n, ++bytes)
        reg = t[0][(reg ^ *bytes) & 0xff] ^ (reg >> 8);
    return reg;
}

uint32_t crc32_bytes(const uint8_t* bytes, size_t n) { return crc32_finish(crc32_update(crc32_start(), bytes, n)); }

// ---- Groups ------------------------------------------------------------------
// A group's number is held as 32-bit limbs, least significant first. Three
// digits at a time: 251^3 = 15813251 keeps every step within 64 bits.

enum : uint32_t { three_digits = 251u * 251u * 251u };
enum { group_limbs = (fast_group_bytes + 3) / 4 + 1 };

static void encode_group(const uint8_t* bytes, int k, char* out)
{
    uint32_t limb[group_limbs] = {};
    for (int i = 0; i < k; ++i) {
        const int bit = (k - 1 - i) * 8;
        limb[bit / 32] |= static_cast<uint32_t>(bytes[i]) << (bit % 32);
    }
    int top = (k + 3) / 4;  // limbs in use
    const int m = k + 1;
    uint8_t digits[fast_group_chars];
    for (int i = 0; i < m;) {
        uint64_t rem = 0;
        for (int j = top - 1; j >= 0; --j) {
            const uint64_t cur = (rem << 32) | limb[j];
            limb[j] = static_cast<uint32_t>(cur / three_digits);
            rem = cur % three_digits;
        }
        while (top > 0 && limb[top - 1] == 0)
            --top;
        for (int c = 0; c < 3 && i < m; ++c) {
            digits[i++] = static_cast<uint8_t>(rem % fast_alphabet);
            rem /= fast_alphabet;
        }
    }
    for (int i = 0; i < m; ++i)
        out[i] = static_cast<char>(alphabet.chars[digits[m - 1 - i]]);
}

// Returns 0, or -1 when a character is never sent or the number does not
// fit k bytes.
static int decode_group(const char* chars, int m, uint8_t* bytes)
{
    const int k = m - 1;
    uint32_t limb[group_limbs] = {};
    int i = 0;
    while (i < m) {
        // The first step takes what is left over beyond whole threes.
        int take = i == 0 && m % 3 ? m % 3 : 3;
        uint32_t value = 0, scale = 1;
        for (int c = 0; c < take; ++c, ++i) {
            const int d = alphabet.digits[static_cast<uint8_t>(chars[i])];
            if (d < 0)
                return -1;
            value = value * fast_alphabet + static_cast<uint32_t>(d);
            scale *= fast_alphabet;
        }
        uint64_t carry = value;
        for (int j = 0; j < group_limbs; ++j) {
            const uint64_t cur = static_cast<uint64_t>(limb[j]) * scale + carry;
            limb[j] = static_cast<uint32_t>(cur);
            carry = cur >> 32;
        }
        if (carry)
            return -1;
    }
    // No bit above the group's k bytes.
    const int full = k * 8 / 32, part = k * 8 % 32;
    if (part && limb[full] >> part)
        return -1;
    for (int j = part ? full + 1 : full; j < group_limbs; ++j)
        if (limb[j])
            return -1;
    for (int b = 0; b < k; ++b) {
        const int bit = (k - 1 - b) * 8;
        bytes[b] = static_cast<uint8_t>(limb[bit / 32] >> (bit % 32));
    }
    return 0;
}

// ---- Lines -------------------------------------------------------------------

int fast_encode(uint8_t* frame, int n, char* line)
{
    const uint32_t crc = crc32_bytes(frame, static_cast<size_t>(n));
    frame[n] = static_cast<uint8_t>(crc >> 24);
    frame[n + 1] = static_cast<uint8_t>(crc >> 16);
    frame[n + 2] = static_cast<uint8_t>(crc >> 8);
    frame[n + 3] = static_cast<uint8_t>(crc);
    const int total = n + fast_crc_bytes;
    char* out = line;
    for (int at = 0; at < total; at += fast_group_bytes) {
        const int k = total - at < fast_group_bytes ? total - at : fast_group_bytes;
        encode_group(frame + at, k, out);
        out += k + 1;
    }
    *out = '\0';
    return static_cast<int>(out - line);
}

int fast_decode(const char* line, uint8_t* frame)
{
    const int chars = static_cast<int>(std::strlen(line));
    const int whole = chars / fast_group_chars;
    const int rest = chars % fast_group_chars;
    if (rest == 1)
        return -1;  // a group of no bytes
    const int total = whole * fast_group_bytes + (rest ? rest - 1 : 0);
    if (total < 1 + fast_crc_bytes || total > fast_frame_limit)
        return -1;
    for (int g = 0, at = 0; at < total; ++g, at += fast_group_bytes) {
        const int k = total - at < fast_group_bytes ? total - at : fast_group_bytes;
        if (decode_group(line + g * fast_group_chars, k + 1, frame + at) < 0)
            return -1;
    }
    const int n = total - fast_crc_bytes;
    const uint32_t got = static_cast<uint32_t>(frame[n]) << 24 | static_cast<uint32_t>(frame[n + 1]) << 16 |
                         static_cast<uint32_t>(frame[n + 2]) << 8 | frame[n + 3];
    return crc32_bytes(frame, static_cast<size_t>(n)) == got ? n : -1;
}

#include "packet/fastcode.h"

#include <cstring>

#include "base/sizes.h"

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
// do not wait on each other. A small-memory build keeps the first table
// only (base/sizes.h) and goes a byte a step.

struct CrcTables {
    uint32_t t[size_crc_tables][256];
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
    for (int s = 1; s < size_crc_tables; ++s)
        for (int i = 0; i < 256; ++i)
            c.t[s][i] = (c.t[s - 1][i] >> 8) ^ c.t[0][c.t[s - 1][i] & 0xff];
    return c;
}
static constexpr CrcTables crc_tables = make_crc_tables();

uint32_t crc32_update(uint32_t reg, const uint8_t* bytes, size_t n)
{
    const uint32_t(*t)[256] = crc_tables.t;
    if constexpr (size_crc_tables == 8) {
        for (; n >= 8; n -= 8, bytes += 8)
            reg = t[7][(reg ^ bytes[0]) & 0xff] ^ t[6][((reg >> 8) ^ bytes[1]) & 0xff] ^
                  t[5][((reg >> 16) ^ bytes[2]) & 0xff] ^ t[4][((reg >> 24) ^ bytes[3]) & 0xff] ^ t[3][bytes[4]] ^
                  t[2][bytes[5]] ^ t[1][bytes[6]] ^ t[0][bytes[7]];
    }
    for (; n > 0; --n, ++bytes)
        reg = t[0][(reg ^ *bytes) & 0xff] ^ (reg >> 8);
    return reg;
}

uint32_t crc32_bytes(const uint8_t* bytes, size_t n) { return crc32_finish(crc32_update(crc32_start(), bytes, n)); }

// ---- Limbs -------------------------------------------------------------------
// A group's number is held as limbs, least significant first, and is turned
// into digits by long division by the largest power of 251 a limb holds:
// each pass over the limbs yields that many digits at once. With 128-bit
// arithmetic the limbs are 64 bits and a pass yields eight digits (251^8 <
// 2^64); without it (16- and 32-bit compilers), 32 bits and four digits.

#if defined(__SIZEOF_INT128__) && !defined(FERRY_FASTCODE_PORTABLE)

typedef uint64_t Limb;
typedef unsigned __int128 Wide;
// Full groups are coded four side by side: the divisions of one do not wait
// on those of another, so the processor works on all four at once.
enum { limb_digits = 8, side_by_side = 4 };
static constexpr Limb limb_base = 15753961211814252001u;  // 251^8, its top bit set
// floor((2^128 - 1) / 251^8) - 2^64, for dividing by multiplying.
static constexpr Limb base_inverse = static_cast<Limb>(~static_cast<Wide>(0) / limb_base);

// (hi:lo) / 251^8 for hi < 251^8, with two multiplications instead of a
// division (Moller and Granlund, "Improved division by invariant integers").
static inline Limb divide_step(Limb hi, Limb lo, Limb* rem)
{
    Wide q = static_cast<Wide>(base_inverse) * hi;
    q += static_cast<Wide>(hi) << 64 | lo;
    Limb q1 = static_cast<Limb>(q >> 64) + 1;
    const Limb q0 = static_cast<Limb>(q);
    Limb r = lo - q1 * limb_base;
    // Taken about half the time: without a branch, so nothing is mispredicted.
    const Limb over = static_cast<Limb>(0) - static_cast<Limb>(r > q0);
    q1 += over;
    r += over & limb_base;
    if (r >= limb_base) {  // rare
        ++q1;
        r -= limb_base;
    }
    *rem = r;
    return q1;
}

#else

typedef uint32_t Limb;
typedef uint64_t Wide;
enum { limb_digits = 4, side_by_side = 1 };
static constexpr Limb limb_base = 3969126001u;  // 251^4

static inline Limb divide_step(Limb hi, Limb lo, Limb* rem)
{
#if defined(__i386__)
    // hi < 251^4, so the quotient fits 32 bits: one DIV, where gcc would
    // call its 64-bit division (a loop, in the 16-bit DOS build).
    Limb q, r;
    asm("divl %4" : "=a"(q), "=d"(r) : "a"(lo), "d"(hi), "r"(limb_base) : "cc");
    *rem = r;
    return q;
#else
    const Wide cur = static_cast<Wide>(hi) << 32 | lo;
    const Limb q = static_cast<Limb>(cur / limb_base);
    *rem = lo - q * limb_base;
    return q;
#endif
}

#endif

enum {
    limb_bytes = static_cast<int>(sizeof(Limb)),
    limb_bits = limb_bytes * 8,
    // 281 digits need 2241 bits: one limb beyond the group's bytes.
    group_limbs = (fast_group_bytes + limb_bytes - 1) / limb_bytes + 1,
};

static inline Limb multiply_step(Limb limb, Limb scale, Limb* carry)
{
    const Wide cur = static_cast<Wide>(limb) * scale + *carry;
    *carry = static_cast<Limb>(cur >> limb_bits);
    return static_cast<Limb>(cur);
}

// Writes the count (at most 4) lowest digits of v to the characters that end at last.
static inline void put_digits(uint32_t v, char* last, int count)
{
    for (int c = 0; c < count; ++c) {
        *last-- = static_cast<char>(alphabet.chars[v % fast_alphabet]);
        v /= fast_alphabet;
    }
}

// The same for a limb's remainder and up to limb_digits digits.
static inline void put_limb_digits(Limb rem, char* last, int count)
{
    if (limb_digits > 4 && count > 4) {
        const Limb high = rem / 3969126001u;
        put_digits(static_cast<uint32_t>(rem - high * 3969126001u), last, 4);
        put_digits(static_cast<uint32_t>(high), last - 4, count - 4);
    } else {
        put_digits(static_cast<uint32_t>(rem), last, count);
    }
}

// ---- Groups ------------------------------------------------------------------

// Reads k big-endian bytes into limbs; returns the limbs up to the highest
// that is not zero.
static int load_group(const uint8_t* bytes, int k, Limb* limb)
{
    int top = (k + limb_bytes - 1) / limb_bytes;
    for (int j = 0; j < top; ++j)
        limb[j] = 0;
    for (int i = 0; i < k; ++i) {
        const int bit = (k - 1 - i) * 8;
        limb[bit / limb_bits] |= static_cast<Limb>(bytes[i]) << (bit % limb_bits);
    }
    while (top > 0 && limb[top - 1] == 0)
        --top;
    return top;
}

static void encode_group(const uint8_t* bytes, int k, char* out)
{
    Limb limb[group_limbs];
    int top = load_group(bytes, k, limb);
    // Digits are found least significant first and written from the end.
    for (int last = k; last >= 0;) {
        Limb rem = 0;
        for (int j = top - 1; j >= 0; --j)
            limb[j] = divide_step(rem, limb[j], &rem);
        while (top > 0 && limb[top - 1] == 0)
            --top;
        const int count = last + 1 < limb_digits ? last + 1 : limb_digits;
        put_limb_digits(rem, out + last, count);
        last -= count;
    }
}

// side_by_side whole groups of 280 bytes.
static void encode_full_groups(const uint8_t* bytes, char* out)
{
    Limb limb[side_by_side][group_limbs];
    int top = 0;
    for (int g = 0; g < side_by_side; ++g) {
        const int t = load_group(bytes + g * fast_group_bytes, fast_group_bytes, limb[g]);
        for (int j = t; j < group_limbs; ++j)
            limb[g][j] = 0;
        top = t > top ? t : top;
    }
    for (int last = fast_group_bytes; last >= 0;) {
        Limb rem[side_by_side] = {};
        for (int j = top - 1; j >= 0; --j)
            for (int g = 0; g < side_by_side; ++g) {
                Limb r;
                limb[g][j] = divide_step(rem[g], limb[g][j], &r);
                rem[g] = r;
            }
        while (top > 0) {
            bool zero = true;
            for (int g = 0; g < side_by_side; ++g)
                zero = zero && limb[g][top - 1] == 0;
            if (!zero)
                break;
            --top;
        }
        const int count = last + 1 < limb_digits ? last + 1 : limb_digits;
        for (int g = 0; g < side_by_side; ++g)
            put_limb_digits(rem[g], out + g * fast_group_chars + last, count);
        last -= count;
    }
}

// Returns 0, or -1 when a character is never sent or the number does not
// fit k bytes.
static int decode_group(const char* chars, int m, uint8_t* bytes)
{
    const int k = m - 1;
    Limb limb[group_limbs];
    int top = 0;
    for (int i = 0; i < m;) {
        // The first step takes what is left over beyond whole steps.
        const int take = (m - i) % limb_digits ? (m - i) % limb_digits : limb_digits;
        Limb value = 0, scale = 1;
        for (int c = 0; c < take; ++c, ++i) {
            const int d = alphabet.digits[static_cast<uint8_t>(chars[i])];
            if (d < 0)
                return -1;
            value = value * fast_alphabet + static_cast<Limb>(d);
            scale *= fast_alphabet;
        }
        Limb carry = value;
        for (int j = 0; j < top; ++j)
            limb[j] = multiply_step(limb[j], scale, &carry);
        if (carry) {
            if (top == group_limbs)
                return -1;
            limb[top++] = carry;
        }
    }
    // No bit above the group's k bytes.
    const int full = k * 8 / limb_bits, part = k * 8 % limb_bits;
    if (full < top && part && limb[full] >> part)
        return -1;
    if (top > full + (part ? 1 : 0))
        return -1;
    for (int j = top; j <= full && j < group_limbs; ++j)
        limb[j] = 0;
    for (int b = 0; b < k; ++b) {
        const int bit = (k - 1 - b) * 8;
        bytes[b] = static_cast<uint8_t>(limb[bit / limb_bits] >> (bit % limb_bits));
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
    int at = 0;
    for (; total - at >= side_by_side * fast_group_bytes; at += side_by_side * fast_group_bytes) {
        encode_full_groups(frame + at, out);
        out += side_by_side * fast_group_chars;
    }
    for (; at < total; at += fast_group_bytes) {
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

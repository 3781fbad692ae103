/*
 * Builds the short control and reply lines, and packs and unpacks the file header; nothing is
 * remembered between calls. The builders fill the payload of the caller's packet and have
 * build_packet code it into line, while make_header stops at the payload and leaves the coding to
 * its caller. read_header goes the other way: it splits a payload at its NULs and has
 * header_decimal turn the size text into a number. block_distance lets the receiver tell a
 * repeated block from the awaited or an early one.
 */
#include "transfer/protocol.h"

#include <climits>
#include <cstdio>
#include <cstring>

int block_distance(uint8_t block_byte, int32_t counter)
{
    // Across the wrap, byte 2 against counter 255 gives -253, folded to 3: three blocks ahead.
    int d = block_byte - (counter & 0xff);
    if (d < -128)
        d += 256;
    else if (d >= 128)
        d -= 256;
    return d;
}

void build_offer(Base& base, Packet& packet, char* line, uint8_t window, uint8_t seven_bit, int coding_seven)
{
    uint8_t* p = packet.payload();
    p[0] = 'W';
    p[1] = window;
    p[2] = 'G';
    p[3] = seven_bit;
    build_packet(base, packet, line, 4, Control, coding_seven, 0);
}

void build_reply(Base& base, Packet& packet, char* line, char letter, int coding_seven, int32_t block)
{
    packet.payload()[0] = static_cast<uint8_t>(letter);
    build_packet(base, packet, line, 1, Numbered, coding_seven, block);
}

void build_terminate(Base& base, Packet& packet, char* line, int coding_seven)
{
    packet.payload()[0] = 'T';
    build_packet(base, packet, line, 1, Control, coding_seven, 0);
}

int make_header(Packet& packet, const char* name, int32_t size, char mode, int seven_bit, int coding_seven)
{
    char digits[16];
    int ndigits = std::snprintf(digits, sizeof digits, "%ld", static_cast<long>(size));
    size_t name_len = std::strlen(name);
    size_t length = name_len + 1 + static_cast<size_t>(ndigits) + 1 + 1 + (seven_bit ? 1 : 0);
    // Tested before the first copy, so a refused header leaves the payload untouched. Name "a.txt"
    // and size 1200 take 5+1+4+1+1 = 12 bytes, 13 with the 'G'.
    if (length > static_cast<size_t>(max_payload(coding_seven)))
        return -1;
    uint8_t* p = packet.payload();
    std::memcpy(p, name, name_len + 1);
    p += name_len + 1;
    std::memcpy(p, digits, static_cast<size_t>(ndigits) + 1);
    p += ndigits + 1;
    *p++ = static_cast<uint8_t>(mode);
    if (seven_bit)
        *p++ = 'G';
    return static_cast<int>(length);
}

// Length of the text at p up to its NUL, or the whole span when it has none.
static int field_length(const uint8_t* p, int span, int* terminated)
{
    const void* nul = span > 0 ? std::memchr(p, 0, static_cast<size_t>(span)) : nullptr;
    *terminated = nul != nullptr;
    return nul ? static_cast<int>(static_cast<const uint8_t*>(nul) - p) : span;
}

int header_decimal(const char* text, int32_t* value)
{
    // As the C library reads a long: white space, a sign, then digits; a
    // value beyond 32 bits is held at the nearest bound.
    const char* p = text;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r'))
        ++p;
    const int negative = *p == '-';
    if (*p == '-' || *p == '+')
        ++p;
    if (*p < '0' || *p > '9') {
        *value = 0;
        return 0;
    }
    // Negated in 64 bits, since 2147483648 does not fit an int32_t.
    const int64_t bound = negative ? -static_cast<int64_t>(INT32_MIN) : INT32_MAX;
    int64_t magnitude = 0;
    // Growth stops once the bound is passed, so a digit string of any length cannot overflow the
    // 64 bits.
    for (; *p >= '0' && *p <= '9'; ++p)
        if (magnitude <= bound)
            magnitude = magnitude * 10 + (*p - '0');
    if (magnitude > bound)
        magnitude = bound;
    *value = static_cast<int32_t>(negative ? -magnitude : magnitude);
    return 1;
}

void read_header(const Packet& packet, int length, HeaderInfo& info)
{
    std::memset(&info, 0, sizeof info);
    const uint8_t* p = packet.payload();
    if (length <= 0 || p[0] == 0) {
        info.empty = 1;
        return;
    }
    // length must be at most 255, or the closing NUL would fall outside info.name.
    int name_len = field_length(p, length, &info.name_terminated);
    std::memcpy(info.name, p, static_cast<size_t>(name_len));
    info.name[name_len] = '\0';

    int offset = name_len + 1;
    int size_terminated = 0;
    // A name without its NUL puts offset past length: the size text is then empty and size_valid
    // 0.
    int size_len = offset < length ? field_length(p + offset, length - offset, &size_terminated) : 0;
    char size_text[256];
    std::memcpy(size_text, p + (offset < length ? offset : 0), static_cast<size_t>(size_len));
    size_text[size_len] = '\0';
    info.size_valid = header_decimal(size_text, &info.size);

    // With the 13 bytes above, 13-6-5 leaves 2: the mode at p[11], the 'G' at p[12]. An
    // unterminated field leaves nothing.
    int rest = length - (name_len + 1) - (size_len + 1);
    if (rest > 0) {
        info.has_mode = 1;
        info.mode = static_cast<char>(p[length - rest]);
    }
    info.seven_bit = rest > 1 && p[length - rest + 1] == 'G';
}

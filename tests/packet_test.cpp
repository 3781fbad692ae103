// The two line codings and their checks, against known lines and by round trip.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "app/run.h"
#include "packet/packet.h"
#include "support/mem_channel.h"
#include "transfer/protocol.h"
#include "transfer/session.h"

namespace {

// Turns spaced hex pairs into raw bytes. Digits must come in pairs, because each step reads two
// characters; a space may stand only between pairs.
std::string hex(const char* text)
{
    std::string out;
    for (const char* p = text; *p; ++p) {
        if (*p == ' ')
            continue;
        out.push_back(static_cast<char>(std::stoi(std::string(p, 2), nullptr, 16)));
        // Skips the pair's second digit; the loop's own increment has only passed the first.
        ++p;
    }
    return out;
}

// Codes one packet on a fresh session and returns its line. The payload is copied unchecked, so
// the caller must keep it within the packet's payload space. A caller that passes `out` gets the
// packet as it stands after coding, header and check bytes included.
std::string build(const std::string& payload, uint16_t kind, int seven, int16_t block = 0, Packet* out = nullptr)
{
    test_session_new();
    Packet p;
    std::memcpy(p.payload(), payload.data(), payload.size());
    char line[line_bytes];
    build_packet(test_session().base, p, line, static_cast<uint16_t>(payload.size()), kind, seven, block);
    if (out)
        *out = p;
    // The string ends at the first NUL, which cannot cut a line short since both alphabets start
    // at 0x30.
    return line;
}

int16_t decode(const std::string& line, int seven, Packet& p)
{
    return seven ? decode_seven(line.c_str(), p) : decode_six(line.c_str(), p);
}

TEST(Checks, Crc16OfTheNineDigitsIs0x31C3)
{
    // 0x31C3 is the standard check value of CRC-16/XMODEM (polynomial 0x1021, initial value 0), so
    // another CRC-16 variant would fail here.
    EXPECT_EQ(crc16_bytes(reinterpret_cast<const uint8_t*>("123456789"), 9), 0x31C3);
}

TEST(Checks, AbcExampleBytesAndLines)
{
    Packet p;
    EXPECT_EQ(build("abc", Numbered, 0, 0, &p), hex("30 60 34 30 48 46 39 53 3A 50"));
    // Length 3, kind 1, block 0, the payload, then the low byte of the sum of all these: 3 + 1 + 0
    // + 0x61 + 0x62 + 0x63 = 0x12A, so 0x2A. The seven-bit coding below ends in two CRC bytes
    // instead.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(p.raw), 7), hex("03 01 00 61 62 63 2A"));
    EXPECT_EQ(build("abc", Numbered, 1, 0, &p), hex("31 A0 50 36 3B 39 A7 D9 63 A0"));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(p.raw), 8), hex("03 01 00 61 62 63 F9 67"));
}

// One message with its expected line in each coding, written as hex pairs for hex(); `name` only
// labels a failure.
struct FixedMessage {
    const char* name;
    std::string payload;
    uint16_t kind;
    int16_t block;
    const char* six;
    const char* seven;
};

TEST(Checks, FixedMessageLinesInBothCodings)
{
    const FixedMessage table[] = {
        {"offer", std::string("\x57\x04\x47\x01", 4), Control, 0, "31 30 30 30 45 60 41 37 30 4A 4C",
         "32 30 30 35 68 41 3E 31 BE BA A0"},
        {"terminate", "T", Control, 0, "30 40 30 30 45 35 44", "30 A0 30 35 53 63 3A"},
        {"ACK 0", "A", Numbered, 0, "30 40 34 30 40 44 3C", "30 A0 50 34 38 C5 A2"},
        {"NAK 1", "N", Numbered, 1, "30 40 34 31 43 55 34", "30 A0 50 44 D6 CE DE"},
        {"empty header", "", Numbered, 0, "30 30 34 30 30 40", "30 30 50 33 49 A4"},
    };
    for (const auto& m : table) {
        EXPECT_EQ(build(m.payload, m.kind, 0, m.block), hex(m.six)) << m.name;
        EXPECT_EQ(build(m.payload, m.kind, 1, m.block), hex(m.seven)) << m.name;
        // The decoders get the literal lines, not build()'s result, so a mistake shared by coder
        // and decoder cannot cancel out.
        for (int seven = 0; seven <= 1; ++seven) {
            Packet p;
            ASSERT_EQ(decode(hex(seven ? m.seven : m.six), seven, p), 0) << m.name;
            EXPECT_EQ(p.length(), m.payload.size());
            EXPECT_EQ(p.kind(), m.kind);
            EXPECT_EQ(p.block_byte(), m.block & 0xff);
            EXPECT_EQ(std::string(reinterpret_cast<char*>(p.payload()), p.length()), m.payload);
        }
    }
}

TEST(Checks, LineLengthsFollowTheSizeTable)
{
    // Six-bit lines carry payload + 3 header bytes + 1 check byte, seven-bit lines one check byte
    // more, rounded up to whole characters. For 91 bytes: 95 * 8 = 760 bits, / 6 gives 127. For
    // 106 bytes: 111 * 8 = 888 bits, / 7 gives 127. The -1 marks a payload too long for a
    // 255-character six-bit line.
    const struct {
        int payload, six_chars, seven_chars;
    } table[] = {{0, 6, 6}, {1, 7, 7}, {4, 11, 11}, {91, 127, 110}, {106, 147, 127}, {187, 255, 220}, {218, -1, 255}};
    for (const auto& row : table) {
        std::string payload(static_cast<size_t>(row.payload), 'x');
        if (row.six_chars > 0) {
            EXPECT_EQ(build(payload, Numbered, 0).size(), static_cast<size_t>(row.six_chars)) << row.payload;
        }
        EXPECT_EQ(build(payload, Numbered, 1).size(), static_cast<size_t>(row.seven_chars)) << row.payload;
    }
    // One byte past a full block gives a longer line.
    EXPECT_EQ(build(std::string(92, 'x'), Numbered, 0).size(), 128u);
    // 107 + 5 = 112 bytes are 896 bits, exactly 128 characters of seven bits.
    EXPECT_EQ(build(std::string(107, 'x'), Numbered, 1).size(), 128u);
}

TEST(Checks, BlockByteComesFromBlockNoOnlyForNumbered)
{
    Packet p;
    build("x", Numbered, 0, 300, &p);
    // 300 is 0x12C and the header has one byte for it, so 0x2C remains.
    EXPECT_EQ(p.block_byte(), 0x2C);
    build("x", Control, 0, 300, &p);
    EXPECT_EQ(p.block_byte(), 0);
}

TEST(Checks, RoundTripOfRandomPayloadsOfEveryLegalLength)
{
    // The fixed seed makes a failing payload come back on the next run.
    std::mt19937 rng(1234);
    for (int seven = 0; seven <= 1; ++seven) {
        for (int len = 0; len <= max_payload(seven); ++len) {
            for (int round = 0; round < 4; ++round) {
                std::string payload(static_cast<size_t>(len), '\0');
                for (auto& c : payload)
                    c = static_cast<char>(rng());
                uint16_t kind = static_cast<uint16_t>(rng() % 3);
                int16_t block = static_cast<int16_t>(rng() % 1000);
                std::string line = build(payload, kind, seven, block);
                ASSERT_LE(line.size(), 255u);
                for (unsigned char c : line) {
                    // Values 0 to 63 map to 0x30..0x6f in both codings; the seven-bit one adds
                    // 0xa0..0xdf for 64 to 127.
                    bool six_ok = c >= 0x30 && c <= 0x6f;
                    ASSERT_TRUE(six_ok || (seven && c >= 0xa0 && c <= 0xdf)) << int(c);
                }
                Packet p;
                ASSERT_EQ(decode(line, seven, p), 0) << "len " << len;
                ASSERT_EQ(p.length(), len);
                ASSERT_EQ(p.kind(), kind);
                ASSERT_EQ(p.block_byte(), kind == Numbered ? (block & 0xff) : 0);
                ASSERT_EQ(std::memcmp(p.payload(), payload.data(), payload.size()), 0);
            }
        }
    }
}

TEST(Decoders, IgnoreCharactersOutsideTheirAlphabet)
{
    for (int seven = 0; seven <= 1; ++seven) {
        std::string line = build("hello", Numbered, seven, 7);
        std::string noisy;
        for (char c : line) {
            noisy += " \n";
            noisy += c;
            // The noise must lie outside the alphabet under test: 0xa5 is noise to the six-bit
            // decoder but a data character to the seven-bit one, which therefore gets 0xe5.
            noisy += seven ? "\x7f\xe5" : "\x7f\xa5";
        }
        Packet p;
        EXPECT_EQ(decode(noisy, seven, p), 0) << seven;
        EXPECT_EQ(p.length(), 5);
    }
}

TEST(Decoders, WrongCodingNormallyFails)
{
    Packet p;
    // Only the check and length tell the codings apart, so a chance match is possible in
    // principle; these fixed payloads are known to fail.
    EXPECT_EQ(decode(build("hello world", Numbered, 1), 0, p), -1);
    EXPECT_EQ(decode(build("hello world", Numbered, 0), 1, p), -1);
}

TEST(Decoders, ShortAndEmptyLinesFail)
{
    Packet p;
    for (int seven = 0; seven <= 1; ++seven) {
        EXPECT_EQ(decode("", seven, p), -1);
        // A single character holds six or seven bits, not even one whole byte.
        EXPECT_EQ(decode("0", seven, p), -1);
        std::string line = build("abcdef", Numbered, seven);
        // Two characters fewer lose the check: in six bits the 14 characters become 12, which is 9
        // bytes where the length byte calls for 10.
        EXPECT_EQ(decode(line.substr(0, line.size() - 2), seven, p), -1) << seven;
    }
}

// Codes raw bytes in the six-bit alphabet as they stand, check and all.
std::string code_six(const std::string& bytes)
{
    unsigned acc = 0;
    int bits = 0;
    std::string out;
    for (unsigned char b : bytes) {
        // At most 5 bits wait from the byte before, so 13 are live at once and the 16-bit mask
        // drops only bits already sent.
        acc = (acc << 8 | b) & 0xffff;
        bits += 8;
        while (bits >= 6) {
            bits -= 6;
            out.push_back(static_cast<char>(0x30 + ((acc >> bits) & 63)));
        }
    }
    // Leftover bits go out at the top of a last character, padded with zeros. The 7 bytes of the
    // "abc" packet fill nine characters and leave the bits 10, which become 100000, or 0x50.
    if (bits)
        out.push_back(static_cast<char>(0x30 + ((acc << (6 - bits)) & 63)));
    return out;
}

TEST(Decoders, TrailingCharacters)
{
    Packet p;
    // Characters that complete one more byte make it the compared check: fails.
    EXPECT_EQ(decode(build("abc", Numbered, 0) + "00", 0, p), -1);
    // A packet that ends on a group boundary: one more character completes no byte.
    std::string six = build("ab", Numbered, 0);
    // 2 + 3 + 1 = 6 bytes are 48 bits, eight full characters with no padding, so an extra
    // character adds just 6 bits.
    ASSERT_EQ(six.size(), 8u);
    EXPECT_EQ(decode(six + "5", 0, p), 0);
    std::string seven_aligned = build("ab", Numbered, 1);
    // Here 2 + 3 + 2 = 7 bytes are 56 bits, again eight full characters.
    ASSERT_EQ(seven_aligned.size(), 8u);
    EXPECT_EQ(decode(seven_aligned + "5", 1, p), 0);
    // Bytes between the payload and a check that stays last take no part.
    std::string bytes("\x02\x01\x00xy\x55", 6);
    // The sum covers header and payload but not the spare 0x55: 2 + 1 + 0x78 + 0x79 = 0xF4. The
    // length byte says 2, so the decoder must find the check at the end of the line, not right
    // after the payload.
    bytes.push_back(static_cast<char>(2 + 1 + 'x' + 'y'));
    EXPECT_EQ(decode(code_six(bytes), 0, p), 0);
    EXPECT_EQ(p.length(), 2);
}

TEST(Decoders, NeverWritePastThePacketWhateverTheLine)
{
    // A guard region right behind the packet catches any write past 256 bytes
    // (and ASan catches it too).
    struct {
        Packet p;
        uint8_t guard[64];
    } box;
    for (int seven = 0; seven <= 1; ++seven) {
        for (size_t n : {255u, 256u, 300u, 400u, 1000u, 4000u}) {
            // Refilled for each size, so a damaged guard points to the line that did it.
            std::memset(box.guard, 0xEE, sizeof box.guard);
            // 'o' and 0xdf are the highest characters of their alphabets, all one bits, so each
            // decoded byte is 0xFF: the length byte claims 255, and a stray write differs from the
            // 0xEE guard. 400 six-bit characters make 300 bytes and 300 seven-bit ones 262, both
            // more than 256.
            std::string line(n, seven ? '\xdf' : 'o');
            int16_t r = decode(line, seven, box.p);
            EXPECT_EQ(r, -1);
            for (uint8_t g : box.guard)
                ASSERT_EQ(g, 0xEE) << "n=" << n << " seven=" << seven;
        }
    }
}

}  // namespace

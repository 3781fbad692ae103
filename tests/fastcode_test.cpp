// The fast mode's line coding: its alphabet, CRC-32, every frame length
// through a round trip, the worked example of doc/fast-mode.md, and lines
// that must be refused.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "packet/fastcode.h"
#include "support/test_data.h"

namespace {

// The loop variable is unsigned, so a byte such as 0xEC gives the indexes 14 and 12 and never a
// negative one.
std::string hex(const std::string& s)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if (!out.empty())
            out += ' ';
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// The buffer gets fast_crc_bytes of room past the frame because the CRC is coded along with it,
// while fast_encode is told the frame's length alone. The result is cut to the count it returns,
// which drops the spare character.
std::string encode(std::string frame)
{
    std::vector<uint8_t> buf(frame.begin(), frame.end());
    buf.resize(frame.size() + fast_crc_bytes);
    std::string line(static_cast<size_t>(fast_line_chars(static_cast<int>(buf.size()))) + 1, '?');
    int n = fast_encode(buf.data(), static_cast<int>(frame.size()), &line[0]);
    line.resize(static_cast<size_t>(n));
    return line;
}

// Only a C string is passed, so the line ends at its first zero byte. On a refusal the result is
// -1 and *frame keeps what it held.
int decode(const std::string& line, std::string* frame = nullptr)
{
    std::vector<uint8_t> buf(fast_frame_limit);
    int n = fast_decode(line.c_str(), buf.data());
    if (frame && n >= 0)
        frame->assign(reinterpret_cast<const char*>(buf.data()), static_cast<size_t>(n));
    return n;
}

TEST(FastCode, TheAlphabetLeavesOutWhatTheLineCannotCarry)
{
    std::string used;
    for (int d = 0; d < fast_alphabet; ++d) {
        const uint8_t c = fast_digit_char(d);
        EXPECT_EQ(fast_char_digit(c), d);
        // Strictly rising characters also prove that no two digits share one.
        if (d > 0) {
            EXPECT_GT(c, fast_digit_char(d - 1));
        }
        used += static_cast<char>(c);
    }
    // Zero would end the C string; 0x0d is carriage return, 0x11 and 0x13 are XON and XOFF.
    for (int c : {0x00, 0x0d, 0x11, 0x13, 0xff}) {
        EXPECT_EQ(fast_char_digit(static_cast<uint8_t>(c)), -1);
        EXPECT_EQ(used.find(static_cast<char>(c)), std::string::npos);
    }
    EXPECT_EQ(fast_digit_char(0), 0x01);
    // 0x01 to 0xfe are 254 values; without 0x0d, 0x11 and 0x13 they leave 251, so the last digit
    // is 250.
    EXPECT_EQ(fast_digit_char(250), 0xfe);
}

TEST(FastCode, Crc32)
{
    const std::string digits = "123456789";
    EXPECT_EQ(crc32_bytes(reinterpret_cast<const uint8_t*>(digits.data()), digits.size()), 0xCBF43926u);
    // Fed in pieces of 4 and 5 bytes, the register must carry over to the same sum.
    uint32_t reg = crc32_start();
    reg = crc32_update(reg, reinterpret_cast<const uint8_t*>(digits.data()), 4);
    reg = crc32_update(reg, reinterpret_cast<const uint8_t*>(digits.data()) + 4, 5);
    EXPECT_EQ(crc32_finish(reg), 0xCBF43926u);
    EXPECT_EQ(crc32_bytes(nullptr, 0), 0u);
}

// The example in doc/fast-mode.md: an ACK of stream offset 4096.
TEST(FastCode, TheWorkedExample)
{
    const std::string ack = bytes({'A', 0x00, 0x00, 0x10, 0x00});
    const std::string line = encode(ack);
    // Nine bytes with the CRC make ten digits, the heaviest first. 0x41 times 2^64, divided by
    // 251^8, is about 76.1, so the second digit is 76: 77 counted from 0x01, moved up by three
    // skipped values to 0x50.
    EXPECT_EQ(hex(line), "01 50 1F AE AF B4 EC 6A EB 3E");
    std::string back;
    EXPECT_EQ(decode(line, &back), 5);
    EXPECT_EQ(back, ack);
}

TEST(FastCode, EveryLengthGoesAndComesBackWithNothingTheLineCannotCarry)
{
    std::vector<int> lengths;
    for (int n = 1; n <= 600; ++n)
        lengths.push_back(n);
    // The last length plus its CRC comes to fast_frame_limit, the size of decode's buffer.
    for (int n : {1115, 4096, 4097, fast_frame_limit - fast_crc_bytes})
        lengths.push_back(n);
    for (int n : lengths) {
        for (unsigned seed : {1u, 2u}) {
            std::string frame = pattern(static_cast<size_t>(n), seed);
            if (seed == 2)
                frame.assign(static_cast<size_t>(n), '\xff');  // the largest number a group can hold
            const std::string line = encode(frame);
            ASSERT_EQ(static_cast<int>(line.size()), fast_line_chars(n + fast_crc_bytes)) << n;
            // The length 5 is given because the set starts with a zero byte, which would otherwise
            // leave it empty.
            ASSERT_EQ(line.find_first_of(std::string("\0\r\x11\x13\xff", 5)), std::string::npos) << n;
            std::string back;
            ASSERT_EQ(decode(line, &back), n) << n;
            ASSERT_EQ(back, frame) << n;
        }
    }
}

TEST(FastCode, LinesThatAreNoFastLineAreRefused)
{
    const std::string good = encode(pattern(700, 3));
    struct Case {
        const char* what;
        std::string line;
    };
    std::string flipped = good;
    // The next digit, with 250 wrapping to 0, is still in the alphabet, so the character alone
    // does not betray the damage.
    flipped[300] = static_cast<char>(fast_digit_char((fast_char_digit(static_cast<uint8_t>(flipped[300])) + 1) % 251));
    std::string too_big = encode("abcd");  // 8 bytes: one group of 9 digits
    // 250 times 251^8 is far above 2^64, the bound of eight bytes.
    too_big[0] = static_cast<char>(fast_digit_char(250));
    // An empty frame still codes four CRC bytes, which take five characters since 251^4 is below
    // 2^32; four are too few.
    const Case cases[] = {
        {"a damaged character", flipped},
        {"a character never sent", good.substr(0, 10) + '\x11' + good.substr(11)},
        {"a group too large for its bytes", too_big},
        {"a last group of one character", good + 'x'},
        {"a character missing", good.substr(0, good.size() - 1)},
        {"empty", ""},
        {"shorter than a CRC", encode("").substr(0, 4)},
        {"a line of the seven-bit coding", bytes({0x30, 0xA0, 0x50, 0x34, 0x38, 0xC5, 0xA2})},
    };
    for (const Case& c : cases)
        EXPECT_EQ(decode(c.line), -1) << c.what;
}

}  // namespace

// The messages both ends agree on, the header layout and the block distance.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "app/run.h"
#include "packet/packet.h"
#include "support/mem_channel.h"
#include "transfer/protocol.h"
#include "transfer/session.h"

namespace {

// Checks the message builders, the header layout, the line length limit, the block distance and
// the size parser against tables of fixed bytes and numbers. Each test walks its rows, calls the
// code under test and compares the result byte for byte or number for number. The fixture runs
// test_session_new() before each test, since the builders are handed test_session().base. Expected
// lines are written as hex text, which this helper turns into raw bytes.
std::string bytes_of(const char* hex)
{
    std::string out;
    for (const char* p = hex; *p;) {
        // strtol stores the end of the number back into p, so each call takes one hex group. The
        // text may hold only hex digits and spaces: at another character p would stay where it is
        // and the loop would not end.
        out.push_back(static_cast<char>(std::strtol(p, const_cast<char**>(&p), 16)));
        while (*p == ' ')
            ++p;
    }
    return out;
}

struct Protocol : ::testing::Test {
    void SetUp() override { test_session_new(); }
};

TEST_F(Protocol, FixedMessagesAsTheBuildersMakeThem)
{
    const struct {
        const char* what;
        // The line carries the number modulo 256, so the row for ACK 0 builds block 256 and still
        // expects a 0 there.
        int block_no;
        void (*build)(Packet&, char*, int seven, int32_t block);
        const char* six;
        const char* seven;
    } table[] = {
        {"offer", 9, [](Packet& p, char* l, int seven, int32_t) { build_offer(test_session().base, p, l, 4, 1, seven); }, "31 30 30 30 45 60 41 37 30 4A 4C",
         "32 30 30 35 68 41 3E 31 BE BA A0"},
        {"terminate", 9, [](Packet& p, char* l, int seven, int32_t) { build_terminate(test_session().base, p, l, seven); }, "30 40 30 30 45 35 44", "30 A0 30 35 53 63 3A"},
        {"ACK 0", 256, [](Packet& p, char* l, int seven, int32_t block) { build_reply(test_session().base, p, l, 'A', seven, block); }, "30 40 34 30 40 44 3C",
         "30 A0 50 34 38 C5 A2"},
        {"NAK 1", 1, [](Packet& p, char* l, int seven, int32_t block) { build_reply(test_session().base, p, l, 'N', seven, block); }, "30 40 34 31 43 55 34",
         "30 A0 50 44 D6 CE DE"},
        {"empty header", 0, [](Packet& p, char* l, int seven, int32_t block) { build_packet(test_session().base, p, l, 0, Numbered, seven, block); }, "30 30 34 30 30 40",
         "30 30 50 33 49 A4"},
    };
    for (const auto& row : table) {
        for (int seven = 0; seven <= 1; ++seven) {
            Packet p;
            char line[line_bytes];
            row.build(p, line, seven, static_cast<int16_t>(row.block_no));  // Control packets ignore the block
            EXPECT_EQ(std::string(line), bytes_of(seven ? row.seven : row.six)) << row.what << " " << seven;
        }
    }
}

TEST_F(Protocol, HeaderPayloadOfNoteTxt)
{
    Packet p;
    // Eight name bytes, NUL, "150", NUL, the mode and the mark G: 8 + 1 + 3 + 1 + 1 + 1 = 15.
    int n = make_header(p, "NOTE.TXT", 150, 'b', 1, 0);
    ASSERT_EQ(n, 15);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(p.payload()), 15),
              bytes_of("4E 4F 54 45 2E 54 58 54 00 31 35 30 00 62 47"));
    // Without the seven-bit mark, in text mode, with the largest size.
    n = make_header(p, "A", 2147483647, 't', 0, 0);
    ASSERT_EQ(n, 14);
    // The literal is split after \0 because "\02" would be read as one octal escape. The length 14
    // is given since the text holds NULs.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(p.payload()), 14), std::string("A\0" "2147483647\0t", 14));
    n = make_header(p, "E", 0, 'b', 1, 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(p.payload()), static_cast<size_t>(n)), std::string("E\0" "0\0bG", 6));
}

TEST_F(Protocol, HeaderMustKeepItsLineWithin255Characters)
{
    // name + "1" + NUL NUL mode G: the name takes the rest of the coding's limit.
    const struct {
        int seven;
        // The five bytes beside the name come off the payload limit, so 182 name bytes fit in the
        // six-bit coding and 213 in the seven-bit one.
        int longest_name;
    } table[] = {{0, 187 - 5}, {1, 218 - 5}};
    for (const auto& row : table) {
        for (int extra = 0; extra <= 1; ++extra) {
            std::string name(static_cast<size_t>(row.longest_name + extra), 'n');
            Packet p;
            // A known filling shows whether a refused name still left bytes in the packet.
            std::memset(p.raw, 0xee, sizeof p.raw);
            int n = make_header(p, name.c_str(), 1, 'b', 1, row.seven);
            if (extra) {
                EXPECT_EQ(n, -1) << row.seven;
                EXPECT_EQ(p.raw[3], 0xee);  // nothing written
                continue;
            }
            ASSERT_EQ(n, row.longest_name + 5);
            char line[line_bytes];
            build_packet(test_session().base, p, line, static_cast<uint16_t>(n), Numbered, row.seven, 0);
            EXPECT_EQ(std::strlen(line), 255u) << row.seven;
        }
    }
}

TEST_F(Protocol, DistanceComparesBlockNumbersModulo256)
{
    // The difference is brought into -128 to 127: 2 - 255 = -253 becomes 3, and 128 - 0 becomes
    // -128. A negative counter follows the same rule: 5 against -1 gives 6.
    const struct {
        int block_byte, counter, d;
    } table[] = {
        {2, 255, 3},   {255, 256, -1}, {128, 0, -128}, {127, 0, 127}, {0, 128, -128},
        {1, 255, 2},   {0, 256, 0},    {255, 0, -1},   {0, -32768, 0}, {5, -1, 6},
    };
    for (const auto& row : table)
        EXPECT_EQ(block_distance(static_cast<uint8_t>(row.block_byte), static_cast<int16_t>(row.counter)), row.d)
            << row.block_byte << " against " << row.counter;
}

// The size field is read as the C library reads a long, held to 32 bits:
// the same answer for every text a peer may send, without the library.
TEST_F(Protocol, SizeFieldReadAsTheLibraryReadsIt)
{
    const char* texts[] = {"0", "12", " 12", "\t\n\v\f\r 7", "+5", "-0", "-12", "12abc", "00042", "abc", "", "+", "-",
                           " -", "+-3", "2147483647", "2147483648", "-2147483648", "-2147483649", "99999999999999999999999",
                           "-99999999999999999999999", "1 2", "\x80" "5"};
    for (const char* text : texts) {
        SCOPED_TRACE(std::string("\"") + text + "\"");
        char* end = nullptr;
        // Where long is wider than 32 bits the library's answer is clamped below, so 2147483648 is
        // expected as 2147483647.
        long expected = std::strtol(text, &end, 10);
        const int valid = end != text;
        if (!valid)
            expected = 0;
        else if (expected > INT32_MAX || expected < INT32_MIN)
            expected = expected < 0 ? INT32_MIN : INT32_MAX;
        // Starting from -1 shows that a text without digits still sets the value to 0.
        int32_t value = -1;
        EXPECT_EQ(header_decimal(text, &value), valid);
        EXPECT_EQ(value, expected);
    }
}

}  // namespace

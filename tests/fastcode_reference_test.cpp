// The fast mode's line coder and CRC-32 against a plain reference kept here:
// a group's number held as bytes and divided or multiplied by 251 one digit
// at a time, and the CRC one bit at a time, both read off doc/fast-mode.md.
// Both builds of the coder are held to it: this host's, and the portable one
// (32-bit limbs) that compilers without 128-bit integers get. The source is
// compiled here twice more, as it is and under the portable macro, for a
// look at its inner steps.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "packet/fastcode.h"

namespace wide {
#include "packet/fastcode.cpp"
}  // namespace wide

namespace portable {
#define FERRY_FASTCODE_PORTABLE
#include "packet/fastcode.cpp"
#undef FERRY_FASTCODE_PORTABLE
}  // namespace portable

namespace {

// ---- The reference ---------------------------------------------------------

uint32_t ref_crc(const std::string& s)
{
    uint32_t r = 0xffffffffu;
    for (unsigned char c : s) {
        r ^= c;
        for (int b = 0; b < 8; ++b)
            r = (r & 1) ? (r >> 1) ^ 0xedb88320u : r >> 1;
    }
    return r ^ 0xffffffffu;
}

// The alphabet by its rule: 0x01..0xFE without CR, XON and XOFF, in order.
struct RefAlphabet {
    std::vector<int> chars;
    int digit[256];
    RefAlphabet()
    {
        for (int c = 0; c < 256; ++c) {
            digit[c] = -1;
            if (c >= 0x01 && c <= 0xfe && c != 0x0d && c != 0x11 && c != 0x13) {
                digit[c] = static_cast<int>(chars.size());
                chars.push_back(c);
            }
        }
    }
};
const RefAlphabet ref_alphabet;

// The m base-251 characters of a big-endian number, most significant first,
// or "" when it needs more than m digits.
std::string ref_group_chars(std::string number, int m)
{
    std::string out(static_cast<size_t>(m), '?');
    for (int i = m - 1; i >= 0; --i) {
        int rem = 0;
        for (char& b : number) {
            const int cur = rem * 256 + static_cast<unsigned char>(b);
            b = static_cast<char>(cur / 251);
            rem = cur % 251;
        }
        out[static_cast<size_t>(i)] = static_cast<char>(ref_alphabet.chars[static_cast<size_t>(rem)]);
    }
    for (char b : number)
        if (b)
            return "";
    return out;
}

// The k bytes of a group's characters; false when a character is never sent
// or the number does not fit k bytes.
bool ref_group_bytes(const std::string& chars, size_t k, std::string* number)
{
    number->assign(k, '\0');
    for (unsigned char c : chars) {
        int carry = ref_alphabet.digit[c];
        if (carry < 0)
            return false;
        for (size_t j = k; j-- > 0;) {
            const int cur = static_cast<unsigned char>((*number)[j]) * 251 + carry;
            (*number)[j] = static_cast<char>(cur & 0xff);
            carry = cur >> 8;
        }
        if (carry)
            return false;
    }
    return true;
}

std::string with_crc(const std::string& frame)
{
    const uint32_t crc = ref_crc(frame);
    std::string all = frame;
    for (int s = 24; s >= 0; s -= 8)
        all += static_cast<char>(crc >> s);
    return all;
}

std::string ref_encode(const std::string& frame)
{
    const std::string all = with_crc(frame);
    std::string line;
    for (size_t at = 0; at < all.size(); at += 280) {
        const std::string group = all.substr(at, 280);
        line += ref_group_chars(group, static_cast<int>(group.size()) + 1);
    }
    return line;
}

// The frame without its CRC, or -1 as the document says a decoder refuses.
int ref_decode(const std::string& line, std::string* frame)
{
    if (line.size() % 281 == 1)
        return -1;
    const size_t total = line.size() / 281 * 280 + (line.size() % 281 ? line.size() % 281 - 1 : 0);
    if (total < 5 || total > 8000)
        return -1;
    std::string all;
    for (size_t at = 0; at < line.size(); at += 281) {
        const std::string chars = line.substr(at, 281);
        // The damaged-line test decodes many lines that share all groups but one.
        static std::map<std::string, std::pair<bool, std::string>> known;
        auto it = known.find(chars);
        if (it == known.end()) {
            std::string group;
            const bool ok = ref_group_bytes(chars, chars.size() - 1, &group);
            it = known.emplace(chars, std::make_pair(ok, group)).first;
        }
        if (!it->second.first)
            return -1;
        all += it->second.second;
    }
    *frame = all.substr(0, total - 4);
    return with_crc(*frame) == all ? static_cast<int>(frame->size()) : -1;
}

// ---- The coders under test -------------------------------------------------

struct Coder {
    const char* name;
    int (*encode)(uint8_t*, int, char*);
    int (*decode)(const char*, uint8_t*);
    uint32_t (*crc)(const uint8_t*, size_t);
    uint32_t (*update)(uint32_t, const uint8_t*, size_t);
};
const Coder coders[] = {
    {"this host's", fast_encode, fast_decode, crc32_bytes, crc32_update},
    {"portable", portable::fast_encode, portable::fast_decode, portable::crc32_bytes, portable::crc32_update},
};

std::string encode(const Coder& c, const std::string& frame)
{
    std::vector<uint8_t> buf(frame.begin(), frame.end());
    buf.resize(frame.size() + fast_crc_bytes);
    std::vector<char> line(static_cast<size_t>(fast_line_chars(static_cast<int>(buf.size()))) + 1);
    const int n = c.encode(buf.data(), static_cast<int>(frame.size()), line.data());
    return std::string(line.data(), static_cast<size_t>(n));
}

int decode(const Coder& c, const std::string& line, std::string* frame)
{
    std::vector<uint8_t> buf(fast_frame_limit);
    const int n = c.decode(line.c_str(), buf.data());
    frame->assign(reinterpret_cast<const char*>(buf.data()), n > 0 ? static_cast<size_t>(n) : 0);
    return n;
}

std::string random_bytes(std::mt19937& rng, size_t n)
{
    std::string s(n, '\0');
    for (char& c : s)
        c = static_cast<char>(rng() & 0xff);
    return s;
}

const uint8_t* data(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// ---- Tests -------------------------------------------------------------------

TEST(FastCodeReference, Crc32AtEveryLengthAlignmentAndSplit)
{
    std::mt19937 rng(7);
    const std::string buf = random_bytes(rng, 300);
    for (const Coder& c : coders) {
        SCOPED_TRACE(c.name);
        for (size_t at = 0; at < 16; ++at)
            for (size_t n = 0; n <= 200; ++n)
                ASSERT_EQ(c.crc(data(buf) + at, n), ref_crc(buf.substr(at, n))) << at << " " << n;
        const uint32_t whole = ref_crc(buf.substr(0, 100));
        for (size_t split = 0; split <= 100; ++split) {
            const uint32_t reg = c.update(crc32_start(), data(buf), split);
            ASSERT_EQ(crc32_finish(c.update(reg, data(buf) + split, 100 - split)), whole) << split;
        }
    }
}

// Frames of every length up to 600 (every size of last group, twice), then
// one of a random length for every number of groups up to the largest frame,
// and the extreme numbers a group holds at the lengths where groups turn.
TEST(FastCodeReference, LinesAreTheReferenceLinesBothWays)
{
    std::mt19937 rng(11);
    std::vector<std::string> frames;
    for (size_t n = 1; n <= 600; ++n)
        frames.push_back(random_bytes(rng, n));
    for (size_t groups = 3; groups <= 29; ++groups) {
        const size_t top = groups * 280 < 8000 ? groups * 280 : 8000;
        frames.push_back(random_bytes(rng, (groups - 1) * 280 + 1 + rng() % (top - (groups - 1) * 280) - 4));
    }
    for (size_t total : {5, 279, 280, 281, 560, 561, 1120, 8000}) {
        frames.push_back(std::string(total - 4, '\0'));
        frames.push_back(std::string(total - 4, '\xff'));
    }
    for (const std::string& frame : frames) {
        const std::string want = ref_encode(frame);
        for (const Coder& c : coders) {
            SCOPED_TRACE(c.name);
            ASSERT_EQ(encode(c, frame), want) << frame.size();
            std::string back;
            ASSERT_EQ(decode(c, want, &back), static_cast<int>(frame.size())) << frame.size();
            ASSERT_EQ(back, frame) << frame.size();
        }
    }
}

// Lines damaged one character at a time: at random, and with every value
// never sent at the edges of each group. The coders take what the reference
// takes and refuse what it refuses.
TEST(FastCodeReference, DamagedLinesAreRefusedAsTheReferenceRefusesThem)
{
    std::mt19937 rng(13);
    for (size_t n : {1, 5, 276, 277, 700, 1400}) {
        const std::string line = ref_encode(random_bytes(rng, n));
        std::vector<std::string> damaged;
        for (int i = 0; i < 300; ++i) {
            std::string d = line;
            d[rng() % d.size()] = static_cast<char>(1 + rng() % 255);  // NUL would end the line
            damaged.push_back(d);
        }
        for (size_t at = 0; at < line.size(); at += 281)
            for (size_t pos : {at, at + 1, std::min(at + 280, line.size() - 1)})
                for (char bad : {'\r', '\x11', '\x13', '\xff'}) {
                    std::string d = line;
                    d[pos] = bad;
                    damaged.push_back(d);
                }
        for (const std::string& d : damaged) {
            std::string want, got;
            const int r = ref_decode(d, &want);
            for (const Coder& c : coders) {
                SCOPED_TRACE(c.name);
                ASSERT_EQ(decode(c, d, &got), r) << n;
                if (r >= 0) {
                    ASSERT_EQ(got, want) << n;
                }
            }
        }
    }
}

// A group written as its number plus 256^k: a decoder that dropped the bits
// above the group's k bytes would find the frame and its CRC intact. Every
// size of group, as the last group and as a whole one before it.
TEST(FastCodeReference, AGroupBeyondItsBytesIsRefusedAtEverySize)
{
    std::mt19937 rng(17);
    for (size_t k = 1; k <= 280; ++k) {
        // Zeros lead each group, so its number plus 256^k still has k + 1 digits.
        std::string frame = random_bytes(rng, 280 + k - 4);
        frame[0] = frame[1] = 0;
        for (size_t i = 280; i < frame.size(); ++i)
            frame[i] = 0;
        const std::string line = ref_encode(frame);
        const std::string all = with_crc(frame);
        for (size_t group : {0, 1}) {
            const std::string bytes = all.substr(group * 280, group ? k : 280);
            const std::string over = ref_group_chars('\x01' + bytes, static_cast<int>(bytes.size()) + 1);
            ASSERT_FALSE(over.empty()) << k;
            const std::string d = line.substr(0, group * 281) + over + line.substr(group * 281 + over.size());
            ASSERT_EQ(d.size(), line.size());
            for (const Coder& c : coders) {
                SCOPED_TRACE(c.name);
                std::string got;
                ASSERT_EQ(decode(c, line, &got), static_cast<int>(frame.size())) << k;
                ASSERT_EQ(decode(c, d, &got), -1) << k << " group " << group;
            }
        }
    }
}

// One step of the long division against the compiler's own, at the edges
// of its range (the remainder carried in is below the divisor) and at random.
template <class Limb, class Wide, class Step>
void check_division(Limb base, Step step)
{
    const Limb top = ~static_cast<Limb>(0);
    std::vector<Limb> his = {0, 1, base / 2, base - 2, base - 1};
    std::vector<Limb> los = {0, 1, base - 1, base, top - 1, top};
    std::mt19937_64 rng(19);
    for (int i = 0; i < 20; ++i) {
        his.push_back(static_cast<Limb>(rng()) % base);
        los.push_back(static_cast<Limb>(rng()));
    }
    for (Limb hi : his)
        for (Limb lo : los) {
            const Wide cur = static_cast<Wide>(static_cast<Wide>(hi) << (sizeof(Limb) * 8)) | lo;
            Limb rem = 0;
            const Limb q = step(hi, lo, &rem);
            ASSERT_EQ(q, static_cast<Limb>(cur / base)) << hi << " " << lo;
            ASSERT_EQ(rem, static_cast<Limb>(cur % base)) << hi << " " << lo;
        }
}

TEST(FastCodeReference, TheDivisionStepIsExact)
{
    check_division<uint32_t, uint64_t>(portable::limb_base, portable::divide_step);
#if defined(__SIZEOF_INT128__)
    check_division<uint64_t, unsigned __int128>(wide::limb_base, wide::divide_step);
#endif
}

// A character never sent is refused even where the digits would make a
// number that fits the group: "... 0 1 X" with X taken as any value.
TEST(FastCodeReference, AGroupWithACharacterNeverSentIsRefused)
{
    int (*const decoders[])(const char*, int, uint8_t*) = {wide::decode_group, portable::decode_group};
    for (auto decode_group : decoders)
        for (int k : {1, 2, 3, 4, 7, 8, 9, 140, 279, 280})
            for (char bad : {'\0', '\r', '\x11', '\x13', '\xff'}) {
                std::string chars(static_cast<size_t>(k) + 1, static_cast<char>(ref_alphabet.chars[0]));
                chars[static_cast<size_t>(k) - 1] = static_cast<char>(ref_alphabet.chars[1]);
                uint8_t bytes[fast_group_bytes];
                ASSERT_EQ(decode_group(chars.data(), k + 1, bytes), 0) << k;
                for (size_t at : {static_cast<size_t>(k), size_t{0}}) {
                    std::string d = chars;
                    d[at] = bad;
                    ASSERT_EQ(decode_group(d.data(), k + 1, bytes), -1) << k << " " << int(bad) << " at " << at;
                }
            }
}

}  // namespace

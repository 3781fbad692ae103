// The records a fast-mode file goes in when it uses compression or resume:
// blocks that come back as they went, compressed only where that shrinks
// them, with the history both ends keep; records cut short or malformed.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "transfer/fast.h"
#include "transfer/records.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes text_block(int n, int seed)
{
    Bytes b;
    while (static_cast<int>(b.size()) < n) {
        const std::string line = "line " + std::to_string(seed++ % 97) + " of a text that says much the same\n";
        b.insert(b.end(), line.begin(), line.end());
    }
    b.resize(static_cast<size_t>(n));
    return b;
}

Bytes random_block(int n, unsigned seed)
{
    std::mt19937 rng(seed);
    Bytes b(static_cast<size_t>(n));
    for (auto& c : b)
        c = static_cast<uint8_t>(rng());
    return b;
}

// Encodes the blocks as one stream, then decodes it from a fresh history.
struct Stream {
    Bytes bytes;
    std::vector<int> types;
};

Stream encode(const std::vector<Bytes>& blocks, int compress)
{
    Stream s;
    uint8_t rec[fast_block_max + record_header_max];
    s.bytes.insert(s.bytes.end(), rec, rec + record_begin(rec, 0));
    for (const Bytes& b : blocks) {
        const int n = record_encode(b.data(), static_cast<int>(b.size()), compress, rec);
        s.types.push_back(rec[0]);
        s.bytes.insert(s.bytes.end(), rec, rec + n);
    }
    return s;
}

std::vector<Bytes> decode(const Bytes& stream)
{
    std::vector<Bytes> out;
    uint8_t buf[fast_block_max];
    size_t at = 0;
    while (at < stream.size()) {
        Record r;
        const int took = record_decode(stream.data() + at, static_cast<int>(stream.size() - at), buf, r);
        if (took <= 0)
            return {};
        at += static_cast<size_t>(took);
        if (r.type != record_start)
            out.emplace_back(buf, buf + r.length);
    }
    return out;
}

TEST(Records, BlocksComeBackAsTheyWentAndShrinkOnlyWhereTheyCan)
{
    struct Case {
        const char* what;
        std::vector<Bytes> blocks;
        int compress;
        std::vector<int> types;
    } cases[] = {
        {"text compresses", {text_block(4091, 0), text_block(4091, 50)}, 1, {record_zstd, record_zstd}},
        {"random goes raw", {random_block(4091, 1), random_block(100, 2)}, 1, {record_raw, record_raw}},
        {"mixed", {random_block(4091, 3), text_block(4091, 7), random_block(1, 4)}, 1,
         {record_raw, record_zstd, record_raw}},
        {"off", {text_block(4091, 0)}, 0, {record_raw}},
        {"a whole block of one byte", {Bytes(4091, 'x')}, 1, {record_zstd}},
    };
    for (const Case& c : cases) {
        records_reset();
        const Stream s = encode(c.blocks, c.compress);
        EXPECT_EQ(s.types, c.types) << c.what;
        records_reset();
        EXPECT_EQ(decode(s.bytes), c.blocks) << c.what;
    }
}

TEST(Records, ABlockSeenBeforeCostsAlmostNothing)
{
    // The history reaches across blocks: a block that repeats an earlier
    // random one compresses although it would not alone.
    const Bytes r = random_block(4000, 9);
    records_reset();
    const Stream s = encode({r, text_block(3000, 1), r}, 1);
    EXPECT_EQ(s.types.back(), record_zstd);
    EXPECT_LT(s.bytes.size(), 4000u + 3 + 3000 / 2 + 100 + 9);
    records_reset();
    EXPECT_EQ(decode(s.bytes), (std::vector<Bytes>{r, text_block(3000, 1), r}));
}

TEST(Records, CutShortOrMalformedIsSaid)
{
    records_reset();
    const Stream good = encode({text_block(2000, 3)}, 1);
    const Bytes zstd_record(good.bytes.begin() + 9, good.bytes.end());
    Bytes bad_data = zstd_record;
    bad_data[6] ^= 0x55;
    Bytes wrong_length = zstd_record;
    wrong_length[4] ^= 1;
    struct Case {
        const char* what;
        Bytes in;
        int want;  // 0 incomplete, -1 malformed
    } cases[] = {
        {"empty", {}, 0},
        {"a start cut short", {record_start, 0, 0, 0}, 0},
        {"raw header cut short", {record_raw, 0}, 0},
        {"raw data cut short", {record_raw, 0, 4, 1, 2, 3}, 0},
        {"compressed cut short", Bytes(zstd_record.begin(), zstd_record.end() - 1), 0},
        {"an unknown type", {7, 0, 1, 0}, -1},
        {"raw of no bytes", {record_raw, 0, 0}, -1},
        {"raw longer than a block", {record_raw, 0x10, 0x01}, -1},
        {"compressed into more than a block", {record_zstd, 0, 4, 0x10, 0x01, 0, 0, 0, 0}, -1},
        {"compressed data damaged", bad_data, -1},
        {"compressed to another length", wrong_length, -1},
    };
    uint8_t out[fast_block_max];
    for (const Case& c : cases) {
        records_reset();
        Record r;
        EXPECT_EQ(record_decode(c.in.data(), static_cast<int>(c.in.size()), out, r), c.want) << c.what;
    }
}

}  // namespace

// The records a fast-mode file goes in when it uses compression or resume:
// blocks that come back as they went, compressed only where that shrinks
// them, with the history both ends keep; records cut short or malformed.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "support/host_services.h"
#include "support/mem_channel.h"
#include "transfer/fast.h"
#include "transfer/records.h"
#include "transfer/session.h"

namespace {

// Each test on a session of its own, with the host's services.
struct FreshSession : ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo&) override { use_host_services(test_session_new()); }
};
const bool fresh_sessions = (::testing::UnitTest::GetInstance()->listeners().Append(new FreshSession), true);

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
    s.bytes.insert(s.bytes.end(), rec, rec + record_begin(test_session(), rec, 0));
    for (const Bytes& b : blocks) {
        const int n = record_encode(test_session(), b.data(), static_cast<int>(b.size()), compress, rec);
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
        const int took = record_decode(test_session(), stream.data() + at, static_cast<int>(stream.size() - at), buf, r);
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
        records_reset(test_session());
        const Stream s = encode(c.blocks, c.compress);
        EXPECT_EQ(s.types, c.types) << c.what;
        records_reset(test_session());
        EXPECT_EQ(decode(s.bytes), c.blocks) << c.what;
    }
}

TEST(Records, ABlockSeenBeforeCostsAlmostNothing)
{
    // The history reaches across blocks: a block that repeats an earlier
    // random one compresses although it would not alone.
    const Bytes r = random_block(4000, 9);
    records_reset(test_session());
    const Stream s = encode({r, text_block(3000, 1), r}, 1);
    EXPECT_EQ(s.types.back(), record_zstd);
    EXPECT_LT(s.bytes.size(), 4000u + 3 + 3000 / 2 + 100 + 9);
    records_reset(test_session());
    EXPECT_EQ(decode(s.bytes), (std::vector<Bytes>{r, text_block(3000, 1), r}));
}

// The sender's tuning for one case (the test's session is its own).
static void use_tuning(const RecordTuning& t) { test_session().record_tuning = t; }

// Stretches of random and text blocks, the text each a new part of one
// long text so that it compresses against the history as well as alone.
struct Stretches {
    std::vector<Bytes> blocks;
    std::vector<std::pair<size_t, size_t>> text;  // [begin, end) of each stretch of text
};

Stretches stretches(const std::vector<std::pair<char, int>>& plan)
{
    Stretches s;
    unsigned seed = 100;
    int line = 0;
    for (const auto& [kind, count] : plan) {
        if (kind == 't')
            s.text.emplace_back(s.blocks.size(), s.blocks.size() + static_cast<size_t>(count));
        for (int i = 0; i < count; ++i, line += 60)
            s.blocks.push_back(kind == 'r' ? random_block(4091, seed++) : text_block(4091, line));
    }
    return s;
}

TEST(Records, TheSendersChoicesDecodeTheSameAgainstTheWholeHistory)
{
    // However the sender spends its CPU (a shorter prefix than the 64 KiB
    // the receiver decodes against, blocks sent raw untried), the stream
    // comes back; and text after random data is compressed again soon.
    const RecordTuning as_is = test_session().record_tuning;
    struct Case {
        const char* what;
        RecordTuning tuning;
    } cases[] = {
        {"the sender's own", as_is},
        {"every block tried against the whole history", {3, compress_history, compress_history, 8, 0, 1}},
        {"a short prefix, none after a poor block", {3, 1024, 0, 8, 4, 8}},
        {"no prefix at all, level 1", {1, 0, 0, 8, 2, 3}},
        {"gives up at once, tries every other", {3, compress_history, 16 * 1024, 2, 1, 2}},
    };
    const Stretches data =
        stretches({{'t', 3}, {'r', 30}, {'t', 12}, {'r', 2}, {'t', 1}, {'r', 5}, {'t', 20}, {'r', 1}});
    for (const Case& c : cases) {
        use_tuning(c.tuning);
        records_reset(test_session());
        const Stream s = encode(data.blocks, 1);
        records_reset(test_session());
        EXPECT_EQ(decode(s.bytes), data.blocks) << c.what;
        // Each stretch of text longer than try_every blocks: one of its
        // first try_every blocks is compressed, and the rest of it after.
        const size_t every = static_cast<size_t>(std::max(c.tuning.try_every, 1));
        for (const auto& [begin, end] : data.text) {
            if (end - begin <= every)
                continue;
            size_t first = begin;
            while (first < end && s.types[first] != record_zstd)
                ++first;
            EXPECT_LT(first - begin, every) << c.what << ", text at block " << begin;
            for (size_t i = first; i < end; ++i)
                EXPECT_EQ(s.types[i], record_zstd) << c.what << ", block " << i;
        }
    }
}

TEST(Records, CompressibleDataAfterALongRandomStretchAreCompressedAgain)
{
    // 4 MB of random data, then text: within try_every blocks the text is
    // tried and compressed, and from then on every block of it.
    const std::vector<Bytes> blocks = stretches({{'r', 1000}, {'t', 40}}).blocks;
    records_reset(test_session());
    const Stream s = encode(blocks, 1);
    const int every = std::max(test_session().record_tuning.try_every, 1);
    int raw_random = 0;
    for (int i = 0; i < 1000; ++i)
        raw_random += s.types[static_cast<size_t>(i)] == record_raw;
    EXPECT_EQ(raw_random, 1000);
    int first = 1000;
    while (first < 1040 && s.types[static_cast<size_t>(first)] != record_zstd)
        ++first;
    EXPECT_LT(first - 1000, every);
    for (int i = first; i < 1040; ++i)
        EXPECT_EQ(s.types[static_cast<size_t>(i)], record_zstd) << i;
    records_reset(test_session());
    EXPECT_EQ(decode(s.bytes), blocks);
}

TEST(Records, AfterBlocksThatDidNotShrinkOnlyEveryNthIsTried)
{
    // Told apart by a block that would compress (a copy of the one before):
    // untried, it goes raw. Two misses, then every third block is tried;
    // a block that shrinks makes every block tried again.
    use_tuning({3, compress_history, compress_history, 8, 2, 3});
    const Bytes r1 = random_block(3000, 1), r2 = random_block(3000, 2), r3 = random_block(3000, 3);
    // Tried and missed twice, two skipped, the third tried, then all tried.
    const std::vector<Bytes> blocks = {r1, r2, r2, r3, r3, r1, r1};
    records_reset(test_session());
    const Stream s = encode(blocks, 1);
    EXPECT_EQ(s.types, (std::vector<int>{record_raw, record_raw, record_raw, record_raw, record_zstd, record_zstd,
                                         record_zstd}));
    records_reset(test_session());
    EXPECT_EQ(decode(s.bytes), blocks);
    // A start record begins with every block tried again.
    encode({r1, r2, r3}, 1);
    EXPECT_EQ(encode({r1, r1}, 1).types, (std::vector<int>{record_raw, record_zstd}));
}

TEST(Records, CutShortOrMalformedIsSaid)
{
    records_reset(test_session());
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
        records_reset(test_session());
        Record r;
        EXPECT_EQ(record_decode(test_session(), c.in.data(), static_cast<int>(c.in.size()), out, r), c.want) << c.what;
    }
}

// A platform that has no compressor, or one of a method the records do not
// name: the fast mode offers no compression (as with option z), every block
// goes raw, the stream exactly as with compression off, and a compressed
// record from a peer is refused rather than taken for data.
TEST(Records, WithoutItsCompressorEveryBlockGoesRawAndACompressedOneIsRefused)
{
    const std::vector<Bytes> blocks = {text_block(4091, 0), Bytes(4091, 'x'), random_block(100, 5)};
    records_reset(test_session());
    const Stream compressed = encode(blocks, 1);
    ASSERT_EQ(compressed.types[0], record_zstd);
    records_reset(test_session());
    const Stream off = encode(blocks, 0);
    const Compressor other_method = {compress_zstd + 1, compress_with_zstd.make, compress_with_zstd.compress,
                                     compress_with_zstd.decompress};
    struct Case {
        const char* what;
        const Compressor* compressor;
    } cases[] = {
        {"none", nullptr},
        {"another method's", &other_method},
    };
    for (const Case& c : cases) {
        test_session().records.compress = c.compressor;
        EXPECT_FALSE(fast_own_features(test_session()) & feature_compress) << c.what;
        EXPECT_TRUE(fast_own_features(test_session()) & feature_resume) << c.what;
        records_reset(test_session());
        const Stream s = encode(blocks, 1);
        EXPECT_EQ(s.bytes, off.bytes) << c.what;
        records_reset(test_session());
        EXPECT_EQ(decode(s.bytes), blocks) << c.what;
        records_reset(test_session());
        EXPECT_TRUE(decode(compressed.bytes).empty()) << c.what;
    }
    test_session().records.compress = &compress_with_zstd;
    EXPECT_TRUE(fast_own_features(test_session()) & feature_compress);
}

}  // namespace

// The records a fast-mode file goes in when it uses compression or resume:
// blocks that come back as they went, compressed by either method only
// where that shrinks them, with the history both ends keep; records cut
// short or malformed; which method a file goes in.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "host/compress_deflate.h"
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

// The sender's tuning for one case (the test's session is its own).
void use_tuning(const RecordTuning& t) { test_session().record_tuning = t; }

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

// compress: the method (0: none).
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

// Each method and the record type it makes.
const struct Method {
    const char* name;
    int method;
    int type;
} methods[] = {{"zstd", compress_zstd, record_zstd}, {"deflate", compress_deflate, record_deflate}};

// In a table of types: the record of the method in use.
enum { packed = -1 };

std::vector<int> types_of(const std::vector<int>& plan, int type)
{
    std::vector<int> t = plan;
    for (int& x : t)
        x = x == packed ? type : x;
    return t;
}

TEST(Records, BlocksComeBackAsTheyWentAndShrinkOnlyWhereTheyCan)
{
    struct Case {
        const char* what;
        std::vector<Bytes> blocks;
        int compress;
        std::vector<int> types;
    } cases[] = {
        {"text compresses", {text_block(4091, 0), text_block(4091, 50)}, 1, {packed, packed}},
        {"random goes raw", {random_block(4091, 1), random_block(100, 2)}, 1, {record_raw, record_raw}},
        {"mixed", {random_block(4091, 3), text_block(4091, 7), random_block(1, 4)}, 1,
         {record_raw, packed, record_raw}},
        {"off", {text_block(4091, 0)}, 0, {record_raw}},
        {"a whole block of one byte", {Bytes(4091, 'x')}, 1, {packed}},
        {"too short to try", {Bytes(8, 'x')}, 1, {record_raw}},
    };
    for (const Method& m : methods) {
        for (const Case& c : cases) {
            records_reset(test_session());
            const Stream s = encode(c.blocks, c.compress ? m.method : 0);
            EXPECT_EQ(s.types, types_of(c.types, m.type)) << m.name << ": " << c.what;
            records_reset(test_session());
            EXPECT_EQ(decode(s.bytes), c.blocks) << m.name << ": " << c.what;
        }
    }
}

TEST(Records, ABlockSeenBeforeCostsAlmostNothing)
{
    // The history reaches across blocks: a block that repeats an earlier
    // random one compresses although it would not alone.
    const Bytes r = random_block(4000, 9);
    for (const Method& m : methods) {
        records_reset(test_session());
        const Stream s = encode({r, text_block(3000, 1), r}, m.method);
        EXPECT_EQ(s.types.back(), m.type) << m.name;
        EXPECT_LT(s.bytes.size(), 4000u + 3 + 3000 / 2 + 100 + 9) << m.name;
        records_reset(test_session());
        EXPECT_EQ(decode(s.bytes), (std::vector<Bytes>{r, text_block(3000, 1), r})) << m.name;
    }
}

TEST(Records, DeflateReachesBack32KiBAndZstdTheWholeHistory)
{
    // A random block again after random bytes between: found as far back
    // as the method's frames reach, and not beyond. Both ends keep the
    // same history, so the receiver decodes what the sender made.
    const Bytes again = random_block(2000, 11);
    struct Case {
        const char* what;
        int between;  // random bytes between the block and its copy
        int method;
        int type;     // of the copy's record
    } cases[] = {
        {"deflate, 28 KiB between", 28 * 1024, compress_deflate, record_deflate},
        {"deflate, 36 KiB between", 36 * 1024, compress_deflate, record_raw},
        {"zstd, 36 KiB between", 36 * 1024, compress_zstd, record_zstd},
        {"zstd, 68 KiB between", 68 * 1024, compress_zstd, record_raw},
    };
    for (const Case& c : cases) {
        std::vector<Bytes> blocks = {again};
        for (int left = c.between, seed = 20; left > 0; left -= 4000)
            blocks.push_back(random_block(std::min(left, 4000), static_cast<unsigned>(seed++)));
        blocks.push_back(again);
        // Every block tried against all the history there is.
        use_tuning({3, 6, compress_history, compress_history, 8, 0, 1});
        records_reset(test_session());
        const Stream s = encode(blocks, c.method);
        EXPECT_EQ(s.types.back(), c.type) << c.what;
        records_reset(test_session());
        EXPECT_EQ(decode(s.bytes), blocks) << c.what;
    }
}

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
        {"every block tried against the whole history", {3, 6, compress_history, compress_history, 8, 0, 1}},
        {"a short prefix, none after a poor block", {3, 6, 1024, 0, 8, 4, 8}},
        {"no prefix at all, level 1", {1, 1, 0, 0, 8, 2, 3}},
        {"gives up at once, tries every other", {3, 9, compress_history, 16 * 1024, 2, 1, 2}},
    };
    const Stretches data =
        stretches({{'t', 3}, {'r', 30}, {'t', 12}, {'r', 2}, {'t', 1}, {'r', 5}, {'t', 20}, {'r', 1}});
    for (const Method& m : methods) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(m.name) + ": " + c.what);
            use_tuning(c.tuning);
            records_reset(test_session());
            const Stream s = encode(data.blocks, m.method);
            records_reset(test_session());
            EXPECT_EQ(decode(s.bytes), data.blocks);
            // Each stretch of text longer than try_every blocks: one of its
            // first try_every blocks is compressed, and the rest of it after.
            const size_t every = static_cast<size_t>(std::max(c.tuning.try_every, 1));
            for (const auto& [begin, end] : data.text) {
                if (end - begin <= every)
                    continue;
                size_t first = begin;
                while (first < end && s.types[first] != m.type)
                    ++first;
                EXPECT_LT(first - begin, every) << "text at block " << begin;
                for (size_t i = first; i < end; ++i)
                    EXPECT_EQ(s.types[i], m.type) << "block " << i;
            }
        }
    }
}

TEST(Records, CompressibleDataAfterALongRandomStretchAreCompressedAgain)
{
    // 4 MB of random data, then text: within try_every blocks the text is
    // tried and compressed, and from then on every block of it.
    const std::vector<Bytes> blocks = stretches({{'r', 1000}, {'t', 40}}).blocks;
    records_reset(test_session());
    const Stream s = encode(blocks, compress_zstd);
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
    use_tuning({3, 6, compress_history, compress_history, 8, 2, 3});
    const Bytes r1 = random_block(3000, 1), r2 = random_block(3000, 2), r3 = random_block(3000, 3);
    // Tried and missed twice, two skipped, the third tried, then all tried.
    const std::vector<Bytes> blocks = {r1, r2, r2, r3, r3, r1, r1};
    records_reset(test_session());
    const Stream s = encode(blocks, compress_zstd);
    EXPECT_EQ(s.types, (std::vector<int>{record_raw, record_raw, record_raw, record_raw, record_zstd, record_zstd,
                                         record_zstd}));
    records_reset(test_session());
    EXPECT_EQ(decode(s.bytes), blocks);
    // A start record begins with every block tried again.
    encode({r1, r2, r3}, compress_zstd);
    EXPECT_EQ(encode({r1, r1}, compress_zstd).types, (std::vector<int>{record_raw, record_zstd}));
}

// One compressed record of the method, of a block of text.
Bytes one_record(int method)
{
    records_reset(test_session());
    const Stream good = encode({text_block(2000, 3)}, method);
    return Bytes(good.bytes.begin() + 9, good.bytes.end());
}

// The record with frame in place of its own, its stored length frame's.
Bytes with_frame(const Bytes& record, const Bytes& frame)
{
    Bytes r(record.begin(), record.begin() + 5);
    r[1] = static_cast<uint8_t>(frame.size() >> 8);
    r[2] = static_cast<uint8_t>(frame.size());
    r.insert(r.end(), frame.begin(), frame.end());
    return r;
}

TEST(Records, CutShortOrMalformedIsSaid)
{
    const Bytes zstd_record = one_record(compress_zstd);
    Bytes bad_data = zstd_record;
    bad_data[6] ^= 0x55;
    Bytes wrong_length = zstd_record;
    wrong_length[4] ^= 1;
    const Bytes deflate_record = one_record(compress_deflate);
    ASSERT_EQ(deflate_record[0], record_deflate);
    const Bytes deflate_frame(deflate_record.begin() + 5, deflate_record.end());
    // Its first block's type 3, which deflate has not.
    Bytes reserved_block = deflate_record;
    reserved_block[5] |= 0x06;
    Bytes deflate_length = deflate_record;
    deflate_length[4] ^= 1;
    Bytes trailing = deflate_frame;
    trailing.push_back(0);
    // A record of a block seen before, read without that history.
    Bytes against_history[2];
    for (const Method& m : methods) {
        records_reset(test_session());
        const Stream s = encode({random_block(1000, 8), random_block(1000, 8)}, m.method);
        EXPECT_EQ(s.types.back(), m.type);
        against_history[&m - methods].assign(s.bytes.begin() + 9 + 3 + 1000, s.bytes.end());
    }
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
        {"deflate header cut short", {record_deflate, 0, 4, 0x10}, 0},
        {"deflate cut short", Bytes(deflate_record.begin(), deflate_record.end() - 1), 0},
        {"deflate of no stored bytes", {record_deflate, 0, 0, 0, 1}, -1},
        {"deflate into more than a block", {record_deflate, 0, 4, 0x10, 0x01, 0, 0, 0, 0}, -1},
        {"deflate with a block type it has not", reserved_block, -1},
        {"deflate to another length", deflate_length, -1},
        {"a deflate stream that ends early", with_frame(deflate_record, Bytes(deflate_frame.begin(), deflate_frame.end() - 1)), -1},
        {"bytes after the deflate stream", with_frame(deflate_record, trailing), -1},
        {"zstd reaching back past the history", against_history[0], -1},
        {"deflate reaching back past the history", against_history[1], -1},
        {"a zstd frame as deflate", with_frame(deflate_record, Bytes(zstd_record.begin() + 5, zstd_record.end())), -1},
    };
    uint8_t out[fast_block_max];
    for (const Case& c : cases) {
        records_reset(test_session());
        Record r;
        EXPECT_EQ(record_decode(test_session(), c.in.data(), static_cast<int>(c.in.size()), out, r), c.want) << c.what;
    }
}

// A platform that has only some compressors, or one of a method the records
// do not name: the fast mode offers only the methods it has (none, as with
// option z), every block of a method it lacks goes raw, the stream exactly
// as with compression off, and a compressed record of that method from a
// peer is refused rather than taken for data.
TEST(Records, WithoutItsCompressorEveryBlockGoesRawAndACompressedOneIsRefused)
{
    const std::vector<Bytes> blocks = {text_block(4091, 0), Bytes(4091, 'x'), random_block(100, 5)};
    Stream compressed[2];
    for (const Method& m : methods) {
        records_reset(test_session());
        compressed[&m - methods] = encode(blocks, m.method);
        ASSERT_EQ(compressed[&m - methods].types[0], m.type) << m.name;
    }
    records_reset(test_session());
    const Stream off = encode(blocks, 0);
    const Compressor other_method = {compress_methods + 1, compress_with_zstd.make, compress_with_zstd.compress,
                                     compress_with_zstd.decompress};
    struct Case {
        const char* what;
        const Compressor* set[compress_methods];
        uint32_t offered;  // of feature_compress and feature_deflate
    } cases[] = {
        {"none", {nullptr, nullptr}, 0},
        {"another method's", {&other_method, nullptr}, 0},
        {"zstd only", {&compress_with_zstd, nullptr}, feature_compress},
        {"deflate only", {nullptr, &compress_with_deflate}, feature_deflate},
        {"both, deflate first", {&compress_with_deflate, &compress_with_zstd}, feature_compress | feature_deflate},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::copy(c.set, c.set + compress_methods, test_session().records.compress);
        const uint32_t own = fast_own_features(test_session());
        EXPECT_EQ(own & (feature_compress | feature_deflate), c.offered);
        EXPECT_TRUE(own & feature_resume);
        for (const Method& m : methods) {
            SCOPED_TRACE(m.name);
            const bool has = records_can_compress(test_session(), m.method);
            EXPECT_EQ(has, (c.offered & (m.method == compress_zstd ? feature_compress : feature_deflate)) != 0);
            records_reset(test_session());
            const Stream s = encode(blocks, m.method);
            if (!has) {
                EXPECT_EQ(s.bytes, off.bytes);
            }
            records_reset(test_session());
            EXPECT_EQ(decode(s.bytes), blocks);
            records_reset(test_session());
            EXPECT_EQ(decode(compressed[&m - methods].bytes).empty(), !has);
        }
    }
}

// The sender's choice of the features a file uses, from the receiver's
// offer and what this end has: zstd where both have it, else deflate where
// both have that, else no compression; resume whatever the method.
TEST(Records, TheFileGoesInZstdWhereBothHaveItElseDeflateElseRaw)
{
    const uint32_t zstd = feature_compress, deflate = feature_deflate, resume = feature_resume;
    struct Case {
        const char* what;
        const Compressor* here[compress_methods];
        uint32_t offered;   // the receiver's offer
        int no_compress;    // option z here
        uint32_t used;      // field 4
        int method;
    } cases[] = {
        {"both everywhere", {&compress_with_zstd, &compress_with_deflate}, zstd | deflate | resume, 0,
         zstd | resume, compress_zstd},
        {"a receiver from before deflate", {&compress_with_zstd, &compress_with_deflate}, zstd | resume, 0,
         zstd | resume, compress_zstd},
        {"a receiver with deflate only", {&compress_with_zstd, &compress_with_deflate}, deflate | resume, 0,
         deflate | resume, compress_deflate},
        {"a sender with deflate only", {&compress_with_deflate, nullptr}, zstd | deflate | resume, 0,
         deflate | resume, compress_deflate},
        {"zstd here, deflate there", {&compress_with_zstd, nullptr}, deflate | resume, 0, resume, 0},
        {"deflate here, zstd there", {nullptr, &compress_with_deflate}, zstd | resume, 0, resume, 0},
        {"no compressor here", {nullptr, nullptr}, zstd | deflate | resume, 0, resume, 0},
        {"option z here", {&compress_with_zstd, &compress_with_deflate}, zstd | deflate | resume, 1, resume, 0},
        {"deflate without resume", {nullptr, &compress_with_deflate}, zstd | deflate, 0, deflate, compress_deflate},
        {"nothing offered", {&compress_with_zstd, &compress_with_deflate}, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        Session& s = test_session_new();
        std::copy(c.here, c.here + compress_methods, s.records.compress);
        s.base.opt.no_compress = c.no_compress;
        s.fast.peer.features = c.offered | feature_paths | feature_batch;
        const uint32_t used = fast_file_features(s);
        EXPECT_EQ(used, c.used) << c.what;
        EXPECT_EQ(records_method(used), c.method) << c.what;
        EXPECT_EQ((used & features_records) != 0, c.used != 0) << c.what << ": a stream of records";
    }
}

}  // namespace

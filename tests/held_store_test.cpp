// The fast receiver's store of early blocks, from tables of steps: each case
// starts from an empty store at offset 0; after each step the ranges held,
// the bytes counted and what a take hands out are checked, the bytes
// against the first copy of each that came (a later copy never replaces it).
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "transfer/held_store.h"

namespace {

// The byte at a stream offset in the copy numbered copy.
uint8_t byte_at(uint64_t offset, int copy) { return static_cast<uint8_t>(offset * 7 + offset / 251 + 31 * copy); }

std::string ranges(const HeldStore& s)
{
    std::string out;
    for (int i = 0; i < s.count; ++i)
        out += (out.empty() ? "" : " ") + std::to_string(s.range[i].start) + "-" + std::to_string(s.range[i].end);
    return out;
}

enum Op { insert, take, drop_before };
struct Step {
    Op op;
    uint64_t offset;     // insert: from the base when from_base is set; drop_before: where to
    int n;               // insert: bytes
    int result;          // insert: added any (1); take: its length
    const char* ranges;  // nullptr: not checked
    int times = 1;       // the step again, at the next offset (insert from the base, then take)
    int from_base = 0;
};

struct Model {
    HeldStore& s;
    std::map<uint64_t, uint8_t> first;  // the first copy of each byte in reach
    int copies = 0;

    int step(const Step& st)
    {
        switch (st.op) {
        case insert: {
            const uint64_t at = st.offset + (st.from_base ? s.base : 0);
            const int copy = ++copies;
            std::vector<uint8_t> data(static_cast<size_t>(st.n));
            for (int k = 0; k < st.n; ++k) {
                const uint64_t o = at + static_cast<uint64_t>(k);
                data[static_cast<size_t>(k)] = byte_at(o, copy);
            }
            const int r = held_insert(s, at, data.data(), st.n);
            // What is not held is not remembered: a later copy may bring it.
            for (int i = 0; i < s.count; ++i)
                for (uint64_t o = std::max(at, s.range[i].start); o < std::min(at + st.n, s.range[i].end); ++o)
                    first.emplace(o, byte_at(o, copy));
            return r;
        }
        case take: {
            const uint64_t base = s.base;
            const uint8_t* data = nullptr;
            const int n = held_take(s, &data);
            for (int k = 0; k < n; ++k)
                EXPECT_EQ(data[k], first.at(base + static_cast<uint64_t>(k))) << "at " << base + k;
            first.erase(first.begin(), first.lower_bound(s.base));
            return n;
        }
        case drop_before:
            held_drop_before(s, st.offset);
            first.erase(first.begin(), first.lower_bound(s.base));
            return 0;
        }
        return 0;
    }
};

TEST(HeldStore, EarlyBlocksAreHeldOnceAndTakenAsTheyJoin)
{
    const int W = held_store_bytes, B = fast_block_max;
    const std::string reach = std::to_string(W - 10) + "-" + std::to_string(W);
    struct Case {
        const char* what;
        std::vector<Step> steps;
    } cases[] = {
        {"in order, each block is taken as it comes",
         {{insert, 0, 100, 1, "0-100"}, {take, 0, 0, 100, ""}, {insert, 100, 100, 1, "100-200"}, {take, 0, 0, 100, ""},
          {take, 0, 0, 0, ""}}},
        {"out of order, held until the gap fills, then taken as one run",
         {{insert, 200, 100, 1, "200-300"}, {take, 0, 0, 0, "200-300"}, {insert, 0, 100, 1, "0-100 200-300"},
          {take, 0, 0, 100, "200-300"}, {insert, 100, 100, 1, "100-300"}, {take, 0, 0, 200, ""}}},
        {"blocks beyond several gaps, filled from the last",
         {{insert, 300, 100, 1, nullptr}, {insert, 500, 100, 1, nullptr}, {insert, 100, 100, 1, "100-200 300-400 500-600"},
          {insert, 400, 100, 1, "100-200 300-600"}, {insert, 200, 100, 1, "100-600"}, {take, 0, 0, 0, nullptr},
          {insert, 0, 100, 1, "0-600"}, {take, 0, 0, 600, ""}}},
        {"an overlap adds only what was not held, and the bytes held stay",
         {{insert, 100, 100, 1, "100-200"}, {insert, 50, 100, 1, "50-200"}, {insert, 150, 100, 1, "50-250"},
          {insert, 0, 300, 1, "0-300"}, {take, 0, 0, 300, ""}}},
        {"a copy adds nothing",
         {{insert, 100, 100, 1, "100-200"}, {insert, 100, 100, 0, "100-200"}, {insert, 120, 50, 0, "100-200"},
          {insert, 100, 0, 0, "100-200"}}},
        {"ranges that touch become one",
         {{insert, 200, 100, 1, "200-300"}, {insert, 100, 100, 1, "100-300"}, {insert, 300, 50, 1, "100-350"}}},
        {"a block across several ranges joins them",
         {{insert, 100, 10, 1, nullptr}, {insert, 120, 10, 1, nullptr}, {insert, 140, 10, 1, "100-110 120-130 140-150"},
          {insert, 105, 40, 1, "100-150"}, {insert, 0, 100, 1, "0-150"}, {take, 0, 0, 150, ""}}},
        {"before the base a block is cut, and wholly before it adds nothing",
         {{insert, 0, 100, 1, nullptr}, {take, 0, 0, 100, ""}, {insert, 50, 100, 1, "100-150"},
          {insert, 0, 100, 0, "100-150"}, {take, 0, 0, 50, ""}}},
        {"beyond the reach a block is cut, and wholly beyond it adds nothing",
         {{insert, static_cast<uint64_t>(W) - 10, 100, 1, reach.c_str()},
          {insert, static_cast<uint64_t>(W), 5, 0, nullptr}}},
        {"what is held before an offset is dropped, and a range across it cut",
         {{insert, 100, 100, 1, nullptr}, {insert, 300, 100, 1, "100-200 300-400"}, {drop_before, 150, 0, 0, "150-200 300-400"},
          {drop_before, 350, 0, 0, "350-400"}, {insert, 350, 10, 0, nullptr}, {take, 0, 0, 50, ""}}},
        {"bytes held far along the room while runs are taken move to its start for a block beyond them",
         {{insert, static_cast<uint64_t>(W) - 100, 10, 1, nullptr}, {insert, 0, B, 1, nullptr, 10, 1},
          {insert, static_cast<uint64_t>(W - B), B, 1, nullptr, 1, 1},
          {insert, 0, W - 100 - 10 * B, 1, nullptr, 1, 1}, {take, 0, 0, W - 90 - 10 * B, nullptr},
          {insert, 0, 9 * B + 90, 1, nullptr, 1, 1}, {take, 0, 0, 10 * B + 90, ""}}},
    };
    for (const Case& c : cases) {
        static HeldStore s;
        held_reset(s, 0);
        Model run{s, {}, 0};
        for (size_t i = 0; i < c.steps.size(); ++i) {
            const Step& st = c.steps[i];
            for (int t = 0; t < st.times; ++t) {
                const int result = run.step(st);
                if (st.op != drop_before) {
                    EXPECT_EQ(result, st.result) << c.what << ", step " << i;
                }
                if (st.times > 1) {
                    EXPECT_EQ(run.step(Step{take, 0, 0, 0, nullptr}), st.n) << c.what << ", step " << i;
                }
            }
            if (st.ranges) {
                EXPECT_EQ(ranges(s), st.ranges) << c.what << ", step " << i;
            }
            uint64_t counted = 0;
            for (int r = 0; r < s.count; ++r)
                counted += s.range[r].end - s.range[r].start;
            EXPECT_EQ(s.held, counted) << c.what << ", step " << i;
        }
    }
}

// With every range it can keep, a block that would make one more is not
// held (it comes again once the ACK shows it missing); one that joins a
// range is.
TEST(HeldStore, AFullStoreHoldsOnlyWhatJoinsItsRanges)
{
    static HeldStore s;
    held_reset(s, 0);
    const uint8_t byte[2] = {1, 2};
    for (int i = 0; i < held_store_ranges; ++i)
        ASSERT_EQ(held_insert(s, 10 + 3 * static_cast<uint64_t>(i), byte, 1), 1);
    EXPECT_EQ(s.count, static_cast<int>(held_store_ranges));
    const uint64_t beyond = 10 + 3 * static_cast<uint64_t>(held_store_ranges) + 10;
    EXPECT_EQ(held_insert(s, beyond, byte, 1), 0) << "a range of its own";
    EXPECT_EQ(held_insert(s, 0, byte, 1), 0) << "a range of its own, before the rest";
    EXPECT_EQ(held_insert(s, 11, byte, 1), 1) << "touching the first";
    EXPECT_EQ(held_insert(s, 12, byte, 2), 1) << "joining the first two";
    EXPECT_EQ(s.count, static_cast<int>(held_store_ranges) - 1);
    EXPECT_EQ(held_insert(s, beyond, byte, 1), 1) << "room again";
    EXPECT_EQ(s.held, static_cast<uint64_t>(held_store_ranges) + 3);  // bytes 11, 12 and the one beyond
}

}  // namespace

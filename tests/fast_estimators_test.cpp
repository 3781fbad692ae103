// What the fast sender learns of its line, unit by unit, from tables of
// cases; the clock is the time each step gives.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "transfer/fast.h"
#include "transfer/fast_estimators.h"

namespace {

// Feeds the samples oldest first, since the cases depend on which ones have dropped out. An empty
// list gives back the starting state, which the first table expects to read as -1 for the shortest
// and 0 for the longest.
RoundTrips trips_of(const std::vector<int64_t>& samples)
{
    RoundTrips t = round_trips_start();
    for (int64_t ms : samples)
        round_trips_add(t, ms);
    return t;
}

TEST(FastEstimators, RoundTripsKeepTheLastEight)
{
    // The forgetting cases hold nine samples, so the ninth pushes out the first: after 10 and
    // eight times 100, the shortest is 100, not 10. The last case holds exactly eight, so its
    // leading 1000 must still be the longest.
    struct Case {
        const char* what;
        std::vector<int64_t> samples;
        int64_t shortest, longest;
    } cases[] = {
        {"none yet", {}, -1, 0},
        {"one", {120}, 120, 120},
        {"the shortest and the longest of a few", {300, 80, 150}, 80, 300},
        {"a short one forgotten after eight more", {10, 100, 100, 100, 100, 100, 100, 100, 100}, 100, 100},
        {"a long one forgotten after eight more", {1000, 50, 50, 50, 50, 50, 50, 50, 50}, 50, 50},
        {"the eighth back still counts", {1000, 10, 50, 50, 50, 50, 50, 50}, 10, 1000},
    };
    for (const Case& c : cases) {
        const RoundTrips t = trips_of(c.samples);
        EXPECT_EQ(round_trips_shortest(t), c.shortest) << c.what;
        EXPECT_EQ(round_trips_longest(t), c.longest) << c.what;
    }
}

TEST(FastEstimators, TheRateIsMeasuredOverAFewRoundTripsAndItsBestKept)
{
    // acked is a running total, not an increment, and rate is per second although the clock is in
    // milliseconds. A shortest_ms of -1 means no round trip is known, which leaves only the 50 ms
    // minimum to wait for.
    struct Step {
        int64_t now_ms;
        uint64_t acked;
        int64_t shortest_ms;
        double rate;  // after the step
    };
    // With a shortest trip of 100 ms, a span needs 400 ms: 4000 acked from 1000 to 1400 gives
    // 10000 a second. In the slower case, 100 in 100 ms is only 1000 a second, so the best falls
    // to 90000 and then 81000. In the last case the step at 1140 comes too early and must not move
    // the start: 7000 - 1000 over the 100 ms since 1100 gives 60000.
    struct Case {
        const char* what;
        std::vector<Step> steps;
    } cases[] = {
        {"the first ACK only starts the span", {{1000, 500, -1, 0}}},
        {"below 50 ms nothing is measured",
         {{1000, 0, -1, 0}, {1040, 4000, -1, 0}, {1050, 5000, -1, 100000}}},
        {"below four round trips nothing is measured",
         {{1000, 0, 100, 0}, {1300, 3000, 100, 0}, {1400, 4000, 100, 10000}}},
        {"a slower span forgets a tenth of the best",
         {{1000, 0, -1, 0}, {1100, 10000, -1, 100000}, {1200, 10100, -1, 90000}, {1300, 10200, -1, 81000}}},
        {"a faster span is taken at once",
         {{1000, 0, -1, 0}, {1100, 1000, -1, 10000}, {1200, 11000, -1, 100000}}},
        {"each span begins where the last was measured",
         {{1000, 0, -1, 0}, {1100, 1000, -1, 10000}, {1140, 5000, -1, 10000}, {1200, 7000, -1, 60000}}},
    };
    for (const Case& c : cases) {
        // One meter lives through all the steps of a case, so each expected rate depends on the
        // steps before it.
        RateMeter m = rate_start();
        for (size_t i = 0; i < c.steps.size(); ++i) {
            const Step& s = c.steps[i];
            rate_measure(m, s.now_ms, s.acked, s.shortest_ms);
            EXPECT_DOUBLE_EQ(m.rate, s.rate) << c.what << ", step " << i;
        }
    }
}

TEST(FastEstimators, WhatMayBeInFlight)
{
    // A rate of 100000 a second over 100 ms carries 10000, doubled to 20000. At 10000 the double
    // is only 2000, so eight blocks of 1024 raise it to 8192. The window is applied last: eight
    // blocks of 4096 would be 32768, but a window of 16384 wins.
    struct Case {
        const char* what;
        double rate;
        int64_t shortest_ms;
        int block;
        int32_t window;
        int64_t limit;
    } cases[] = {
        {"no rate yet: two blocks", 0, 100, 1024, 65536, 2048},
        {"no round trip yet: two blocks", 100000, -1, 1024, 65536, 2048},
        {"twice what a round trip carries", 100000, 100, 1024, 65536, 20000},
        {"eight blocks at least", 10000, 100, 1024, 65536, 8192},
        {"the window at most", 1000000, 100, 1024, 65536, 65536},
        {"the window over the eight blocks", 10000, 100, 4096, 16384, 16384},
    };
    for (const Case& c : cases)
        EXPECT_EQ(flight_limit(c.rate, c.shortest_ms, c.block, c.window), c.limit) << c.what;
}

TEST(FastEstimators, TheBlockSizeFollowsTheDamage)
{
    // The least size outranks the window: a quarter of 100 is 25, yet fast_block_min is expected.
    // For the peer's maximum and the unknown rate, the line is free of losses, so the damage
    // estimate is not what limits the size.
    struct Case {
        const char* what;
        int losses;
        int chars;  // counted in steps of 1000
        int block_max;
        int rate_known;
        int32_t window;
        int size;
    } cases[] = {
        {"a clean line: the largest", 0, 0, fast_block_max, 1, 65536, fast_block_max},
        {"the largest the peer takes", 0, 0, 2048, 1, 65536, 2048},
        {"small until the rate is known", 0, 0, fast_block_max, 0, 65536, block_before_rate},
        {"a quarter of the window", 0, 0, fast_block_max, 1, 4096, 1024},
        {"never below the least, whatever the window", 0, 0, fast_block_max, 1, 100, fast_block_min},
        // p = 10.02 / 20000: sqrt(20 / p) = 199.8
        {"ten losses before anything is sent", 10, 0, fast_block_max, 1, 65536, 199},
        // p = 10.02 / 100000: sqrt(20 / p) = 446.8
        {"ten losses in 80000 characters", 10, 80, fast_block_max, 1, 65536, 446},
        {"a line that loses everything: the least", 1000, 0, fast_block_max, 1, 65536, fast_block_min},
    };
    for (const Case& c : cases) {
        // Losses go in before characters, so any halving that the characters bring on would act on
        // the losses too.
        LossMeter m = loss_start();
        for (int i = 0; i < c.losses; ++i)
            loss_add(m);
        for (int i = 0; i < c.chars; ++i)
            loss_count_chars(m, 1000);
        EXPECT_EQ(loss_block_size(m, c.block_max, c.rate_known, c.window), c.size) << c.what;
    }
}

// The size is the whole part of sqrt(loss_block_cost / p), worked out with
// no libm: the same as the library's root over the damage a line can show,
// across the sizes where a root is near a whole number.
TEST(FastEstimators, TheBlockSizeIsTheWholePartOfTheRoot)
{
    // The known rate and the wide window stay fixed, so only the damage and the two size bounds
    // decide the result.
    for (int losses = 0; losses <= 400; ++losses) {
        for (int thousands : {0, 1, 7, 50, 120, 262}) {
            LossMeter m = loss_start();
            for (int i = 0; i < losses; ++i)
                loss_add(m);
            for (int i = 0; i < thousands; ++i)
                loss_count_chars(m, 1000);
            // Taken from the meter after counting, not from the loop variables, so any halving is
            // already included. The priors keep p above zero when nothing has been lost, and the
            // division below stays defined.
            const double p = (m.losses + loss_prior) / (m.chars + loss_prior_chars);
            // The cast drops the fraction, so 199.8 becomes 199; rounding to nearest would give
            // 200 and disagree with the sizes expected above.
            const int root = static_cast<int>(std::sqrt(loss_block_cost / p));
            // std::clamp deduces a single type for its three arguments, so both bounds are made
            // int to match root.
            EXPECT_EQ(loss_block_size(m, fast_block_max, 1, 65536), std::clamp(root, int{fast_block_min}, int{fast_block_max}))
                << losses << " losses in " << thousands << "000 characters";
        }
    }
}

TEST(FastEstimators, AnOlderStretchOfLineCountsHalf)
{
    LossMeter m = loss_start();
    for (int i = 0; i < 4; ++i)
        loss_add(m);
    // Reaching the threshold exactly must not halve anything; only going past it does.
    loss_count_chars(m, loss_chars_halved);
    EXPECT_EQ(m.chars, loss_chars_halved);
    EXPECT_EQ(m.losses, 4);
    // The new characters are added before the halving, so they are halved with the old ones, and
    // the losses shrink alongside, from 4 to 2. Halving both keeps their ratio while giving later
    // damage more weight.
    loss_count_chars(m, 2);
    // Dividing by 2.0 keeps the comparison in floating point, so an odd sum would not lose its
    // half.
    EXPECT_EQ(m.chars, (loss_chars_halved + 2) / 2.0);
    EXPECT_EQ(m.losses, 2);
}

TEST(FastEstimators, TheRetransmissionTimerBacksOffWithinItsBounds)
{
    // The base is three times the longest trip, not the latest: 400 then 100 gives 1200. The floor
    // applies before the doubling, so one expiry on a 100 ms trip gives twice the floor, not 600
    // raised to it. The cap comes last: 1200 doubled twice is 4800, while a third doubling to 9600
    // is cut. Forty expiries check that repeated doubling stays at the cap instead of overflowing.
    struct Case {
        const char* what;
        std::vector<int64_t> samples;
        int expiries;
        int64_t ms;
    } cases[] = {
        {"no round trip yet", {}, 0, rto_first_ms},
        {"no round trip yet, once expired", {}, 1, 2 * rto_first_ms},
        {"no round trip yet, twice expired: the cap", {}, 2, rto_cap_ms},
        {"short round trips: the floor", {100, 50}, 0, rto_floor_ms},
        {"the floor doubled", {100}, 1, 2 * rto_floor_ms},
        {"three times the longest", {400, 100}, 0, 1200},
        {"three times the longest, doubled twice", {400}, 2, 4800},
        {"doubled past the cap: the cap", {400}, 3, rto_cap_ms},
        {"many expiries: the cap", {400}, 40, rto_cap_ms},
        {"a round trip beyond the cap: the cap", {5000}, 0, rto_cap_ms},
    };
    for (const Case& c : cases) {
        const RoundTrips trips = trips_of(c.samples);
        // The timer holds only the back-off; the round trips are kept apart and passed in at each
        // reading. A value-initialized timer has no expiries, so it also serves as the reference
        // below.
        RetransmitTimer t{};
        for (int i = 0; i < c.expiries; ++i)
            timer_expired(t);
        EXPECT_EQ(timer_ms(t, trips), c.ms) << c.what;
        // An answer clears all the back-off at once, however many expiries came before, and the
        // same trips must then give what a fresh timer gives: after two expiries on 400 ms, 4800
        // returns to 1200.
        timer_answered(t);
        EXPECT_EQ(timer_ms(t, trips), timer_ms(RetransmitTimer{}, trips)) << c.what << ": an answer ends the back-off";
    }
}

}  // namespace

// What the fast sender learns of its line.
#include "transfer/fast_estimators.h"

#include <algorithm>

#include "transfer/fast.h"

RoundTrips round_trips_start()
{
    RoundTrips t{};
    t.shortest_ms = -1;
    return t;
}

static int kept(const RoundTrips& t) { return std::min(t.count, static_cast<int>(round_trips_kept)); }

void round_trips_add(RoundTrips& t, int64_t ms)
{
    t.samples[t.count % round_trips_kept] = ms;
    ++t.count;
    int64_t shortest = ms;
    for (int i = 0; i < kept(t); ++i)
        shortest = std::min(shortest, t.samples[i]);
    t.shortest_ms = shortest;
}

int64_t round_trips_shortest(const RoundTrips& t) { return t.shortest_ms; }

int64_t round_trips_longest(const RoundTrips& t)
{
    int64_t longest = 0;
    for (int i = 0; i < kept(t); ++i)
        longest = std::max(longest, t.samples[i]);
    return longest;
}

RateMeter rate_start() { return RateMeter{}; }

void rate_measure(RateMeter& m, int64_t now_ms, uint64_t acked, int64_t shortest_ms)
{
    if (m.since_ms == 0) {
        m.since_ms = now_ms;
        m.since_acked = acked;
        return;
    }
    const int64_t span = now_ms - m.since_ms;
    if (span < std::max<int64_t>(rate_span_least_ms, rate_span_round_trips * std::max<int64_t>(shortest_ms, 0)))
        return;
#ifdef FERRY_SMALL_MEMORY
    const Estimate r = static_cast<Estimate>(1000 * (acked - m.since_acked)) / span;
    m.rate = std::max(r, m.rate * 9 / 10);  // rate_kept
#else
    const double r = 1000.0 * static_cast<double>(acked - m.since_acked) / static_cast<double>(span);
    m.rate = std::max(r, m.rate * rate_kept);
#endif
    m.since_ms = now_ms;
    m.since_acked = acked;
}

int64_t flight_limit(Estimate rate, int64_t shortest_ms, int block, int32_t window)
{
    if (rate <= 0 || shortest_ms < 0)
        return flight_blocks_unknown * block;
    const int64_t bdp = static_cast<int64_t>(flight_round_trips * rate * static_cast<Estimate>(shortest_ms) / 1000);
    // The window wins over the floor of blocks when it is smaller: a line
    // whose system buffers take all we write must not hold an answer back
    // behind seconds of older blocks.
    return std::min<int64_t>(std::max<int64_t>(bdp, flight_blocks_least * static_cast<int64_t>(block)), window);
}

LossMeter loss_start() { return LossMeter{}; }

void loss_add(LossMeter& m) { m.losses += loss_unit; }

// The integer square root: the largest r with r * r <= n. (No libm.)
static uint64_t square_root(uint64_t n)
{
    uint64_t r = 0;
    for (uint64_t bit = uint64_t{1} << 62; bit; bit >>= 2) {
        if (n >= r + bit) {
            n -= r + bit;
            r = (r >> 1) + bit;
        } else {
            r >>= 1;
        }
    }
    return r;
}

void loss_count_chars(LossMeter& m, int n)
{
    m.chars += n;
    if (m.chars > loss_chars_halved) {
        m.chars /= 2;
        m.losses /= 2;
    }
}

int loss_block_size(const LossMeter& m, int block_max, int rate_known, int32_t window)
{
    // The root's whole part is the whole part of the root of the quotient's
    // whole part; a quotient beyond any block size is cut first.
#ifdef FERRY_SMALL_MEMORY
    // loss_block_cost / p, p = (losses + loss_prior) / (chars + loss_prior_chars)
    const uint64_t q = std::min<uint64_t>(static_cast<uint64_t>(loss_block_cost * (m.chars + loss_prior_chars) * loss_unit) /
                                              static_cast<uint64_t>(m.losses + loss_prior_units),
                                          1000000000000u);
#else
    const double p = (m.losses + loss_prior) / (m.chars + loss_prior_chars);
    const double q = std::min(loss_block_cost / p, 1e12);
#endif
    const int best = static_cast<int>(square_root(static_cast<uint64_t>(q)));
    int size = std::clamp(best, static_cast<int>(fast_block_min), block_max);
    // A slow line with large system buffers would otherwise hold seconds of
    // blocks before its rate is known.
    if (!rate_known)
        size = std::min(size, static_cast<int>(block_before_rate));
    return std::min(size, std::max(static_cast<int>(fast_block_min), window / block_window_share));
}

void timer_expired(RetransmitTimer& t) { ++t.backoff; }

void timer_answered(RetransmitTimer& t) { t.backoff = 0; }

int64_t timer_ms(const RetransmitTimer& t, const RoundTrips& trips)
{
    int64_t ms = trips.count ? std::max<int64_t>(rto_floor_ms, rto_longest_times * round_trips_longest(trips)) : rto_first_ms;
    for (int i = 0; i < t.backoff && ms < rto_cap_ms; ++i)
        ms *= 2;
    return std::min<int64_t>(ms, rto_cap_ms);
}

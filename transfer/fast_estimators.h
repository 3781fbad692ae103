// What the fast sender learns of its line, each in plain state with plain
// routines and no clock of its own (the caller passes the time): the round
// trips, the rate the line carries, the damage it shows and the block size
// that follows from it, and the retransmission timer.
#pragma once
#include <cstdint>

// ---- Round trips: from a block (or the metadata) to its answer ----
enum { round_trips_kept = 8 };
struct RoundTrips {
    int64_t samples[round_trips_kept];
    int count;             // taken so far; the last round_trips_kept are kept
    int64_t shortest_ms;   // of those kept, -1 before any
};
RoundTrips round_trips_start();
void round_trips_add(RoundTrips& t, int64_t ms);
int64_t round_trips_shortest(const RoundTrips& t);  // -1 before any
int64_t round_trips_longest(const RoundTrips& t);   // 0 before any

// The estimates' numbers. The small-memory build (MS-DOS) counts on no FPU,
// as an 80386 may have no 80387: there the rate is in whole bytes a second
// and the damage in hundredths of a block, in integers.
#ifdef FERRY_SMALL_MEMORY
typedef int64_t Estimate;
enum : int64_t { loss_unit = 100, loss_prior_units = 2 };  // loss_prior in loss_units
#else
typedef double Estimate;
enum : int64_t { loss_unit = 1 };
#endif

// ---- The rate: bytes acknowledged per second ----
// Measured over a few round trips: long enough to smooth what system buffers
// do to the ACKs' arrival, short enough that the first file's start is not
// spent with two blocks in flight.
enum : int64_t { rate_span_least_ms = 50, rate_span_round_trips = 4 };
// The line's capacity, not what damage leaves of it: the best lately, and
// each new measure forgets this much of it.
constexpr double rate_kept = 0.9;
struct RateMeter {
    Estimate rate;        // 0 until measured
    int64_t since_ms;     // the span measured began here (0: not yet)
    uint64_t since_acked;
};
RateMeter rate_start();
// The receiver has acknowledged everything before acked at now_ms.
void rate_measure(RateMeter& m, int64_t now_ms, uint64_t acked, int64_t shortest_ms);

// How much may be in flight: the window is the most; within it, twice what
// the line carries in its shortest round trip, and never fewer than eight
// blocks, so that a lost block shows by those behind it; two blocks until
// the line has shown what it carries.
enum { flight_round_trips = 2, flight_blocks_least = 8, flight_blocks_unknown = 2 };
int64_t flight_limit(Estimate rate, int64_t shortest_ms, int block, int32_t window);

// ---- The damage: blocks lost per character sent, decaying ----
enum {
    loss_chars_halved = 262144,  // beyond this an older stretch of line counts half
    loss_block_cost = 20,        // characters a block costs beyond its data
    loss_prior_chars = 20000,    // a line not yet seen is taken as one loss in a million
    block_before_rate = 1024,    // the most until the line has shown what it carries
    block_window_share = 4,      // the window holds this many blocks at least
};
constexpr double loss_prior = 0.02;
#ifdef FERRY_SMALL_MEMORY
static_assert(loss_prior * loss_unit == loss_prior_units, "loss_prior_units is loss_prior");
#endif
struct LossMeter {
    Estimate losses, chars;  // losses in loss_units
};
LossMeter loss_start();
void loss_add(LossMeter& m);
void loss_count_chars(LossMeter& m, int n);
// With a chance p that a character is damaged, the block that moves the most
// is near sqrt(loss_block_cost / p); within fast_block_min and block_max,
// smaller before the rate is known, and a share of the window.
int loss_block_size(const LossMeter& m, int block_max, int rate_known, int32_t window);

// ---- The retransmission timer ----
// Three times the longest of the last round trips, half a second at least,
// three seconds before any; doubled for each expiry in a row, and below the
// line wait, so that the timer always comes first.
enum : int64_t { rto_floor_ms = 500, rto_first_ms = 3000, rto_cap_ms = 8000, rto_longest_times = 3 };
struct RetransmitTimer {
    int backoff;  // expiries in a row
};
void timer_expired(RetransmitTimer& t);
void timer_answered(RetransmitTimer& t);
int64_t timer_ms(const RetransmitTimer& t, const RoundTrips& trips);

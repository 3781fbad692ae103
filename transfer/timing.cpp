/*
 * Stamps blocks with the clock and keeps the longest answer time, from which the quiet time is
 * worked out.
 */
#include "transfer/timing.h"

#include "packet/channel.h"
#include "transfer/session.h"
#include "transfer/state.h"

void round_trip_reset(RoundTrip& rt)
{
    for (int64_t& t : rt.sent_ms)
        t = -1;
    rt.longest_ms = -1;
}

// Blocks 16 apart share a slot: starting block 17 overwrites the stamp of block 1.
void round_trip_start(Base& base, RoundTrip& rt, int32_t block) { rt.sent_ms[block % round_trip_slots] = clock_ms(base); }

void round_trip_forget(RoundTrip& rt, int32_t block) { rt.sent_ms[block % round_trip_slots] = -1; }

void round_trip_end(Base& base, RoundTrip& rt, int32_t block)
{
    int64_t& sent = rt.sent_ms[block % round_trip_slots];
    if (sent < 0)
        return;
    const int64_t sample = clock_ms(base) - sent;
    // Cleared, so a second end for the block adds no sample.
    sent = -1;
    if (sample > rt.longest_ms)
        rt.longest_ms = sample;
}

int64_t quiet_time(Session& s, const RoundTrip& rt, int factor)
{
    const int64_t base = rt.longest_ms >= 0 ? rt.longest_ms : line_ms(s.link, 4 * 128) + 250;
    const int64_t t = factor * base;
    // Factor 3 and a longest of 5 ms give 15, raised to 20.
    return t < int64_t(quiet_floor_ms) ? int64_t(quiet_floor_ms) : t;
}

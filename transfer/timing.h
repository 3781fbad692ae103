// Round trips measured within one exchange, and the quiet time after which
// a side asks again or sends again without waiting out the line wait.
#pragma once
#include <cstdint>

struct Base;

struct Session;

enum { round_trip_slots = 16, quiet_floor_ms = 20 };

struct RoundTrip {
    int64_t sent_ms[round_trip_slots];  // when what makes block i come (or go) was sent; -1 none
    int64_t longest_ms;                 // the longest sample of this exchange; -1 none yet
};

// At the start of an exchange.
void round_trip_reset(RoundTrip& rt);
// Something went out that block is the answer to: now is recorded for it.
void round_trip_start(Base& base, RoundTrip& rt, int32_t block);
// It will not tell a true round trip (a block sent again): forgotten.
void round_trip_forget(RoundTrip& rt, int32_t block);
// Block has come (or its acknowledgement): one sample, when it was started.
void round_trip_end(Base& base, RoundTrip& rt, int32_t block);
// How long the line may stay quiet before something is wrong: factor times
// the longest round trip seen, or before any, factor times the time of a
// window of full lines and a quarter second; never below the floor.
int64_t quiet_time(Session& s, const RoundTrip& rt, int factor);

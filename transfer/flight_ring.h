// The fast sender's blocks sent and not yet acknowledged, in fixed room made
// once: a ring of flights in stream order, and their bytes in a ring of their
// own, each byte at its stream offset modulo the ring's size. The flights
// always cover one run of the stream with no gap (a block sent again as
// smaller ones covers the same bytes), so their bytes are exactly the stream
// from the first flight's offset to the end of the last.
#pragma once
#include <cstdint>

#include "transfer/fast.h"

// A block sent and not yet acknowledged. Its line is coded again from its
// bytes whenever it goes: the same bytes at the same offset make the same line.
struct Flight {
    uint64_t offset;
    uint64_t tx;         // the number of its last transmission, in the order they went
    int64_t sent_ms;     // its last transmission
    int32_t length;
    uint8_t resent;
    uint8_t held;        // the receiver says it holds it, beyond a gap
};

enum {
    // What may be unacknowledged is the window (a block more when an ACK
    // ends inside the first flight), a pack of records waiting for the next
    // block, and that block: room for two blocks more than that.
    flight_ring_bytes = fast_window_default + 4 * fast_block_max,
    // Blocks are fast_block_min bytes at least but for the last of a file or
    // of a block sent again as smaller ones.
    flight_ring_slots = flight_ring_bytes / fast_block_min,
};

struct FlightRing {
    Flight slot[flight_ring_slots];
    int first;       // the oldest flight's slot
    int count;
    uint64_t end;    // the stream offset after the last flight's bytes
    uint8_t bytes[flight_ring_bytes];
};

// Empty; the next flight may begin anywhere.
void flight_ring_reset(FlightRing& r);
inline int flight_ring_count(const FlightRing& r) { return r.count; }
inline Flight& flight_at(FlightRing& r, int i) { return r.slot[(r.first + i) % flight_ring_slots]; }
inline Flight& flight_front(FlightRing& r) { return flight_at(r, 0); }
int flight_ring_free_slots(const FlightRing& r);
int64_t flight_ring_free_bytes(const FlightRing& r);

// A new flight for n bytes at offset, after the last: its bytes are copied
// in, its other fields zero. Returns it, or nullptr when there is no room or
// offset is not where the last flight ends.
Flight* flight_push(FlightRing& r, uint64_t offset, const uint8_t* data, int n);
// Drops the oldest flight and its bytes.
void flight_pop(FlightRing& r);
// Copies a flight's bytes out (they may wrap around the ring's end).
void flight_bytes(const FlightRing& r, const Flight& f, uint8_t* out);
// Cuts flight i into flights of size bytes (the last may be smaller), each
// as it was but for its offset and length. Returns how many it has become:
// 1, leaving it whole, when it is no larger or the ring has no slots for
// the pieces.
int flight_split(FlightRing& r, int i, int size);

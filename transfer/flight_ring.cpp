// The fast sender's flights in fixed room (flight_ring.h).
#include "transfer/flight_ring.h"

#include <cstring>

void flight_ring_reset(FlightRing& r)
{
    // The byte room needs no clearing, since only what the flights cover is ever read.
    r.first = 0;
    r.count = 0;
    r.end = 0;
}

int flight_ring_free_slots(const FlightRing& r) { return flight_ring_slots - r.count; }

static uint64_t ring_begin(const FlightRing& r)
{
    // With no flights the run starts where it ends, so the free room comes out as the whole ring.
    return r.count ? r.slot[r.first].offset : r.end;
}

int64_t flight_ring_free_bytes(const FlightRing& r)
{
    return flight_ring_bytes - static_cast<int64_t>(r.end - ring_begin(r));
}

Flight* flight_push(FlightRing& r, uint64_t offset, const uint8_t* data, int n)
{
    // An empty ring skips the offset check, so its first flight sets where the stream run starts.
    if (n < 0 || r.count == flight_ring_slots || (r.count && offset != r.end) || n > flight_ring_free_bytes(r))
        return nullptr;
    const size_t at = static_cast<size_t>(offset % flight_ring_bytes);
    // The part before the ring's end: with 100 bytes of ring, 25 bytes at position 90 go as 10
    // there and 15 at the start.
    const size_t first = static_cast<size_t>(n) < flight_ring_bytes - at ? static_cast<size_t>(n) : flight_ring_bytes - at;
    std::memcpy(r.bytes + at, data, first);
    std::memcpy(r.bytes, data + first, static_cast<size_t>(n) - first);
    Flight& f = r.slot[(r.first + r.count) % flight_ring_slots];
    f = Flight{};
    f.offset = offset;
    f.length = n;
    ++r.count;
    r.end = offset + static_cast<uint64_t>(n);
    return &f;
}

void flight_pop(FlightRing& r)
{
    if (r.count == 0)
        return;
    // This alone frees the bytes, as ring_begin then reads the next flight's offset.
    r.first = (r.first + 1) % flight_ring_slots;
    --r.count;
}

void flight_bytes(const FlightRing& r, const Flight& f, uint8_t* out)
{
    const size_t at = static_cast<size_t>(f.offset % flight_ring_bytes);
    const size_t n = static_cast<size_t>(f.length);
    const size_t first = n < flight_ring_bytes - at ? n : flight_ring_bytes - at;
    std::memcpy(out, r.bytes + at, first);
    std::memcpy(out + first, r.bytes, n - first);
}

int flight_split(FlightRing& r, int i, int size)
{
    if (i < 0 || i >= r.count || size <= 0)
        return 1;
    // A copy, because the first piece overwrites slot i.
    const Flight whole = flight_at(r, i);
    // Rounded up: 2500 bytes cut at 1000 make 3 pieces of 1000, 1000 and 500. Only two need new
    // slots.
    const int pieces = (whole.length + size - 1) / size;
    if (pieces <= 1 || pieces - 1 > flight_ring_free_slots(r))
        return 1;
    // The flights after it move back to make room; their bytes stay where
    // their offsets put them.
    for (int k = r.count - 1; k > i; --k)
        flight_at(r, k + pieces - 1) = flight_at(r, k);
    // The pieces cover the same bytes, so r.end stays.
    r.count += pieces - 1;
    for (int p = 0; p < pieces; ++p) {
        Flight& f = flight_at(r, i + p);
        f = whole;
        f.offset = whole.offset + static_cast<uint64_t>(p) * static_cast<uint64_t>(size);
        f.length = p + 1 < pieces ? size : whole.length - p * size;
    }
    return pieces;
}

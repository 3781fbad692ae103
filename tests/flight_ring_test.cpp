// The fast sender's ring of flights, from tables of steps: each case starts
// from an empty ring, and after each step the flights (offset+length, a *
// for one held) and every flight's bytes are checked.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "transfer/flight_ring.h"

namespace {

// The byte at a stream offset, unlike its neighbours and wrapping unlike the ring.
uint8_t byte_at(uint64_t offset) { return static_cast<uint8_t>(offset * 7 + offset / 251 + 3); }

// An empty ring gives the empty string, and the separating space goes in only before the second
// flight onward, so the tables can compare the text exactly.
std::string layout(FlightRing& r)
{
    std::string s;
    for (int i = 0; i < flight_ring_count(r); ++i) {
        const Flight& f = flight_at(r, i);
        s += (s.empty() ? "" : " ") + std::to_string(f.offset) + "+" + std::to_string(f.length) + (f.held ? "*" : "");
    }
    return s;
}

// Every flight's bytes are the stream's at its offset.
bool bytes_right(FlightRing& r)
{
    std::vector<uint8_t> out(fast_block_max * 2);
    for (int i = 0; i < flight_ring_count(r); ++i) {
        const Flight& f = flight_at(r, i);
        // The buffer is sized to the flight before the copy, so flight_bytes has room for f.length
        // bytes and the loop below stays inside it.
        out.resize(static_cast<size_t>(f.length));
        flight_bytes(r, f, out.data());
        for (int k = 0; k < f.length; ++k)
            if (out[static_cast<size_t>(k)] != byte_at(f.offset + static_cast<uint64_t>(k)))
                return false;
    }
    return true;
}

enum Op { push, push_off_end, pop, split, hold };
struct Step {
    Op op;
    int a;        // push: bytes; split: the flight; hold: the flight
    int b;        // split: the size; push, pop: how many times
    // For pop and hold the value is not compared.
    int result;   // push: pushed (1) or refused (0); split: the flights it became
    const char* layout;  // nullptr: not checked
};

int run(FlightRing& r, const Step& s)
{
    int result = 0;
    // For split, b is a size and must not be taken as a repeat count. A b of 0 on push or pop
    // still runs once.
    const int times = s.op == split || s.op == hold ? 1 : std::max(s.b, 1);
    for (int t = 0; t < times; ++t) {
        switch (s.op) {
        case push:
        case push_off_end: {
            std::vector<uint8_t> data(static_cast<size_t>(s.a));
            // r.end is read again on each repeat, so repeated pushes follow one another in the
            // stream. push_off_end aims one byte past it, with the bytes that belong there, so
            // only the offset is wrong.
            const uint64_t at = r.end + (s.op == push_off_end ? 1 : 0);
            for (int k = 0; k < s.a; ++k)
                data[static_cast<size_t>(k)] = byte_at(at + static_cast<uint64_t>(k));
            result = flight_push(r, at, data.data(), s.a) != nullptr;
            break;
        }
        case pop:
            flight_pop(r);
            break;
        case split:
            result = flight_split(r, s.a, s.b);
            break;
        case hold:
            // The index counts from the front, so it shifts after a pop or a split.
            flight_at(r, s.a).held = 1;
            break;
        }
    }
    return result;
}

TEST(FlightRing, FlightsKeepTheirBytesInStreamOrder)
{
    const int B = fast_block_max;
    // Offsets run on when the ring empties: 100+50+4096 bytes pushed and popped leave the next
    // flight at 4246. In the case with no slots for its pieces, 1 + (flight_ring_slots - 2)
    // flights leave one slot free: cutting 300 by 100 needs two more and is refused, while cutting
    // 300 by 150 needs one and fits.
    struct Case {
        const char* what;
        std::vector<Step> steps;
    } cases[] = {
        {"pushed, then acknowledged from the front",
         {{push, 100, 1, 1, "0+100"}, {push, 50, 1, 1, "0+100 100+50"}, {push, B, 1, 1, "0+100 100+50 150+4096"},
          {pop, 0, 1, 0, "100+50 150+4096"}, {pop, 0, 2, 0, ""}, {push, 10, 1, 1, "4246+10"}}},
        {"held beyond a gap, they stay until the front goes",
         {{push, 100, 3, 1, nullptr}, {hold, 1, 0, 0, nullptr}, {hold, 2, 0, 0, "0+100 100+100* 200+100*"},
          {pop, 0, 1, 0, "100+100* 200+100*"}}},
        {"a resend cut into pieces keeps its place and its bytes",
         {{push, 100, 1, 1, nullptr}, {push, 300, 1, 1, nullptr}, {push, 100, 1, 1, nullptr},
          {hold, 2, 0, 0, nullptr}, {split, 1, 128, 3, "0+100 100+128 228+128 356+44 400+100*"}}},
        {"a resend no larger than the size stays whole",
         {{push, 100, 1, 1, nullptr}, {split, 0, 128, 1, "0+100"}, {split, 0, 100, 1, "0+100"}}},
        {"the pieces of the first and the last flight",
         {{push, 200, 2, 1, nullptr}, {split, 1, 64, 4, "0+200 200+64 264+64 328+64 392+8"},
          {split, 0, 100, 2, "0+100 100+100 200+64 264+64 328+64 392+8"}}},
        {"bytes wrap around the ring's end",
         {{push, B, flight_ring_bytes / B, 1, nullptr}, {pop, 0, 5, 0, nullptr}, {push, B, 5, 1, nullptr},
          {split, 18, 1000, 5, nullptr}, {pop, 0, 14, 0, nullptr}}},
        {"a full ring of bytes takes no more, until the front goes",
         {{push, B, flight_ring_bytes / B, 1, nullptr}, {push, 1, 1, 0, nullptr}, {pop, 0, 1, 0, nullptr},
          {push, B + 1, 1, 0, nullptr}, {push, B, 1, 1, nullptr}}},
        {"a ring with every slot taken takes no more, whatever the bytes",
         {{push, 1, flight_ring_slots, 1, nullptr}, {push, 1, 1, 0, nullptr}, {pop, 0, 1, 0, nullptr},
          {push, 1, 1, 1, nullptr}}},
        {"a resend with no slots for its pieces stays whole",
         {{push, 300, 1, 1, nullptr}, {push, 1, flight_ring_slots - 2, 1, nullptr}, {split, 0, 100, 1, nullptr},
          {pop, 0, 1, 0, nullptr}, {push, 300, 1, 1, nullptr}, {split, flight_ring_slots - 2, 150, 2, nullptr}}},
        {"only the end takes a new flight", {{push, 10, 1, 1, nullptr}, {push_off_end, 10, 1, 0, "0+10"}}},
    };
    for (const Case& c : cases) {
        static FlightRing r;
        // The ring is static and shared by the cases, so without the reset a case would start with
        // the last one's flights and its offsets would not begin at 0.
        flight_ring_reset(r);
        for (size_t i = 0; i < c.steps.size(); ++i) {
            const Step& s = c.steps[i];
            const int result = run(r, s);
            if (s.op == push || s.op == push_off_end || s.op == split) {
                EXPECT_EQ(result, s.result) << c.what << ", step " << i;
            }
            // A null layout must be skipped, since comparing a std::string with a null pointer is
            // undefined.
            if (s.layout) {
                EXPECT_EQ(layout(r), s.layout) << c.what << ", step " << i;
            }
            EXPECT_TRUE(bytes_right(r)) << c.what << ", step " << i;
            // An empty ring has no front to read, so the end stands in for it and the used span is
            // 0.
            const uint64_t begin = flight_ring_count(r) ? flight_front(r).offset : r.end;
            // Used space is the span from the front flight to the end, held flights included: with
            // flights 100+50 and 150+4096 it is 4246 - 100 = 4146. A split must therefore leave it
            // unchanged.
            EXPECT_EQ(flight_ring_free_bytes(r), flight_ring_bytes - static_cast<int64_t>(r.end - begin))
                << c.what << ", step " << i;
        }
    }
}

}  // namespace

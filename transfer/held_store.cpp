// The fast receiver's early blocks in fixed room (held_store.h).
#include "transfer/held_store.h"

#include <cstring>

void held_reset(HeldStore& s, uint64_t base)
{
    s.base = base;
    s.origin = 0;
    s.count = 0;
    s.held = 0;
}

// The byte of a stream offset within reach of the base.
static uint8_t* at(HeldStore& s, uint64_t offset) { return s.bytes + s.origin + (offset - s.base); }

// The bytes from the base go to the start of the room, so that all of the
// reach fits after the origin. Cheap when little is held: the runs taken
// leave nothing behind them.
static void compact(HeldStore& s)
{
    if (s.origin == 0)
        return;
    if (s.count) {
        const uint64_t last = s.range[s.count - 1].end;
        std::memmove(s.bytes, s.bytes + s.origin, static_cast<size_t>(last - s.base));
    }
    s.origin = 0;
}

int held_insert(HeldStore& s, uint64_t offset, const uint8_t* data, int n)
{
    const uint64_t reach = s.base + held_store_bytes;
    uint64_t end = offset + static_cast<uint64_t>(n > 0 ? n : 0);
    if (end > reach)
        end = reach;
    if (offset < s.base) {
        data += s.base - offset;
        offset = s.base;
    }
    if (offset >= end)
        return 0;
    // The ranges it overlaps or touches: [first, last).
    int first = 0;
    while (first < s.count && s.range[first].end < offset)
        ++first;
    int last = first;
    uint64_t lo = offset, hi = end, had = 0;
    for (; last < s.count && s.range[last].start <= end; ++last) {
        lo = s.range[last].start < lo ? s.range[last].start : lo;
        hi = s.range[last].end > hi ? s.range[last].end : hi;
        had += s.range[last].end - s.range[last].start;
    }
    if (hi - lo == had)
        return 0;  // all of it is held already
    if (first == last && s.count == held_store_ranges)
        return 0;  // a range of its own, and no room for one
    if (s.origin + (end - s.base) > held_store_bytes)
        compact(s);
    // The gaps between the ranges it meets take its bytes.
    uint64_t from = offset;
    for (int r = first; r <= last && from < end; ++r) {
        const uint64_t to = r < last && s.range[r].start < end ? s.range[r].start : end;
        if (to > from)
            std::memcpy(at(s, from), data + (from - offset), static_cast<size_t>(to - from));
        if (r < last && s.range[r].end > from)
            from = s.range[r].end;
    }
    // The ranges met become one.
    const int gone = last - first;
    if (gone == 0) {
        std::memmove(&s.range[first + 1], &s.range[first], sizeof s.range[0] * static_cast<size_t>(s.count - first));
        ++s.count;
    } else if (gone > 1) {
        std::memmove(&s.range[first + 1], &s.range[last], sizeof s.range[0] * static_cast<size_t>(s.count - last));
        s.count -= gone - 1;
    }
    s.range[first] = HeldRange{lo, hi};
    s.held += (hi - lo) - had;
    return 1;
}

int held_take(HeldStore& s, const uint8_t** data)
{
    if (s.count == 0 || s.range[0].start != s.base)
        return 0;
    const int n = static_cast<int>(s.range[0].end - s.range[0].start);
    *data = at(s, s.base);
    std::memmove(&s.range[0], &s.range[1], sizeof s.range[0] * static_cast<size_t>(s.count - 1));
    --s.count;
    s.held -= static_cast<uint64_t>(n);
    s.base += static_cast<uint64_t>(n);
    s.origin += n;
    if (s.count == 0)
        s.origin = 0;  // nothing to keep in place but the bytes just taken
    return n;
}

void held_drop_before(HeldStore& s, uint64_t offset)
{
    if (offset <= s.base)
        return;
    while (s.count && s.range[0].start < offset) {
        HeldRange& r = s.range[0];
        if (r.end > offset) {
            s.held -= offset - r.start;
            r.start = offset;
            break;
        }
        s.held -= r.end - r.start;
        std::memmove(&s.range[0], &s.range[1], sizeof s.range[0] * static_cast<size_t>(s.count - 1));
        --s.count;
    }
    const uint64_t step = offset - s.base;
    if (s.count && step < static_cast<uint64_t>(held_store_bytes - s.origin)) {
        s.origin += static_cast<int>(step);
    } else {
        s.origin = 0;
    }
    s.base = offset;
}

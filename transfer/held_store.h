// The fast receiver's early blocks, held in fixed room made once: the bytes
// from the next stream offset expected (the base) up to a window and a block
// beyond it, at their offset from the base, and the ranges held among them,
// in order, apart (no two overlap or touch).
#pragma once
#include <cstdint>

#include "transfer/fast.h"

enum {
    // No more than a sender keeping to the window the offer gave can have
    // in flight, and one block more.
    held_store_bytes = fast_window_default + fast_block_max,
    // Each range lies apart from the next, so a sender's blocks of the
    // smallest size, every other one lost, make this many at most; beyond
    // that a block that would make a new range is not held (the ACK's
    // ranges show it was not, and it comes again).
    held_store_ranges = held_store_bytes / (2 * fast_block_min) + 1,
};

struct HeldRange {
    uint64_t start, end;
};

struct HeldStore {
    uint64_t base;     // the stream offset expected next: bytes[origin] is its byte
    int origin;
    int count;
    uint64_t held;     // bytes in the ranges
    HeldRange range[held_store_ranges];
    uint8_t bytes[held_store_bytes];
};

void held_reset(HeldStore& s, uint64_t base);
// Holds what n bytes at offset add, within [base, base + held_store_bytes);
// bytes held already stay as they were. Returns 1 when it added any.
int held_insert(HeldStore& s, uint64_t offset, const uint8_t* data, int n);
// The run held at the base, taken: *data points at its bytes, which stay
// until the next insert. The base moves past them. Returns its length, 0
// when nothing is held at the base.
int held_take(HeldStore& s, const uint8_t** data);
// Moves the base on to offset, dropping what is held before it.
void held_drop_before(HeldStore& s, uint64_t offset);

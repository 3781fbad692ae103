// The transfer state shared by both sides for the whole run. Plain static
// state; reset_run_state() (app/run.h) puts it back with the rest.
#pragma once
#include <cstdint>
#include <cstdio>

#include "packet/link.h"

struct Session;

enum { slot_count = 16, slot_bytes = 256 };

struct TransferState {
    // Block counts, wide enough for any file: only their low 8 bits travel.
    int32_t block_no;
    int32_t acked_blocks;   // sender: the window base
    int32_t outstanding;    // sender: blocks sent and not yet acknowledged
    int16_t window_slot;
    int16_t window_size;
    uint8_t seven_bit_agreed;
    uint8_t seven_bit_active;
    int16_t chunk_size;     // sender: 91 or 106
    char slot_table[slot_count][slot_bytes];
    uint8_t slot_filled[slot_count];  // receiver: early blocks waiting
    char offer_line[slot_bytes];      // receiver: the offer as first sent, kept apart from the slots
};

extern TransferState& xfer;

// The one open file of the program, or null.
extern FILE*& current_file;
void close_current(Session& s);

// The run's line: the packet room's part, which each of its routines takes.
Link& run_link();

// Back to the state at program start.
void reset_state(Session& s);

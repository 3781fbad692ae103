// The transfer state shared by both sides for the whole run, and the options
// the command line sets. Plain static state; tests reset it with reset_state().
#pragma once
#include <cstdint>
#include <cstdio>

enum { slot_count = 16, slot_bytes = 256 };

struct TransferState {
    int16_t block_no;
    int16_t acked_blocks;   // sender: the window base
    int16_t outstanding;    // sender: blocks sent and not yet acknowledged
    int16_t window_slot;
    int16_t window_size;
    uint8_t seven_bit_agreed;
    uint8_t seven_bit_active;
    int16_t chunk_size;     // sender: 91 or 106
    char slot_table[slot_count][slot_bytes];
    uint8_t slot_filled[slot_count];  // receiver: early blocks waiting
    char offer_line[slot_bytes];      // receiver: the offer as first sent, kept apart from the slots
};

struct Options {
    char transfer_mode;      // 'b' or 't'
    int graph_progress;
    int overwrite_existing;
};

extern TransferState xfer;
extern Options opt;

// The one open file of the program, or null.
extern FILE* current_file;
void close_current();

// ESC [ K: ends every status line so it clears the rest of a longer line.
extern const char* const erase_to_eol;

// Back to the state at program start (options included).
void reset_state();

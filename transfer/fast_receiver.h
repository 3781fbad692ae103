// The fast receiver's state for one file: the stream taken in order, its
// end, the timers of the line. A part of the run's session.
#pragma once
#include <cstdint>

#include "transfer/fast.h"

struct FastReceiver {
    uint64_t expected = 0;                  // the stream offset that comes next in order
    int acks_owed = 0;                      // blocks taken since the last ACK
    int32_t blocks = 0;                     // handed out, for the screen
    uint32_t crc = 0;                       // of every byte handed out
    uint64_t bytes = 0;
    int have_end = 0;
    uint64_t end_offset = 0, end_length = 0;
    uint32_t end_crc = 0;
    int silent_waits = 0;                   // line waits in a row with nothing at all
    int64_t last_frame_ms = 0;
    int64_t progress_ms = 0;                // the file last moved on: begun, taken, bytes in order, its end
    int data_seen = 0;                      // a data or end frame has come
    int64_t longest_gap_ms = 0;             // between two frames, lately
    int quiet_backoff = 0;
    int taken_length = 0;                   // of taken_line; 0: none yet
    uint64_t taken_begin = 0;               // what that H said the receiver holds
    int records = 0;                        // the stream is records
    int begun = 0;                          // its start record has come
    int pending_start = 0, pending_end = 0; // of pending
    int whole = 0;                          // the whole stream came in the metadata
    uint32_t whole_crc = 0;                 // the file's CRC-32 it gave
    const uint8_t* whole_stream = nullptr;  // in the metadata kept
    int whole_length = 0;
    uint8_t out[fast_block_max];            // a record's file bytes
};

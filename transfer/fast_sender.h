// The fast sender's state for one file (or the end of the transfer): the
// stream sent and acknowledged, what the line shows, the scratch for the
// frames made and read. A part of the run's session.
#pragma once
#include <cstdint>

#include "packet/fastcode.h"
#include "transfer/fast.h"
#include "transfer/fast_estimators.h"
#include "transfer/flight_ring.h"

// An ACK names at most ack_ranges_sent ranges, the lowest; one with fewer
// names every range the receiver holds.

struct FastSender {
    enum Phase { awaiting_taken, sending, awaiting_result, awaiting_done, refused };
    Phase phase = awaiting_taken;
    uint64_t sent = 0;           // stream bytes sent
    uint64_t acked = 0;          // stream bytes acknowledged
    uint64_t tx = 0;             // transmissions of blocks so far
    uint64_t arrived_tx = 0;     // the last transmission known to have come
    int ack_was_whole = 1;       // the last ACK named every range the receiver held
    int64_t held_bytes = 0;      // in flights the receiver holds beyond a gap
    int32_t window = fast_window_default;
    int32_t block_max = fast_block_max;
    int32_t blocks = 0;          // data blocks sent, for the screen
    LossMeter loss = loss_start();            // the damage the line shows
    RoundTrips trips = round_trips_start();   // from a block (or the metadata) to its answer
    RetransmitTimer rto = {};                 // its back-off
    RateMeter meter = rate_start();           // what the line delivers
    int64_t last_heard_ms = 0;
    int64_t progress_ms = 0;     // when the receiver last took something new
    int64_t timer_ms = 0;        // the retransmission time runs from here
    int meta_sends = 0;          // the metadata's transmissions
    int taken_lost = 0;          // an ACK came while H was awaited: H was lost
    int ahead = 0;               // the stream went ahead of H, and is in flights
    int ahead_doubt = 0;         // its H came after the metadata went again: the receiver may have dropped it
    int silent_waits = 0;        // line waits in a row with nothing at all
    uint32_t crc = 0;            // of every file byte sent
    uint64_t file_bytes = 0;
    int resend_length = 0;       // of resend_line; 0: none
    int verdict = verdict_none;
    uint64_t resume = 0;         // the receiver holds this many bytes of the file
    uint32_t resume_crc = 0;     // and this is their CRC-32
    uint64_t begin = 0;          // where the data sent begin
    uint32_t features = 0;       // used by this file
    int records = 0;             // the stream is records
    int pack_length = 0;         // of pack
    int pack_limit = fast_block_max;  // the block size they go in
    // Scratch for the frames and lines made and read, kept with the rest
    // rather than in the routines.
    uint8_t flight_frame[fast_frame_limit];
    uint8_t reply_frame[fast_frame_limit];
    char coded_line[fast_line_limit + 1];
    uint8_t file_bytes_read[fast_block_max];
    uint8_t record[fast_block_max + record_header_max];
};

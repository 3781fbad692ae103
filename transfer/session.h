// The state of one run: every part of the transfer room, with the packet
// room's link and the bottom room's part, in one place. The main routine makes the run's and passes it
// down; a test makes its own.
#pragma once
#include <cstdint>

#include "base/base.h"
#include "packet/fastcode.h"
#include "packet/link.h"
#include "transfer/fast.h"
#include "transfer/fast_receiver.h"
#include "transfer/fast_sender.h"
#include "transfer/flight_ring.h"
#include "transfer/held_store.h"
#include "transfer/names.h"
#include "transfer/progress.h"
#include "transfer/receiver.h"
#include "transfer/records.h"
#include "transfer/sender.h"
#include "transfer/state.h"
#include "transfer/tree_names.h"

struct Session {
    Base base;  // the bottom room's part: the options and the mends
    Link link;
    TransferState xfer;
    int current_file;  // the one open file of the run (a handle of the file port), or -1
    SenderState sender;
    // A tree being sent: the walk down it, and the names of the directories
    // open on the way, in one arena.
    Walk walk;
    NameArena tree_names;
    ReceiverState receiver;
    FastState fast;
    // The fast sender's file, and kept apart from it (it is made again at
    // each file): the blocks in flight, the line sent again while its answer
    // is awaited (the metadata, the end), and the records not sent yet, to
    // go in one block; and the next file's blocks sent ahead of its H, while
    // the last file's are still in flights.
    FastSender fast_sender;
    FlightRing flights;
#ifndef FERRY_SMALL_MEMORY
    // (Not in the small-memory build, which leaves the fast mode's sending
    // room out and has no data-segment room for it: base/sizes.h.)
    FlightRing ahead_flights;
#endif
    char resend_line[fast_line_limit + 1];
    uint8_t pack[fast_block_max];
    // The fast receiver's file, and kept apart from it: the early blocks,
    // the stream bytes of records not complete yet (what is left of one
    // record and a run taken from the held blocks), and the answer to the
    // metadata, for a copy of it.
    FastReceiver fast_receiver;
    HeldStore held;
    uint8_t pending[fast_block_max + record_header_max + held_store_bytes];
    char taken_line[fast_line_limit + 1];
    RecordState records;
    RecordCounts packed;  // the current file's records, for its result line
    int64_t last_redraw_ms;  // when the status line last reached the screen (progress.cpp)
    RecordTuning record_tuning;
    NamesState names;
    // Test hooks, null in ferry. The receiver calls receive_race_hook with
    // each directory of a tree path once it is there, and with a file's path
    // before its part file is created, where another local user could swap a
    // link in. tree_path_as_sent gives the path an entry of a tree goes as:
    // the test peer sends paths of its own with it; null for the path itself.
    void (*receive_race_hook)(const char* path);
    const char* (*tree_path_as_sent)(const char* path);
};

// Puts a session in the state of program start, with no platform yet: the
// link's port, the file port and the compression and charset tables are set
// after it.
void session_start(Session& s);
// What a session holds open let go of (a session thrown away in the
// middle of a run): the receiver's directories, the open file, the charset
// conversions.
void session_end(Session& s);

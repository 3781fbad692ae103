// The transfer state shared by both sides for the whole run, a part of the
// session (session.h).
#pragma once
#include <cstdint>

#include "base/sizes.h"
#include "packet/link.h"
#include "transfer/fileport.h"
#include "transfer/names.h"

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
    const FilePort* files;  // the platform's files, set at start-up
    // The platform's text files end their lines with CR LF (MS-DOS): a text
    // file received gets a CR before each LF the line brings alone. Set at
    // start-up; 0 (POSIX) writes text as it comes.
    uint8_t text_cr_lf;
    // The platform keeps file times in steps of 100 ns (Windows), 0 for to
    // the nanosecond: a sender's time is compared with a time of this disk
    // as the disk would have kept it.
    uint8_t time_steps_100ns;
    // The same for steps of two seconds (MS-DOS).
    uint8_t time_steps_2s;
};

// The files of the platform in force.
const FilePort& files(Session& s);
// The last part of a path the user named, by the file port's separators.
const char* typed_base_by_port(Session& s, const char* path);
inline const char* typed_base(Session& s, const char* path)
{
    return size_platform_names ? typed_base_by_port(s, path) : names_local_base(path);
}
// Why its last operation failed: one of FileError, and the platform's words.
FileError file_error(Session& s);
const char* file_error_text(Session& s);

// Closes the one open file of the run (the session's current_file), if any.
void close_current(Session& s);

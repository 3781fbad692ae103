// The sending side: the handshake that takes the receiver's offer, the window
// of blocks in flight with its stored lines, and the file loop with its two
// file operations.
#pragma once
#include "base/sizes.h"
#include <cstdint>

#include "packet/line.h"
#include "packet/packet.h"
#include "transfer/timing.h"

struct Session;

enum { path_bytes = 256 };

// Why the last open_for_send refused a name it could open.
enum OpenRefusal { refused_none = 0, refused_directory };

// A tree being sent (ferry s DIR). Room for a local path and for a path in
// the tree as it is walked: one buffer each, parts added on the way down and
// taken off on the way back.
enum { walk_bytes = size_walk_path };
struct Walk {
    char local[walk_bytes];
    char path[walk_bytes];
    // The directories open on the way down, one a level (each level adds at
    // least two bytes to the path): here rather than on the stack, so that an
    // abort in the middle leaves them for send_tree_cleanup.
    int dirs[walk_bytes / 2];
    int depth;
};

// What the sender keeps beyond the shared transfer state, for one run.
struct SenderState {
    int acked_any;         // something of the current exchange has been acknowledged
    int empty_block_sent;  // the current file's empty block is out
    // An offer that wait_ack met after the empty block and the first
    // acknowledgement: it opens the next exchange, so the next handshake takes it.
    int held_offer;
    Packet offer;
    int16_t offer_length;
    char offer_line[line_bytes];
    int text_ended;        // text mode has met the Ctrl-Z that ends the data
    // Reading the file: as a C stream reads, nothing comes after its end
    // until it starts again, and a failure stays. Text mode takes its bytes
    // one at a time from those read ahead.
    int read_ended;
    int read_failed;
    int16_t ahead_at, ahead_length;
    uint8_t ahead[512];
    OpenRefusal refusal;
    // Why the last open failed (a FileError, with the platform's words), 0
    // when it was refused instead.
    int open_error;
    char open_error_text[128];
    RoundTrip round_trip;  // from a block sent to its acknowledgement
    // The early resend: the block last sent again because the line went
    // quiet (-1 none), and whether a reply has come since.
    int32_t early_resent;
    int heard_since_early;
    // The file in hand is part of a tree (ferry s DIR): its path there, and
    // whether it is a directory, with no data.
    const char* tree_path;
    int tree_directory;
    uint8_t file_bytes[size_fast_block];  // a block's bytes as read from the file
};
// The sender's state as at the start of a run.
void sender_begin(Session& s);

// Waits for the receiver's offer and takes window and coding from it; resets
// the exchange's counters. Aborts after ten failed tries or on a terminate item.
void sender_handshake(Session& s);
// The same for an exchange of a batch, which no offer opens.
void sender_batch_exchange(Session& s);
// Whether a line that waited before the run began may be a receiver's offer,
// so worth keeping: a Control packet in the six-bit coding without a "T" item.
int could_be_offer(const char* line);
// The offer just taken opens the next exchange instead (the file it was
// taken for cannot go).
void sender_hold_last_offer(Session& s);
// Builds the packet into the next slot, keeps that line, transmits it.
void send_block(Session& s, Packet& packet, int length, uint16_t kind);
// Waits until a reply acknowledges at least one outstanding block.
void wait_ack(Session& s);


struct TransferTotals;
// Sends one opened file (name the path that opened, size from
// open_for_send). Returns 1 when the receiver has it whole.
int send_file(Session& s, const char* name, int64_t size, TransferTotals& totals);
// A directory named to send: sent as a tree when the receiver takes paths,
// else left to be refused as before. Returns -1 when it is not one to send
// as a tree, else how many of its files were not sent.
int send_tree(Session& s, const char* name, TransferTotals& totals);
// After an abort in the middle of a tree: its open directories closed.
void send_tree_cleanup(Session& s);

// Opens the file and returns its size, or -1 (current_file then -1). A
// directory is refused with a message.
int64_t open_for_send(Session& s, const char* name);
// The same for name in the directory dir (a tree's), never through a
// symbolic link; anything but a regular file is refused.
int64_t open_for_send_at(Session& s, int dir, const char* name);
// Reads up to n bytes of current_file; 0 at the end. In text mode each CR LF
// comes as LF and a Ctrl-Z ends the data.
int read_chunk(Session& s, uint8_t* buffer, int n);
// current_file back at its start, to be read again from there.
void reread_from_start(Session& s);

// The fast mode: what two ferrys agree on at every exchange, and never show
// a peer of the original protocol (doc/fast-mode.md). The receiver's offer
// carries one item of ours after its four bytes; a sender that knows it
// answers with a header whose payload ends, after its "G", with our
// extension, and from then on the exchange goes on in fast frames: blocks
// of up to several kilobytes in the base-251 coding with a CRC-32 each, a
// window in bytes, requests for gaps as soon as they show, a timer of the
// sender's own, a check of the whole file before it is put in place, and an
// end of the transfer confirmed both ways.
#pragma once
#include "base/sizes.h"
#include <cstdint>

#include "packet/fastcode.h"
#include "packet/packet.h"
#include "transfer/progress.h"

struct Session;
struct HeaderInfo;

enum : uint8_t {
    fast_marker = 0xC6,  // the offer item and the header extension begin with it
    fast_version = 1,
};

enum : int64_t {
    // With nothing heard for as long as ten line waits, the peer has gone.
    give_up_ms = 10 * 10 * 1000,
    // The end of the transfer unanswered for two line waits: the receiver,
    // which ends after one line wait without our last word, is gone.
    end_wait_ms = 2 * 10 * 1000,
};

enum {
    fast_window_default = size_fast_window,  // bytes in flight
    fast_block_max = size_fast_block,            // data bytes of a block
    fast_block_min = 64,
};

// Frame types, the first byte of every frame.
enum : uint8_t {
    frame_meta = 'M',      // sender: the file's metadata
    frame_data = 'D',      // sender: stream bytes
    frame_end = 'E',       // sender: the end of the file, its length and CRC-32
    frame_taken = 'H',     // receiver: the header and its metadata taken, where to start
    frame_ack = 'A',       // receiver: every stream byte before this offset is here, and what is held beyond
    frame_result = 'F',    // receiver: the file checked and put in place, or not
    frame_done = 'Y',      // receiver: the end of the transfer taken
    frame_bye = 'B',       // sender: the end of the transfer confirmed
    frame_terminate = 'T', // either side: gives up
    frame_ahead = 'P',     // sender: stream bytes of a file of a batch, sent before its H came
};

// In an ACK's count byte: the receiver has heard nothing for 200 ms or more;
// a line that failed its check has come.
enum : uint8_t { ack_quiet_flag = 0x80, ack_damaged_flag = 0x40, ack_count_mask = 0x3f, ack_quiet_least_ms = 200 };

// The verdict on a file, in the result frame and the next offer.
// Refused: the file was not created, nothing of it was written, and the
// result frame says why; it answers the metadata in place of H.
enum : uint8_t { verdict_none = 0, verdict_ok = 1, verdict_damaged = 2, verdict_not_kept = 3, verdict_refused = 4 };
enum { refusal_reason_max = 120 };

// Metadata fields (type, length, value); an unknown type is skipped.
enum : uint8_t {
    meta_exchange = 1,  // header extension: 4 bytes
    meta_size = 2,      // 8 bytes: the file's true size
    meta_name = 3,      // the exact local name in UTF-8
    meta_features = 4,  // 4 bytes: the features (below) this file's exchange uses
    meta_mtime = 5,     // 12 bytes: modification time, seconds (signed) and nanoseconds
    meta_mode = 6,      // 2 bytes: the file's permission bits; the receiver uses 0155 of them
    meta_path = 7,      // the file's path in the tree sent, in UTF-8, parts joined by '/'
    meta_directory = 8, // 0 bytes: the path names a directory, and no data come
    meta_refusal = 9,   // 0 bytes: the sender takes a refusing F in place of H
    meta_batch = 10,    // 1 byte, the header's mode byte: the next file follows this one's E with no offer or header
    meta_whole = 11,    // 4 bytes, the file's CRC-32; the last field: the rest of the frame is the file's whole stream
    // Compact metadata in a batch (transfer/fast_compact.h):
    meta_compact = 16,      // 0 bytes, in the batch's first M: the later ones leave out what repeats
    meta_time_change = 17,  // 1 to 8 bytes, signed: nanoseconds from the batch's last time
    meta_name_change = 18,  // bytes kept from the start and from the end of the last name, then the new ones between
    meta_path_change = 19,  // the same for the path
};

// Features: the receiver's offer item says which it takes, the sender's
// metadata which the file uses; one is used only when both say so.
enum : uint32_t {
    feature_compress = 1,  // the stream is records, compressed where that shrinks them
    feature_resume = 2,    // the stream is records, and begins with where the data start
    feature_paths = 4,     // the receiver takes paths in a tree (meta_path, meta_directory)
    feature_batch = 8,     // the receiver takes files one after another without an offer and a header each
    feature_whole = 16,    // in a batch, a small file's whole stream in its metadata, answered by its result alone
    feature_deflate = 32,  // the stream is records, compressed with deflate where that shrinks them
    feature_compact = 64,  // in a batch, each metadata after the first leaves out what repeats
    feature_ahead = 128,   // in a batch, a file's stream right after its metadata, before its H
};
// The features whose file goes in a stream of records.
enum : uint32_t { features_records = feature_compress | feature_resume | feature_deflate };
// The most stream bytes a file may have to go whole in its metadata.
enum { whole_stream_max = fast_block_max };

// Records of the stream when a file uses one of features_records.
enum : uint8_t {
    record_raw = 0,      // u16 length, then that many file bytes
    record_zstd = 1,     // u16 stored length, u16 file length, then a compressed frame
    record_start = 2,    // u64 the file offset the data begin at
    record_deflate = 3,  // as record_zstd, a raw deflate stream
};
// deflate reaches back 32 KiB at most, zstd's frames the whole history.
enum {
    record_header_max = 5,
    compress_history = size_compress_history,
    deflate_history = size_compress_history < 32 * 1024 ? size_compress_history : 32 * 1024,
};

// The features this end takes and uses, from its settings.
uint32_t fast_own_features(Session& s);
// Sender: of those the offer and this end share, the ones a file may use:
// resume, and compression by one method, zstd where both have it.
uint32_t fast_file_features(Session& s);

// What one side learnt of the other's fast mode in this exchange.
struct FastPeer {
    int offered;            // the offer carried our item
    int version;
    uint32_t exchange;      // the receiver's number for this exchange
    int previous_verdict;   // its verdict on the file of the exchange before
    int32_t window;         // bytes
    int32_t block_max;      // data bytes of a block
    uint32_t features;
};

// One entry's metadata, as the fields of a full M give it; as the batch's
// state, what a field left out of a compact M stands for (transfer/fast_compact.h).
struct MetaSet {
    int has_size;
    uint64_t size;
    int has_name;
    int name_length;
    uint8_t name[255];
    int has_features;
    uint32_t features;
    int path_length;  // 0: no path
    uint8_t path[255];
    int directory;    // this entry only, never the state's
    int has_mtime;
    int64_t seconds;
    uint32_t nanos;
    int has_mode;
    uint16_t mode;
    int refusal;
    int has_batch;
    uint8_t batch_mode;
};

// The fast mode's state for the run, both sides.
struct FastState {
    int allowed;            // not switched off (option p, the test peer)
    int active;             // this exchange goes in fast frames
    uint32_t exchange;      // receiver: this exchange's number; sender: the one answered
    uint32_t next_exchange; // sender: the lowest number a new offer may carry
    uint8_t last_verdict;   // receiver: on the last fast file
    FastPeer peer;          // sender: from the offer
    int64_t resumed_from;   // the file in hand goes on from here (a part file kept at the receiver)
    char frame_line[fast_line_limit + 1];  // receiver: the last result frame, sent again
    int frame_line_exchange;
    // A frame's line as it goes out, kept here rather than on the stack.
    char send_line[fast_line_limit + 1];
    // The receiver's frame last read.
    uint8_t receive_frame[fast_frame_limit];
    // The receiver's refusal of the last file, as the sender shows it.
    char refusal_reason[refusal_reason_max + 1];
    // Batches: whether this end takes part (a test switches it off to play
    // a ferry that knows none), whether the exchanges now go on in one, and
    // where this exchange's stream begins (the end of the last one's).
    int batch_allowed;
    int whole_allowed;  // small files whole in their metadata, as batch_allowed
    int ahead_allowed;  // data sent ahead of H, as batch_allowed
    int batch;
    uint64_t batch_base;
    // Receiver: the result line of the file before the last (frame_line is
    // the last's), sent again with it for a late frame of either; and the
    // metadata that opened this exchange, read where its header was awaited.
    char earlier_line[fast_line_limit + 1];
    uint8_t batch_meta[fast_frame_limit];
    int batch_meta_length;
    // Sender: the next file's metadata, sent before the last file's verdict
    // came, and a frame of that next exchange read while the verdict was
    // awaited (its H, or its refusal).
    char batch_meta_line[fast_line_limit + 1];
    uint32_t batch_features;  // that the next file uses
    int batch_whole;          // the next file's whole stream went in that metadata
    // Or its whole stream went ahead, in P frames right after it (their
    // flights in the session's ahead_flights): where that stream ends, the
    // file's CRC-32 so far, its bytes and blocks.
    int batch_ahead;
    uint64_t ahead_end;
    uint32_t ahead_crc;
    uint64_t ahead_file_bytes;
    int32_t ahead_blocks;
    // What the next file's records made before its start (sent whole or
    // ahead), for its result line once its own counts begin.
    RecordCounts batch_counts;
    // Sender: the last file, its data and end sent, awaits its verdict; its
    // progress for the result line, and how many files of the batch were
    // not taken.
    int batch_pending;
    FileProgress batch_progress;
    TransferTotals* batch_totals;
    int batch_failed;
    uint8_t next_frame[fast_frame_limit];
    int next_frame_length;
    // The latest ACK of the next file's stream sent ahead, read while the
    // last file's verdict was awaited.
    uint8_t next_ack[96];
    int next_ack_length;
    // Compact metadata: whether this end takes part (as batch_allowed),
    // whether the batch's M go compact, and the batch's metadata so far,
    // against which the next M is written and read.
    int compact_allowed;
    int compact;
    MetaSet meta_state;
};
// As at program start: allowed.
FastState fast_at_start();

// ---- The offer item (receiver) and reading it (sender) ----
// Appends the item to an offer payload of 4 bytes; returns the new length.
// Every byte of it has its top bit set, so none reads as "T", "W" or "G".
int fast_offer_item(Session& s, uint8_t* payload, int length);
// Reads the item from an offer payload, if there is one.
void fast_read_offer(const uint8_t* payload, int length, FastPeer& peer);

// ---- The header extension (sender) and reading it (receiver) ----
// Appends the extension to a header payload that ends with "G"; returns the
// new length, or -1 when it would not fit the coding's payload limit.
int fast_header_extension(Session& s, uint8_t* payload, int length, int limit);
// Whether a header payload carries our extension, and its exchange number.
int fast_read_header(const uint8_t* payload, int length, uint32_t* exchange);

// ---- Frames ----
// Big-endian numbers in and out of frames.
void put_u32(uint8_t* p, uint32_t v);
void put_u64(uint8_t* p, uint64_t v);
uint32_t get_u32(const uint8_t* p);
uint64_t get_u64(const uint8_t* p);

// Builds the frame's CRC and line, and sends it.
void send_frame(Session& s, uint8_t* frame, int n);
// The terminate frame, then the original terminate packet in the coding the
// exchange had before it switched (for a peer that has not switched yet).
void send_fast_terminate(Session& s);

// The end of the transfer, after header_line (the empty name with our
// extension) has gone: sent again until the receiver confirms it.
void fast_send_end(Session& s, const char* header_line);

// ---- Batches (doc/fast-mode.md, Batches) ----
// The exchanges of the run go on in a batch: the next file, or the end of
// the transfer, follows with no offer.
int fast_batch_going(Session& s);
// Sender: the next file's metadata, sent at once after the last file's end
// (its verdict still to come); local_name and size as for the profile's start.
void fast_batch_send_meta(Session& s, const char* local_name, int64_t size);
// Sender: what the file in hand sent before its start (whole in its
// metadata, or ahead of its H, and kept) counts on its progress and its
// result line, once they begin.
void fast_batch_sent(Session& s, FileProgress& progress, int64_t size);
// Sender: waits for the verdict on the last file sent and returns it.
int fast_batch_verdict(Session& s);
// Receiver: the next exchange of a batch, in place of the offer and the
// header: its metadata (a file's header made from it) or the empty header
// that ends the transfer.
void fast_batch_await(Session& s, Packet& packet, HeaderInfo& header);

// ---- A file refused before its data ----
// The result frame that refuses this exchange's file, with the reason (cut
// to refusal_reason_max bytes); returns its length.
int fast_refusal_frame(uint32_t exchange, const char* reason, uint8_t* frame);
// The reason of the last refusal the sender took ("" when the result frame
// was lost and the next offer told of it).
const char* fast_refusal_reason(Session& s);

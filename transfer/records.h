// The stream of records that a fast-mode file goes in when it uses
// compression or resume (doc/fast-mode-files.md): each block of file bytes
// compressed against the file bytes before it, or as it is when that does
// not shrink it, and where the data begin. Both sides keep the same
// history, so the ratio is near that of the whole file.
#pragma once
#include <cstdint>

#include "transfer/compress.h"
#include "transfer/fast.h"

struct Session;

struct RecordState {
    // The last file bytes, slid back to the latest compress_history when
    // full, so the compressor always gets its prefix in one piece; one block of slack
    // so a block goes in before the slide.
    uint8_t history[2 * compress_history + fast_block_max];
    int kept;             // bytes in history
    const Compressor* compress;  // the platform's, or null: every record goes raw
    void* context;        // the compressor's, made at its first block and kept
    int misses;           // blocks in a row that did not shrink (the sender's)
    int skipped;          // blocks sent raw untried since the last one tried
    int poor;             // the last block tried went raw or saved little
};
// A new stream: the history empty.
void records_reset(Session& s);
// Whether this end can make and read compressed records: the platform
// handed over a compressor of the method record_zstd names.
int records_can_compress(Session& s);

// How much CPU the sender spends on compression. None of it changes what
// the receiver needs: a frame made against less of the history decodes the
// same against all of it, and any block may go raw.
struct RecordTuning {
    int level;        // zstd's compression level
    int prefix;       // history bytes a block is compressed against (compress_history at most) ...
    int prefix_poor;  // ... and after a block that went raw or saved little:
    int saving;       // less than 1/saving of its bytes
    int give_up;      // after this many blocks in a row that did not shrink (0: never) ...
    int try_every;    // ... only every try_every-th block is tried, until one shrinks
};
// As a run starts.
extern const RecordTuning record_tuning_default;

// A start record: the data begin at offset. Returns its length.
int record_begin(Session& s, uint8_t* out, uint64_t offset);
// One record for n file bytes (n up to fast_block_max), compressed when
// compress is set, there is a compressor, record_tuning has the block
// tried, and that shrinks it.
// out needs n + record_header_max bytes. Returns the record's length.
int record_encode(Session& s, const uint8_t* data, int n, int compress, uint8_t* out);

// What record_decode found.
struct Record {
    int type;         // record_raw, record_zstd, record_start
    int length;       // file bytes in out (raw, zstd)
    uint64_t offset;  // start
};
// Decodes the first record of in (avail bytes) into out (fast_block_max
// bytes). Returns the bytes it took, 0 when the record is not all there
// yet, -1 when it is malformed (a compressed record without a compressor
// too).
int record_decode(Session& s, const uint8_t* in, int avail, uint8_t* out, Record& record);

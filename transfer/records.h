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
    // The platform's compressors, one of each method it has, in any order
    // (the rest null); with none every record goes raw.
    const Compressor* compress[compress_methods];
    void* context[compress_methods];  // each method's (at method - 1), made at its first block and kept
    int misses;           // blocks in a row that did not shrink (the sender's)
    int skipped;          // blocks sent raw untried since the last one tried
    int poor;             // the last block tried went raw or saved little
};
// A new stream: the history empty.
void records_reset(Session& s);
// Whether this end can make and read compressed records of method (a
// CompressMethod): the platform handed over a compressor of it.
int records_can_compress(Session& s, int method);
// The method a file's compressed records go in, from the features it uses
// (the sender's choice, fast_file_features); 0 when it uses none.
int records_method(uint32_t features);
// Whether a record of this type holds a compressed frame.
int record_compressed(int type);
// The log's line for a file that uses these features: which method its
// records are compressed with, or that they go raw (none without records).
void records_log_method(Session& s, uint32_t features);

// How much CPU the sender spends on compression. None of it changes what
// the receiver needs: a frame made against less of the history decodes the
// same against all of it, and any block may go raw.
struct RecordTuning {
    int level;        // zstd's compression level
    int deflate_level;  // zlib's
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
// method is not 0, there is a compressor of it, record_tuning has the
// block tried, and that shrinks it.
// out needs n + record_header_max bytes. Returns the record's length.
int record_encode(Session& s, const uint8_t* data, int n, int method, uint8_t* out);

// What record_decode found.
struct Record {
    int type;         // record_raw, record_zstd, record_deflate, record_start
    int length;       // file bytes in out (raw, zstd, deflate)
    uint64_t offset;  // start
};
// Decodes the first record of in (avail bytes) into out (fast_block_max
// bytes). Returns the bytes it took, 0 when the record is not all there
// yet, -1 when it is malformed (a compressed record without a compressor
// of its method too).
int record_decode(Session& s, const uint8_t* in, int avail, uint8_t* out, Record& record);

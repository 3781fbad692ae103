// The stream of records that a fast-mode file goes in when it uses
// compression or resume (doc/fast-mode-files.md): each block of file bytes
// compressed against the file bytes before it, or as it is when that does
// not shrink it, and where the data begin. Both sides keep the same
// history, so the ratio is near that of the whole file.
#pragma once
#include <cstdint>
#include <string>

struct RecordState {
    std::string history;  // the last file bytes, compress_history at most
    void* cctx;           // the compressor's and decompressor's contexts, made once
    void* dctx;
};
extern RecordState records;
// A new stream: the history empty.
void records_reset();

// A start record: the data begin at offset. Returns its length.
int record_begin(uint8_t* out, uint64_t offset);
// One record for n file bytes (n up to fast_block_max), compressed when
// compress is set and that shrinks it. out needs n + record_header_max
// bytes. Returns the record's length.
int record_encode(const uint8_t* data, int n, int compress, uint8_t* out);

// What record_decode found.
struct Record {
    int type;         // record_raw, record_zstd, record_start
    int length;       // file bytes in out (raw, zstd)
    uint64_t offset;  // start
};
// Decodes the first record of in (avail bytes) into out (fast_block_max
// bytes). Returns the bytes it took, 0 when the record is not all there
// yet, -1 when it is malformed.
int record_decode(const uint8_t* in, int avail, uint8_t* out, Record& record);

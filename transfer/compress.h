// Compression, a service of the platform: the core names what it needs and
// the platform that has a compressor hands a table of it over at start-up
// (RecordState::compress, one table for each method it has). Without any
// the fast mode neither offers nor uses compression, and every record goes
// raw.
#pragma once
#include <cstdint>

// The methods a table can be; each makes the frames of one record type.
enum CompressMethod {
    compress_zstd = 1,     // record_zstd's frames: no content size, checksum or dictionary id
    compress_deflate = 2,  // record_deflate's: raw deflate, the history as its preset dictionary
};
enum { compress_methods = 2 };

struct Compressor {
    int method;  // a CompressMethod
    // A context for blocks compressed against up to history file bytes
    // before them; null when there is no memory for it.
    void* (*make)(int history);
    // Compresses data (n bytes) at level into out (room bytes), against the
    // prefix (pre bytes, the file bytes just before data; none when pre is
    // 0), from a fresh start: nothing of the block before is carried over.
    // Returns the frame's length, or 0 when it does not fit room.
    int (*compress)(void* context, int level, const uint8_t* prefix, int pre, const uint8_t* data, int n,
                    uint8_t* out, int room);
    // Decompresses a frame (stored bytes) against the prefix into out (room
    // bytes). Returns the bytes it gave, or -1 when the frame is bad or
    // gives more than room.
    int (*decompress)(void* context, const uint8_t* prefix, int pre, const uint8_t* frame, int stored, uint8_t* out,
                      int room);
};

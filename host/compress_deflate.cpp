// Compression over zlib, for the fast mode's deflate records
// (doc/fast-mode-files.md): raw deflate (RFC 1951, no zlib header or
// trailer) with a 32 KiB window, each block a whole stream of its own with
// the history before it as its preset dictionary. It calls nothing of
// POSIX, only zlib and calloc, so every platform compiles this same file.
#include "host/compress_deflate.h"

#include <zlib.h>

#include <cstdlib>

// A sender only compresses and a receiver only decompresses, so each half
// is set up when first used and reset for every block after that.
struct DeflateContext {
    z_stream c;
    int c_level;  // the level c was set up at; 0: not set up
    z_stream d;
    int d_ready;
};

// 2^15 = 32 KiB, the farthest a deflate match reaches; negative in zlib's
// calls for a raw stream.
enum { window_bits = 15, window_bytes = 1 << window_bits };

static void* make(int) { return std::calloc(1, sizeof(DeflateContext)); }

// Of the prefix only the last 32 KiB can be reached.
static void clip(const uint8_t*& prefix, int& pre)
{
    if (pre > window_bytes) {
        prefix += pre - window_bytes;
        pre = window_bytes;
    }
}

// A stream set up at level, fresh: nothing of the block before is kept.
static int compress_start(DeflateContext* z, int level)
{
    if (z->c_level == level)
        return deflateReset(&z->c) == Z_OK;
    if (z->c_level)
        deflateEnd(&z->c);
    z->c_level = 0;
    if (deflateInit2(&z->c, level, Z_DEFLATED, -window_bits, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return 0;
    z->c_level = level;
    return 1;
}

static int compress(void* context, int level, const uint8_t* prefix, int pre, const uint8_t* data, int n,
                    uint8_t* out, int room)
{
    DeflateContext* z = static_cast<DeflateContext*>(context);
    // zlib's levels are 1 to 9; 0 would store the block, which goes raw instead.
    if (level < 1 || level > 9 || !compress_start(z, level))
        return 0;
    clip(prefix, pre);
    if (pre > 0 && deflateSetDictionary(&z->c, prefix, static_cast<uInt>(pre)) != Z_OK)
        return 0;
    z->c.next_in = const_cast<Bytef*>(data);
    z->c.avail_in = static_cast<uInt>(n);
    z->c.next_out = out;
    z->c.avail_out = static_cast<uInt>(room);
    // Anything but the stream's end means it did not fit room.
    if (deflate(&z->c, Z_FINISH) != Z_STREAM_END)
        return 0;
    return room - static_cast<int>(z->c.avail_out);
}

static int decompress(void* context, const uint8_t* prefix, int pre, const uint8_t* frame, int stored, uint8_t* out,
                      int room)
{
    DeflateContext* z = static_cast<DeflateContext*>(context);
    if (!z->d_ready) {
        if (inflateInit2(&z->d, -window_bits) != Z_OK)
            return -1;
        z->d_ready = 1;
    } else if (inflateReset(&z->d) != Z_OK) {
        return -1;
    }
    clip(prefix, pre);
    if (pre > 0 && inflateSetDictionary(&z->d, prefix, static_cast<uInt>(pre)) != Z_OK)
        return -1;
    z->d.next_in = const_cast<Bytef*>(frame);
    z->d.avail_in = static_cast<uInt>(stored);
    z->d.next_out = out;
    z->d.avail_out = static_cast<uInt>(room);
    // One whole stream and nothing after it: a frame cut short, one that
    // gives more than room and one with bytes past its last block are bad.
    if (inflate(&z->d, Z_FINISH) != Z_STREAM_END || z->d.avail_in != 0)
        return -1;
    return room - static_cast<int>(z->d.avail_out);
}

const Compressor compress_with_deflate = {compress_deflate, make, compress, decompress};

// Compression over libzstd, for the fast mode's compressed records.
#include "host/compress_zstd.h"

#include <zstd.h>

#include <cstdlib>

// A sender only compresses and a receiver only decompresses, so each half
// is made when first used.
struct ZstdContext {
    ZSTD_CCtx* c;
    ZSTD_DCtx* d;
};

// The history needs no setting: zstd takes the prefix whole with each block.
static void* make(int)
{
    return std::calloc(1, sizeof(ZstdContext));
}

static int compress(void* context, int level, const uint8_t* prefix, int pre, const uint8_t* data, int n,
                    uint8_t* out, int room)
{
    ZstdContext* z = static_cast<ZstdContext*>(context);
    if (!z->c && !(z->c = ZSTD_createCCtx()))
        return 0;
    ZSTD_CCtx* c = z->c;
    ZSTD_CCtx_reset(c, ZSTD_reset_session_and_parameters);
    ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, level);
    // Every byte counts: no size, checksum or dictionary number in the frame.
    ZSTD_CCtx_setParameter(c, ZSTD_c_contentSizeFlag, 0);
    ZSTD_CCtx_setParameter(c, ZSTD_c_checksumFlag, 0);
    ZSTD_CCtx_setParameter(c, ZSTD_c_dictIDFlag, 0);
    if (pre > 0)
        ZSTD_CCtx_refPrefix(c, prefix, static_cast<size_t>(pre));
    const size_t r = ZSTD_compress2(c, out, static_cast<size_t>(room), data, static_cast<size_t>(n));
    return ZSTD_isError(r) ? 0 : static_cast<int>(r);
}

static int decompress(void* context, const uint8_t* prefix, int pre, const uint8_t* frame, int stored, uint8_t* out,
                      int room)
{
    ZstdContext* z = static_cast<ZstdContext*>(context);
    if (!z->d && !(z->d = ZSTD_createDCtx()))
        return -1;
    ZSTD_DCtx* d = z->d;
    ZSTD_DCtx_reset(d, ZSTD_reset_session_and_parameters);
    if (pre > 0)
        ZSTD_DCtx_refPrefix(d, prefix, static_cast<size_t>(pre));
    const size_t r = ZSTD_decompressDCtx(d, out, static_cast<size_t>(room), frame, static_cast<size_t>(stored));
    return ZSTD_isError(r) ? -1 : static_cast<int>(r);
}

const Compressor compress_with_zstd = {compress_zstd, make, compress, decompress};

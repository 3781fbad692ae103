// The second compressor a host can offer the core (transfer/compress.h):
// deflate over zlib, for a build without zstd and for a peer that has none.
// Its source calls nothing of POSIX, so every platform builds the same file.
#pragma once
#include "transfer/compress.h"

extern const Compressor compress_with_deflate;

// The compressor this host offers the core (transfer/compress.h): zstd.
#pragma once
#include "transfer/compress.h"

extern const Compressor compress_with_zstd;

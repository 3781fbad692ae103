// The services the POSIX host hands the core at start-up (host_init), for
// the tests that run the core without it: compression, as the program has
// it.
#pragma once
#include "host/compress_zstd.h"
#include "transfer/records.h"

inline void use_host_services()
{
    records.compress = &compress_with_zstd;
}

// The services the POSIX host hands the core at start-up (host_init), for
// the tests that run the core without it: compression and the charset
// conversion, as the program has them.
#pragma once
#include "host/charset_iconv.h"
#include "host/compress_zstd.h"
#include "transfer/names.h"
#include "transfer/records.h"

inline void use_host_services()
{
    records.compress = &compress_with_zstd;
    names_state.charset = &charset_iconv;
}

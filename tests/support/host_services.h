// The services the POSIX host hands the core at start-up (host_init), for
// the tests that run the core without it: compression, the charset
// conversion and the files, as the program has them.
#pragma once
#include "host/charset_iconv.h"
#include "host/compress_zstd.h"
#include "host/fileport_posix.h"
#include "transfer/session.h"

inline void use_host_services(Session& s)
{
    s.records.compress = &compress_with_zstd;
    s.names.charset = &charset_iconv;
    static PosixFiles posix_files;
    static const FilePort host_files = posix_file_port(&posix_files);
    s.xfer.files = &host_files;
}

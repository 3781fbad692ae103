// The services the POSIX host hands the core at start-up (host_init), for
// the tests that run the core without it: compression, the charset
// conversion, the files, the console (the screen on standard output), the
// clocks, the log's file and the environment, as the program has them.
#pragma once
#include "host/host.h"
#include "host/services_posix.h"
#include "host/charset_iconv.h"
#include "host/compress_zstd.h"
#include "host/fileport_posix.h"
#include "transfer/names.h"
#include "transfer/records.h"
#include "transfer/state.h"

// The host's state that a test program's main routine would own: one for
// the test program, handed to the host by use_host_services and host_init.
inline Host& test_host()
{
    static Host host;
    return host;
}

inline void use_host_services()
{
    host_use(test_host());
    records.compress = &compress_with_zstd;
    names_state.charset = &charset_iconv;
    static PosixFiles posix_files;
    static const FilePort host_files = posix_file_port(&posix_files);
    xfer.files = &host_files;
    static PosixScreen screen;
    static const ConsoleService console = posix_console(&screen);
    use_posix_services(&console);
}

// The tests' capture of the screen: the console in force becomes the POSIX
// one with its screen on out (null: standard output again).
inline void capture_screen(FILE* out)
{
    static PosixScreen screen;
    static const ConsoleService console = posix_console(&screen);
    screen.out = out ? out : stdout;
    services.console = &console;
}

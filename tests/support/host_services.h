// The services the POSIX host hands the core at start-up (host_init and
// host_services), for the tests that run the core without it: compression, the charset
// conversion, the files, the console (the screen on standard output), the
// clocks, the log's file and the environment, as the program has them.
#pragma once
#if defined(_WIN32)
#include "support/host_services_win.h"
#else
#include "host/host.h"
#include "host/services_posix.h"
#include "host/compress_zstd.h"
#include "transfer/session.h"

// The host's state that a test program's main routine would own: one for
// the test program, handed to the host by use_host_services and host_init.
inline Host& test_host()
{
    static Host host;
    return host;
}

// The session's part, as host_services gives it: compression, the charset
// conversion and the files.
inline void use_host_tables(Session& s) { host_tables(s); }

inline void use_host_services(Session& s)
{
    host_use(test_host());
    host_reach(test_host(), s.base);
    use_host_tables(s);
    static PosixScreen screen;
    static const ConsoleService console = posix_console(&screen);
    use_posix_services(s.base, &console);
}

// The tests' capture of the screen: the console in force in base becomes
// the POSIX one with its screen on out (null: standard output again).
inline void capture_screen(Base& base, FILE* out)
{
    Services& services = base.services;
    static PosixScreen screen;
    static const ConsoleService console = posix_console(&screen);
    screen.out = out ? out : stdout;
    services.console = &console;
}
#endif

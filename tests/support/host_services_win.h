// The services the Win32 platform hands the core at start-up (win_host_init
// and win_host_services), for the tests that run the core without it, as
// host_services.h gives the POSIX host's: the files, the charset, the
// compression the build has, the console (the screen on standard output),
// the clocks, the log's file and the environment.
#pragma once
#include <cstdio>

#include "base/base.h"
#include "transfer/session.h"
#include "win/host_win.h"
#include "win/services_win.h"

inline WinHost& test_host()
{
    static WinHost host;
    static int made = 0;
    if (!made) {
        made = 1;
        win_host_init(host);
    }
    return host;
}

inline void use_host_tables(Session& s)
{
    win_host_use(test_host());
    win_host_tables(s);
}

inline void use_host_services(Session& s)
{
    win_host_reach(test_host(), s.base);
    use_host_tables(s);
    use_win_services(s.base, test_host().services);
}

// The tests' capture of the screen: a console whose screen is out (null:
// the platform's own again), standard error and the answers the platform's.
inline void capture_screen(Base& base, FILE* out)
{
    struct Capture {
        static void write(void* ctx, const char* text, size_t n)
        {
            std::fwrite(text, 1, n, static_cast<FILE*>(ctx));
            std::fflush(static_cast<FILE*>(ctx));
        }
        static void write_error(void*, const char* text, size_t n)
        {
            const ConsoleService& own = test_host().services.console_table;
            own.write_error(own.ctx, text, n);
        }
        static int read_answer(void*, char* buf, int size)
        {
            const ConsoleService& own = test_host().services.console_table;
            return own.read_answer(own.ctx, buf, size);
        }
    };
    static ConsoleService console;
    console = {out, Capture::write, Capture::write_error, Capture::read_answer};
    base.services.console = out ? &console : &test_host().services.console_table;
}

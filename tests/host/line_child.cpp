// A small program over the host's line for the tests that need a process of
// their own: it opens the line as ferry does, says "ready" on standard
// output, then waits on the line until it reads "q" (a normal end, status 0)
// or a signal ends the wait (the user abort's status). Either way the line
// and the console go back as they were found.
#include <cstdio>
#include <cstring>

#include "base/abort.h"
#include "base/console.h"
#include "host/host.h"
#include "packet/channel.h"
#include "packet/line.h"
#include "tests/support/abort_point.h"
#include "tests/support/host_services.h"
#include "transfer/session.h"

int main()
{
    static Host host;  // the host's state, for the whole process
    static Session s;  // too large for the stack
    session_start(s);
    host_init(host);
    host_attach(host, s.base);
    capture_screen(s.base, stderr);  // standard output is the test's "ready" pipe
    int status = host_open_line([](const char*) { return 1; }, s.link);
    if (status != 0)
        return status;
    serial_install(s.link);
    std::printf("ready\n");
    std::fflush(stdout);
    const int code = run_until_abort(s, [&] {
        for (;;) {
            uint8_t buf[64];
            int16_t n = wait_serial_input(s.link, buf, sizeof buf);
            if (n > 0 && std::memchr(buf, 'q', static_cast<size_t>(n)))
                break;
        }
    });
    serial_remove(s.link);
    host_finish();
    return code & 0xff;
}

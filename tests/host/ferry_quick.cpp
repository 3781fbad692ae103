// ferry-quick: ferry whose clocks run FERRY_TEST_SPEEDUP times as fast as
// the machine's (100 unless set), for the script tests of what a run does
// after line waits: ten of them pass in about a second. Everything else is
// the real program over the real line.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>

#include "app/run.h"
#include "base/services.h"
#include "host/host.h"
#include "host/line.h"
#include "packet/channel.h"
#include "packet/link.h"
#include "transfer/session.h"

static int64_t speedup = 100;
static int64_t start_ms = 0;
static int32_t start_seconds = 0;

static int64_t real_ms()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

static int64_t quick_ms(void*) { return start_ms + (real_ms() - start_ms) * speedup; }
static int32_t quick_seconds(void*)
{
    return start_seconds + static_cast<int32_t>((real_ms() - start_ms) * speedup / 1000);
}
// In force over the host's clocks, for the core and the host alike.
static const ClockService quick_clock = {nullptr, quick_seconds, quick_ms};

// The host's wait sleeps in real time towards a time on the quick clock:
// it is woken every few real milliseconds to look at the quick clock again.
static SerialChannel quick_channel;
static void quick_idle(void* ctx, int32_t deadline, int64_t wake_ms)
{
    const int64_t soon = clock_ms(*static_cast<HostLine*>(ctx)->base) + 5;
    host_channel.idle(ctx, deadline, wake_ms >= 0 && wake_ms < soon ? wake_ms : soon);
}

static int quick_open_line(KeepLineFn keep, Link& link)
{
    const int status = host_open_line(keep, link);
    if (status == 0) {
        quick_channel = host_channel;
        quick_channel.idle = quick_idle;
        use_channel(link, &quick_channel, link.ctx);
    }
    return status;
}

// The host's services, with the quick clock over the host's.
static void quick_setup(Session& s)
{
    host_services(s);
    s.base.services.clock = &quick_clock;
}

int main(int argc, char** argv)
{
    if (const char* given = std::getenv("FERRY_TEST_SPEEDUP"))
        speedup = std::atoi(given) > 0 ? std::atoi(given) : speedup;
    start_ms = real_ms();
    start_seconds = static_cast<int32_t>(std::time(nullptr));
    static Host host;  // the host's state, for the whole process
    host_init(host);
    const int status = ferry_main(argc, argv, quick_setup, quick_open_line);
    host_finish();
    return status;
}

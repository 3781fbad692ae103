#include "base/clock.h"

#include <chrono>
#include <ctime>

static int32_t system_clock() { return static_cast<int32_t>(std::time(nullptr)); }
static ClockFn clock_fn = system_clock;

void use_clock(ClockFn fn) { clock_fn = fn ? fn : system_clock; }
int32_t clock_seconds() { return clock_fn(); }

static int64_t steady_ms()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}
static ClockMsFn clock_ms_fn = steady_ms;

void use_clock_ms(ClockMsFn fn) { clock_ms_fn = fn ? fn : steady_ms; }
int64_t clock_ms() { return clock_ms_fn(); }

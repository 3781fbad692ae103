#include "base/clock.h"

#include "base/services.h"

static ClockFn clock_fn = nullptr;
static ClockMsFn clock_ms_fn = nullptr;

void use_clock(ClockFn fn) { clock_fn = fn; }
void use_clock_ms(ClockMsFn fn) { clock_ms_fn = fn; }

int32_t clock_seconds()
{
    if (clock_fn)
        return clock_fn();
    return services.clock ? services.clock->seconds(services.clock->ctx) : 0;
}

int64_t clock_ms()
{
    if (clock_ms_fn)
        return clock_ms_fn();
    return services.clock ? services.clock->ms(services.clock->ctx) : 0;
}

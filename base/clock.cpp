/*
 * Reads the platform's two clocks; with none installed both stay at 0, so no time passes.
 */
#include "base/clock.h"

#include "base/base.h"

int32_t clock_seconds(Base& base)
{
    const ClockService* clock = base.services.clock;
    return clock ? clock->seconds(clock->ctx) : 0;
}

int64_t clock_ms(Base& base)
{
    const ClockService* clock = base.services.clock;
    return clock ? clock->ms(clock->ctx) : 0;
}

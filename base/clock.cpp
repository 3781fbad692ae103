#include "base/clock.h"

#include "base/services.h"

int32_t clock_seconds() { return services.clock ? services.clock->seconds(services.clock->ctx) : 0; }

int64_t clock_ms() { return services.clock ? services.clock->ms(services.clock->ctx) : 0; }

// The two clocks every wait reads: the platform's (base/services.h; a test
// puts a fake one in force there).
#pragma once
#include <cstdint>

struct Base;

// The calendar clock in whole seconds.
int32_t clock_seconds(Base& base);

// A steady clock in milliseconds, for the times that are shorter than the
// line wait.
int64_t clock_ms(Base& base);

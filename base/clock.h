// The two clocks every wait reads: the platform's (base/services.h), or a
// test's fake clock put in force over it.
#pragma once
#include <cstdint>

// The calendar clock in whole seconds.
using ClockFn = int32_t (*)();
void use_clock(ClockFn fn);
int32_t clock_seconds();

// A steady clock in milliseconds, for the times that are shorter than the
// line wait.
using ClockMsFn = int64_t (*)();
void use_clock_ms(ClockMsFn fn);
int64_t clock_ms();

// The two clocks every wait reads. Replaceable, so tests run on a fake clock
// and a platform without the C++ clocks brings its own.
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

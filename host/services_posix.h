// The POSIX host's tables of the core's services (base/services.h):
// - the console: the screen on a stdio stream (standard output, or standard
//   error when standard output is the line), standard error, and the
//   interruptible answer reader of host/keyboard.h;
// - the clocks: time() and the steady clock;
// - the log's file: a stdio stream opened for appending;
// - the environment: getenv;
// - the fault: the message on standard error, then abort().
#pragma once
#include <cstdio>

#include "base/services.h"

struct PosixScreen {
    FILE* out = stdout;
};

// The console table over screen (which must outlive it).
ConsoleService posix_console(PosixScreen* screen);
extern const ClockService posix_clock;
extern const LogFileService posix_log_file;
extern const EnvService posix_env;
extern const FaultService posix_fault;

// Puts them all in force in base, the console as console (made by posix_console).
void use_posix_services(Base& base, const ConsoleService* console);

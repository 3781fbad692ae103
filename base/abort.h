// Every fatal condition ends through one of four abort routines, which print
// their message and carry the abort code back to the main routine as an
// exception. Signals never throw: they only set a flag that every wait checks.
#pragma once
#include <cstdint>

struct Abort {
    int16_t code;
};

enum : int16_t {
    code_errors = -1,
    code_user = -2,
    code_peer_setup = -3,
    code_peer_data = -4,
    code_incomplete = -5,  // the transfer ended, but not every named file went
    code_usage = -6,
};

// The exit status when the line or a setting could not be set up.
enum { exit_line_error = 253 };

[[noreturn]] void abort_user();
[[noreturn]] void abort_errors();
[[noreturn]] void abort_peer_setup();
[[noreturn]] void abort_peer_data();

// Async-signal-safe: records that Ctrl-C (or SIGTERM/SIGHUP) arrived and wakes
// any wait. The wake hook is set by the host so a sleeping wait returns.
void note_interrupt();
using WakeFn = void (*)();
void set_interrupt_wake(WakeFn fn);
// Nonzero while an interrupt waits to be taken.
int interrupt_pending();
// Takes a waiting interrupt: calls abort_user. Every wait calls this.
void check_interrupt();
// Forget any waiting interrupt (used at the start of a run and by tests).
void clear_interrupt();

// Every fatal condition ends through one of four abort routines, which print
// their message and jump back with the abort code to the abort point the
// main routine set (tests set their own). No exceptions: the same core runs
// where there are none. So nothing with a destructor may be on the stack
// between the abort point and any wait; what must be cleaned up after an
// abort is in the run's state, and the main routine cleans it up there.
// Signals never jump: they only set a flag that every wait checks.
#pragma once
#include <csetjmp>
#include <cstdint>

struct Base;

// Where an abort lands: the code comes back from setjmp(point.where).
struct AbortPoint {
    std::jmp_buf where;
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

// Makes point the one aborts of base land at and returns the one before,
// which the caller puts back once it is done. Used as
//   AbortPoint here; AbortPoint* outer = abort_point_swap(base, &here);
//   if (int code = setjmp(here.where)) ... else ...;
//   abort_point_swap(base, outer);
AbortPoint* abort_point_swap(Base& base, AbortPoint* point);

[[noreturn]] void abort_user(Base& base);
[[noreturn]] void abort_errors(Base& base);
[[noreturn]] void abort_peer_setup(Base& base);
[[noreturn]] void abort_peer_data(Base& base);
// The jump alone, for a caller that printed its own last word.
[[noreturn]] void abort_quietly(Base& base, int16_t code);

// Async-signal-safe: records that Ctrl-C (or SIGTERM/SIGHUP) arrived. A
// platform whose waits sleep wakes them itself, so that they look.
void note_interrupt();
// Nonzero while an interrupt waits to be taken.
int interrupt_pending();
// Takes a waiting interrupt: calls abort_user. Every wait calls this.
void check_interrupt(Base& base);
// Forget any waiting interrupt (used at the start of a run and by tests).
void clear_interrupt();

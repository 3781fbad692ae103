/*
 * Ends a run by printing a last message and jumping to the abort point held in Base, with the code
 * as setjmp's result. An interrupt takes a detour: note_interrupt only raises a flag, and the jump
 * comes later, when check_interrupt finds it set.
 */
#include "base/abort.h"

#include <atomic>

#include "base/base.h"
#include "base/console.h"
#include "base/services.h"

// Lock-free, so a signal handler may set it and another thread read it.
static std::atomic<int> interrupt_flag{0};

AbortPoint* abort_point_swap(Base& base, AbortPoint* point)
{
    AbortPoint* before = base.abort_point;
    base.abort_point = point;
    return before;
}

void abort_quietly(Base& base, int16_t code)
{
    if (!base.abort_point)
        internal_error(base, "ferry: abort %d with no abort point\n", code);
    std::longjmp(base.abort_point->where, code);
}

[[noreturn]] static void leave(Base& base, const char* message, int16_t code)
{
    con_printf(base, "%s", message);
    abort_quietly(base, code);
}

void abort_user(Base& base) { leave(base, "\r\nUser abort\a\a\r\n", code_user); }
void abort_errors(Base& base) { leave(base, "\r\nToo many errors\a\a\r\n", code_errors); }
void abort_peer_setup(Base& base) { leave(base, "\r\nTransfer terminated\a\a\r\n", code_peer_setup); }
void abort_peer_data(Base& base) { leave(base, "\r\nTransfer terminated\a\a\r\n", code_peer_data); }

void note_interrupt() { interrupt_flag = 1; }
int interrupt_pending() { return interrupt_flag; }
void clear_interrupt() { interrupt_flag = 0; }

void check_interrupt(Base& base)
{
    if (interrupt_flag) {
        // Cleared before the call, as abort_user does not return: left set, the flag would abort
        // again at the next check.
        interrupt_flag = 0;
        abort_user(base);
    }
}

#include "base/abort.h"

#include <atomic>

#include "base/console.h"
#include "base/services.h"

// Lock-free, so a signal handler may set it and another thread read it.
static std::atomic<int> interrupt_flag{0};

static AbortPoint* abort_point = nullptr;

AbortPoint* abort_point_swap(AbortPoint* point)
{
    AbortPoint* before = abort_point;
    abort_point = point;
    return before;
}

void abort_quietly(int16_t code)
{
    if (!abort_point)
        internal_error("ferry: abort %d with no abort point\n", code);
    std::longjmp(abort_point->where, code);
}

[[noreturn]] static void leave(const char* message, int16_t code)
{
    con_printf("%s", message);
    abort_quietly(code);
}

void abort_user() { leave("\r\nUser abort\a\a\r\n", code_user); }
void abort_errors() { leave("\r\nToo many errors\a\a\r\n", code_errors); }
void abort_peer_setup() { leave("\r\nTransfer terminated\a\a\r\n", code_peer_setup); }
void abort_peer_data() { leave("\r\nTransfer terminated\a\a\r\n", code_peer_data); }

void note_interrupt() { interrupt_flag = 1; }
int interrupt_pending() { return interrupt_flag; }
void clear_interrupt() { interrupt_flag = 0; }

void check_interrupt()
{
    if (interrupt_flag) {
        interrupt_flag = 0;
        abort_user();
    }
}

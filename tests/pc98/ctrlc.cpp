// Ctrl-C: "iret" has a handler on INT 23h that returns with IRET (the DOS
// call is made again), "retf" one that returns with RETF and CF set (DOS
// ends the program), "none" no handler; "key" reads it with 06h as 03h;
// "wait" meets it while 08h waits for a key.
#include "dos.h"

extern "C" {
volatile uint16_t breaks;  // named in the handlers' assembly
}

extern "C" void on_break_iret();
asm(".text\n"
    "on_break_iret:\n"
    "  incw %cs:breaks\n"
    "  .byte 0xCF\n");  // IRET
extern "C" void on_break_retf();
asm(".text\n"
    "on_break_retf:\n"
    "  incw %cs:breaks\n"
    "  stc\n"
    "  .byte 0xCB\n");  // RETF: the flags stay on the stack

int main()
{
    char mode[8];
    first_arg(mode, sizeof mode);
    if (same(mode, "key")) {
        for (;;) {
            Regs r = {0x0600, 0, 0, 0xFF, 0, 0};
            bool none;
            asm volatile("int $0x21" : "=@ccz"(none), "+a"(r.ax) : "d"(r.dx) : "memory");
            if (!none) {
                put("key ");
                put_hex(uint8_t(r.ax), 2);
                put("\r\n");
                return 0;
            }
        }
    }
    if (same(mode, "wait")) {
        set_handler(0x23, on_break_iret);
        line("waiting");
        Regs r = {0x0800, 0, 0, 0, 0, 0};
        dos(r);
        put("key ");
        put_hex(uint8_t(r.ax), 2);
        put(" after ");
        put_number(breaks);
        line(" Ctrl-C");
        return 0;
    }
    if (same(mode, "iret"))
        set_handler(0x23, on_break_iret);
    else if (same(mode, "retf"))
        set_handler(0x23, on_break_retf);
    line("waiting");
    while (!breaks) {
        Regs r = {0x0B00, 0, 0, 0, 0, 0};  // check input status: a DOS call that checks for Ctrl-C
        dos(r);
    }
    put("handler ran ");
    put_number(breaks);
    line(" time, the call made again");
    return 3;
}

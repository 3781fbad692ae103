// The 8253's counter 0 as a 10 ms clock on IRQ 0 (vector 08h, with EOI),
// its input clock as the BIOS's flag at 0000:0501h bit 7 tells, the CPU
// halted between ticks; then the keys through Direct Console I/O (06h)
// until a q.
#include "dos.h"

static volatile uint16_t ticks;

extern "C" void tick()
{
    ++ticks;
    outb(0x00, 0x20);
}
INTERRUPT_ENTRY(tick_entry, tick);

static uint16_t counter()
{
    outb(0x77, 0x00);  // latch counter 0
    const uint8_t low = inb(0x71);
    return uint16_t(low | inb(0x71) << 8);
}

static uint8_t bios_flag()
{
    uint8_t v;
    asm volatile("pushw %%es\n xorw %%ax, %%ax\n movw %%ax, %%es\n movb %%es:0x501, %%al\n popw %%es"
                 : "=a"(v));
    return v;
}

int main()
{
    const FarPtr saved = get_vector(0x08);
    set_handler(0x08, tick_entry);
    const bool slow_clock = bios_flag() & 0x80;
    line(slow_clock ? "clock 1.9968 MHz" : "clock 2.4576 MHz");
    const uint16_t period = slow_clock ? 19968 : 24576;  // 10 ms
    outb(0x77, 0x34);                                    // counter 0, LSB then MSB, mode 2
    outb(0x71, uint8_t(period));
    outb(0x71, uint8_t(period >> 8));
    while (ticks < 20)
        hlt();
    const uint16_t now = counter();
    put("ticks ");
    put_number(ticks);
    line(now >= 1 && now <= period ? ", counter within its period" : ", counter out of its period");
    outb(0x77, 0x30);  // mode 0 with no count loaded: no more ticks
    set_vector(0x08, saved);

    for (;;) {
        Regs r = {0x0600, 0, 0, 0xFF, 0, 0};
        bool none;
        asm volatile("int $0x21" : "=@ccz"(none), "+a"(r.ax) : "d"(r.dx) : "memory");
        if (none)
            continue;
        const uint8_t key = uint8_t(r.ax);
        put("key ");
        put_hex(key, 2);
        put("\r\n");
        if (key == 'q')
            break;
    }
    return 0;
}

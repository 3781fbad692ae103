// Echoes what arrives on the i8251 through a receive interrupt on vector
// 0Ch, until an EOT (04h). "noeoi" and "cli" instead show that the 8259's
// in-service bit and the CPU's IF hold the next interrupt back; "blast"
// writes twice without waiting for TxRDY; "leave" ends with its handler
// still on the vector, "mask" with the 8259's mask changed. Each first
// sends R: the handler is in place.
#include "dos.h"

static volatile uint8_t ring[256];
static volatile uint8_t head, tail;
static volatile uint16_t interrupts;
static volatile bool send_eoi;

extern "C" void receive()
{
    ++interrupts;
    if (inb(0x32) & 0x02)
        ring[head++] = inb(0x30);
    if (send_eoi)
        outb(0x00, 0x20);
}
INTERRUPT_ENTRY(receive_entry, receive);

static void send(uint8_t c)
{
    while (!(inb(0x32) & 0x01)) {
    }
    outb(0x30, c);
}

static void wait_interrupts(uint16_t n)
{
    while (interrupts < n)
        hlt();
}

// The next character waits in the data port with no interrupt taken.
static void wait_held()
{
    const uint16_t before = interrupts;
    while (!(inb(0x32) & 0x02)) {
    }
    put("held: ");
    put_number(interrupts - before);
    line(" interrupts while RxRDY is set");
}

static int echo()
{
    uint16_t busy_after_write = 0, count = 0;
    for (;;) {
        if (head == tail) {
            hlt();
            continue;
        }
        const uint8_t c = ring[tail++];
        if (c == 0x04)
            break;
        send(c);
        if (!(inb(0x32) & 0x01))
            ++busy_after_write;
        ++count;
    }
    put("echoed ");
    put_number(count);
    put(", TxRDY clear after ");
    put_number(busy_after_write);
    line(" writes");
    return 0;
}

int main()
{
    char mode[8];
    first_arg(mode, sizeof mode);
    const FarPtr saved = get_vector(0x0C);
    send_eoi = !same(mode, "noeoi");
    set_handler(0x0C, receive_entry);
    if (same(mode, "cli"))
        cli();  // before the R, so that nothing can come before it
    send('R');  // ready: what comes now finds the handler
    int status = 0;
    if (same(mode, "leave"))
        return 0;
    if (same(mode, "mask")) {  // the timer's IRQ masked, and left so
        set_vector(0x0C, saved);
        outb(0x02, uint8_t(inb(0x02) | 0x01));
        return 0;
    }
    if (same(mode, "blast")) {
        while (!(inb(0x32) & 0x01)) {
        }
        outb(0x30, 'x');
        outb(0x30, 'y');  // over the x, still on its way
        send('z');
    } else if (same(mode, "noeoi")) {
        wait_interrupts(1);
        wait_held();
        outb(0x00, 0x20);  // the EOI the handler left out
        wait_interrupts(2);
        line("after the EOI: the second interrupt");
    } else if (same(mode, "cli")) {
        wait_held();
        sti();
        wait_interrupts(1);
        line("after STI: the first interrupt");
        wait_interrupts(2);
    } else {
        status = echo();
    }
    set_vector(0x0C, saved);
    return status;
}

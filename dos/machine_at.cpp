// FERRYAT.EXE's machine: a PC/AT compatible, its 16550 at COM1 (0x3F8,
// IRQ 4 on vector 0x0C) under the i8251 driver's ring and flow control, set
// up here from FERRY_SPEED since nothing else enables its interrupt; the
// millisecond clock from the BIOS's timer ticks.
#include <cstdlib>
#include <cstring>

#include "base/console.h"
#include "dos/dos.h"
#include "serial/i8251.h"

namespace {

enum : uint16_t {
    com1 = 0x3f8,
    data_port = com1,        // receive buffer, transmit holding; divisor low with DLAB
    enable_port = com1 + 1,  // interrupt enable; divisor high with DLAB
    fifo_port = com1 + 2,
    control_port = com1 + 3,
    modem_port = com1 + 4,
    status_port = com1 + 5,
    modem_status_port = com1 + 6,
    pic_mask = 0x21,
    pic_command = 0x20,
};
enum : uint8_t { irq4 = 0x10, lsr_data = 0x01, lsr_empty = 0x20, lsr_done = 0x40 };

// The transmitter takes this many characters once it shows itself empty:
// a 16550's FIFO, or one where there is none (an 8250 or a 16450).
uint8_t tx_room = 1;
uint8_t tx_queued;  // written since it last showed itself empty

// The driver's view: the 16550's line status as the i8251's two bits. The
// transmitter is ready while its FIFO has room, so that the last characters
// of a frame go out while ferry makes the next.
uint8_t read_status()
{
    const uint8_t lsr = dos_in(status_port);
    if (lsr & lsr_empty)
        tx_queued = 0;
    return static_cast<uint8_t>(((lsr & lsr_data) ? i8251::status_rx_ready : 0) |
                                (tx_queued < tx_room ? i8251::status_tx_ready : 0));
}
uint8_t read_data() { return dos_in(data_port); }
void write_data(uint8_t c)
{
    dos_out(data_port, c);
    ++tx_queued;
}
// One EOI once the FIFO is empty (serial_interrupt), not one a character.
void end_of_interrupt() {}
void mask() { dos_cli(); }
void unmask() { dos_sti(); }

uint8_t mask_found;
int64_t ms();
void take_causes();

i8251::Vector get_vector(uint8_t number)
{
    return reinterpret_cast<i8251::Vector>(static_cast<uintptr_t>(dos_get_vector(number)));
}

// The driver's handler goes on the vector as the entry that calls it, and
// the port's interrupt is on while it is there; anything else is the far
// address get_vector gave, put back.
void set_vector(uint8_t number, i8251::Vector handler)
{
    if (handler == i8251::serial_isr) {
        dos_set_entry(number, dos_serial_entry);
        mask_found = dos_in(pic_mask);
        dos_cli();
        dos_out(enable_port, 0x01);
        dos_out(pic_mask, static_cast<uint8_t>(mask_found & ~irq4));
        // What came between the set-up and now has raised the line already.
        take_causes();
        dos_sti();
    } else {
        // The last characters (the final ACK) leave before the program
        // ends, or whatever ends with it would cut them off.
        // An emulator's port may hand them on a little later still.
        for (int64_t until = ms() + 1000; !(dos_in(status_port) & lsr_done) && ms() < until;) {
        }
        for (int64_t until = ms() + 250; ms() < until;) {
        }
        dos_out(enable_port, 0);
        dos_out(pic_mask, static_cast<uint8_t>(dos_in(pic_mask) | (mask_found & irq4)));
        dos_set_vector(number, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(handler)));
    }
}

uint16_t console_input() { return dos_key(); }

// Every wait of the driver looks at the port itself too: an interrupt whose
// edge the 8259 missed (the line already high when the port was set up, as
// DOSBox shows when a peer's offer comes before ferry starts) leaves data
// waiting that nothing else would take, and taking its causes lets the line
// drop so that the next character interrupts again.
void idle(int32_t, int64_t, int)
{
    dos_cli();
    if (dos_in(status_port) & lsr_data)
        take_causes();
    dos_sti();
    dos_idle();
}

const i8251::Platform platform = {
    read_status, read_data, write_data, end_of_interrupt, mask, unmask, get_vector, set_vector, console_input,
    idle, nullptr, nullptr, nullptr,
};

// Every cause the 16550 shows is taken until it shows none, so that its
// interrupt line drops: the 8259 takes the next one by its rising edge, and
// a line left high would never interrupt again.
void take_causes()
{
    for (int rounds = 0; rounds < 64; ++rounds) {
        const uint8_t iir = dos_in(fifo_port);
        if (iir & 0x01)
            return;
        switch (iir & 0x0e) {
        case 0x04:  // data waiting
        case 0x0c:  // data waiting below the FIFO's trigger a while
            while (dos_in(status_port) & lsr_data)
                i8251::serial_isr();
            break;
        case 0x06:  // an overrun or another line error: reading the status clears it
            dos_in(status_port);
            break;
        case 0x00:  // the modem lines changed
            dos_in(modem_status_port);
            break;
        default:  // the transmitter is empty: reading the IIR cleared it
            break;
        }
    }
}

void serial_interrupt()
{
    take_causes();
    // The FIFO may have filled again meanwhile: take that too, then one EOI.
    while (dos_in(status_port) & lsr_data)
        i8251::serial_isr();
    dos_out(pic_command, 0x20);
}

int open_line(Base& base, const char* speed)
{
    long baud = 9600;
    if (speed && *speed) {
        char* end;
        baud = std::strtol(speed, &end, 10);
        if (*end || baud < 50 || baud > 115200 || 115200 % baud != 0) {
            con_error(base, "ferry: FERRY_SPEED=%s: not a speed COM1 can take (115200 divided by a whole number)\n",
                      speed);
            return 253;
        }
    }
    const uint16_t divisor = static_cast<uint16_t>(115200 / baud);
    i8251::reset_driver();
    i8251::use_platform(&platform, &base);
    dos_out(enable_port, 0);
    dos_out(control_port, 0x83);
    dos_out(data_port, static_cast<uint8_t>(divisor));
    dos_out(enable_port, static_cast<uint8_t>(divisor >> 8));
    dos_out(control_port, 0x03);
    dos_out(fifo_port, 0xc7);
    // A 16550A says its FIFOs are on in the top bits of the IIR.
    tx_room = (dos_in(fifo_port) & 0xc0) == 0xc0 ? 16 : 1;
    tx_queued = 0;
    dos_out(modem_port, 0x0b);
    // Whatever waited from before the run goes, and every cause the port
    // held with it (an overrun of what came before ferry started).
    while (dos_in(status_port) & lsr_data)
        dos_in(data_port);
    dos_in(modem_status_port);
    dos_in(fifo_port);
    return 0;
}

void timer_interrupt() {}

void clock_start() {}
void clock_stop() {}

// The BIOS counts 1573040 ticks a day at 0040:006C and starts again at
// midnight; the clock goes on across it.
int64_t ms()
{
    static uint32_t last;
    static int64_t days;
    dos_cli();
    const uint32_t ticks = static_cast<uint32_t>(dos_peek16(0x40, 0x6e)) << 16 | dos_peek16(0x40, 0x6c);
    dos_sti();
    if (ticks < last)
        ++days;
    last = ticks;
    return days * 86400000 + static_cast<int64_t>(ticks) * 5400000 / 98315;
}

}  // namespace

const DosMachine dos_machine = {
    "COM1", 1, clock_start, clock_stop, ms, open_line, serial_interrupt, timer_interrupt,
};

// FERRY.EXE's machine: the PC-9801, its built-in i8251 at ports 0x30 and
// 0x32 under the i8251 driver (IRQ 4 on vector 0x0C, EOI to the 8259 at
// port 0x00), the port's speed, framing and interrupt enables left to the
// user's speed command; the millisecond clock from the 8253's counter 0,
// which the BIOS leaves unused, at 100 interrupts a second.
#include "dos/dos.h"
#include "serial/i8251.h"

namespace {

enum : uint16_t {
    usart_data = 0x30,
    usart_status = 0x32,
    pic_command = 0x00,
    pic_mask = 0x02,
    timer_control = 0x77,
    timer_counter0 = 0x71,
};
enum : uint8_t { timer_vector = 0x08, irq0 = 0x01 };

uint8_t read_status() { return dos_in(usart_status); }
uint8_t read_data() { return dos_in(usart_data); }
void write_data(uint8_t c) { dos_out(usart_data, c); }
void end_of_interrupt() { dos_out(pic_command, 0x20); }
void mask() { dos_cli(); }
void unmask() { dos_sti(); }

i8251::Vector get_vector(uint8_t number)
{
    return reinterpret_cast<i8251::Vector>(static_cast<uintptr_t>(dos_get_vector(number)));
}

void set_vector(uint8_t number, i8251::Vector handler)
{
    if (handler == i8251::serial_isr)
        dos_set_entry(number, dos_serial_entry);
    else
        dos_set_vector(number, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(handler)));
}

uint16_t console_input() { return dos_key(); }

void idle(int32_t, int64_t, int) { dos_idle(); }

const i8251::Platform platform = {
    read_status, read_data, write_data, end_of_interrupt, mask, unmask, get_vector, set_vector, console_input,
    idle, nullptr, nullptr, nullptr,
};

void serial_interrupt() { i8251::serial_isr(); }

int open_line(Base& base, const char*)
{
    i8251::reset_driver();
    i8251::use_platform(&platform, &base);
    return 0;
}

volatile uint32_t periods;  // 10 ms periods since the clock started
uint32_t timer_found;
uint8_t mask_found;

void timer_interrupt()
{
    periods = periods + 1;
    dos_out(pic_command, 0x20);
}

void clock_start()
{
    // 0000:0501h bit 7: the timer runs at 1.9968 MHz (set) or 2.4576 MHz.
    const uint16_t count = (dos_peek8(0, 0x501) & 0x80) ? 19968 : 24576;
    dos_cli();
    timer_found = dos_get_vector(timer_vector);
    dos_set_entry(timer_vector, dos_timer_entry);
    dos_out(timer_control, 0x34);
    dos_out(timer_counter0, static_cast<uint8_t>(count));
    dos_out(timer_counter0, static_cast<uint8_t>(count >> 8));
    mask_found = dos_in(pic_mask);
    dos_out(pic_mask, static_cast<uint8_t>(mask_found & ~irq0));
    dos_sti();
}

void clock_stop()
{
    dos_cli();
    dos_out(pic_mask, static_cast<uint8_t>((dos_in(pic_mask) & ~irq0) | (mask_found & irq0)));
    dos_set_vector(timer_vector, timer_found);
    dos_sti();
}

int64_t ms()
{
    dos_cli();
    const uint32_t n = periods;
    dos_sti();
    return static_cast<int64_t>(n) * 10;
}

}  // namespace

const DosMachine dos_machine = {
    "the RS-232C port", 0, clock_start, clock_stop, ms, open_line, serial_interrupt, timer_interrupt,
};

// The CPU (unicorn, x86 in real mode) and the devices on its I/O ports: the
// i8251 at 0x30/0x32, the master 8259A at 0x00/0x02, the 8253's counter 0 at
// 0x71/0x77 (and counter 2, the RS-232C baud clock, at 0x75), the 8255's
// port C at 0x35/0x37. A port the harness does not know ends the run: a
// program that reaches for hardware the harness does not model must say so
// rather than read a made-up value.
#include <poll.h>
#include <time.h>
#include <unicorn/unicorn.h>

#include <cmath>
#include <cstdio>
#include <cstring>

#include "tools/pc98/machine.h"

namespace pc98 {

// How often a running program's slice ends for a look at the line and the
// keys: a fifth of a character's time at 9600 baud.
static const double look_interval = 0.0002;

double now(const Machine& m)
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9 - m.start;
}

void request_stop(Machine& m)
{
    m.stop_requested = true;
    uc_emu_stop(m.uc);
}

void fail(Machine& m, const std::string& why)
{
    if (m.stop)
        return;
    m.failure = why;
    m.status = harness_failed;
    m.stop = true;
    request_stop(m);
}

uint32_t linear(uint16_t seg, uint16_t off) { return (uint32_t(seg) << 4) + off; }

uint16_t reg16(Machine& m, int reg)
{
    uint16_t v = 0;
    uc_reg_read(m.uc, reg, &v);
    return v;
}

void set_reg16(Machine& m, int reg, uint16_t v) { uc_reg_write(m.uc, reg, &v); }

uint16_t get_flags(Machine& m)
{
    uint32_t v = 0;
    uc_reg_read(m.uc, UC_X86_REG_EFLAGS, &v);
    return uint16_t(v);
}

void set_flags(Machine& m, uint16_t flags)
{
    uint32_t v = flags | 0x0002;
    uc_reg_write(m.uc, UC_X86_REG_EFLAGS, &v);
}

void read_mem(Machine& m, uint32_t at, void* dst, size_t n)
{
    if (at + n > memory_top || uc_mem_read(m.uc, at, dst, n) != UC_ERR_OK)
        std::memset(dst, 0, n);
}

void write_mem(Machine& m, uint32_t at, const void* src, size_t n)
{
    if (at + n <= memory_top)
        uc_mem_write(m.uc, at, src, n);
}

uint16_t read_word(Machine& m, uint32_t at)
{
    uint8_t b[2];
    read_mem(m, at, b, 2);
    return uint16_t(b[0] | b[1] << 8);
}

void write_word(Machine& m, uint32_t at, uint16_t v)
{
    const uint8_t b[2] = {uint8_t(v), uint8_t(v >> 8)};
    write_mem(m, at, b, 2);
}

std::string read_asciiz(Machine& m, uint16_t seg, uint16_t off, size_t max)
{
    std::string s;
    for (size_t i = 0; i < max; ++i) {
        uint8_t c;
        read_mem(m, linear(seg, uint16_t(off + i)), &c, 1);
        if (!c)
            break;
        s.push_back(char(c));
    }
    return s;
}

void push_word(Machine& m, uint16_t v)
{
    const uint16_t sp = uint16_t(reg16(m, UC_X86_REG_SP) - 2);
    set_reg16(m, UC_X86_REG_SP, sp);
    write_word(m, linear(reg16(m, UC_X86_REG_SS), sp), v);
}

// A real-mode interrupt into the program: FLAGS, CS, IP on its stack, IF
// and TF clear, CS:IP from the vector table.
static void enter_vector(Machine& m, uint8_t vector, uint16_t cs, uint16_t ip)
{
    const uint16_t flags = get_flags(m);
    push_word(m, flags);
    push_word(m, cs);
    push_word(m, ip);
    set_flags(m, uint16_t(flags & ~0x0300));
    m.redirect = true;
    m.redirect_ip = read_word(m, vector * 4u);
    m.redirect_cs = read_word(m, vector * 4u + 2);
}

static bool vector_is_stub(Machine& m, uint8_t vector)
{
    return read_word(m, vector * 4u + 2) == rom_segment && read_word(m, vector * 4u) == vector;
}

// --- the i8251 and its line --------------------------------------------

static double char_time(const Machine& m) { return m.baud > 0 ? 10.0 / m.baud : 0; }

// Characters move between the line and the ports as their time comes.
static void serial_service(Machine& m, double t)
{
    if (m.tx_busy && t >= m.tx_done_at) {
        m.tx_busy = false;
        m.tx_out.push_back(m.tx_data);
        trace_add(m, '>', m.tx_data);
    }
    if (!m.rx_full && !m.rx_queue.empty() && t >= m.rx_next_at) {
        m.rx_data = m.rx_queue.front();
        m.rx_queue.pop_front();
        m.rx_full = true;
        // On the line's own beat while characters follow each other, so a
        // late look (a halted program's wake) does not slow the line.
        m.rx_next_at = (t - m.rx_next_at < char_time(m) ? m.rx_next_at : t) + char_time(m);
        trace_add(m, '<', m.rx_data);
        if (m.port_c & 0x01)
            m.irr |= 0x10;
    }
}

static uint8_t serial_status(const Machine& m)
{
    // TxRDY, RxRDY, TxEMPTY, DSR
    return uint8_t((m.tx_busy ? 0 : 0x05) | (m.rx_full ? 0x02 : 0) | 0x80);
}

static void serial_write(Machine& m, uint8_t c)
{
    if (m.tx_busy) {
        // The holding register is overwritten: the earlier character is lost.
        ++m.tx_lost;
        trace_add(m, '!', m.tx_data);
    }
    m.tx_data = c;
    m.tx_busy = true;
    m.tx_done_at = now(m) + char_time(m);
    if (char_time(m) == 0)
        serial_service(m, now(m));
}

// --- the 8259A ---------------------------------------------------------

// The lowest requested, unmasked IRQ above everything in service, or -1.
static int pic_ready(const Machine& m)
{
    const uint8_t open = uint8_t(m.irr & ~m.imr);
    for (int i = 0; i < 8; ++i) {
        if (m.isr & (1 << i))
            return -1;
        if (open & (1 << i))
            return i;
    }
    return -1;
}

static void pic_command(Machine& m, uint8_t v)
{
    if (v & 0x10) {  // ICW1
        m.pic_icw = 2;
        m.pic_need3 = !(v & 0x02);
        m.pic_need4 = v & 0x01;
        m.isr = 0;
        m.imr = 0;
        return;
    }
    if ((v & 0x18) == 0x08) {  // OCW3
        if (v & 0x02)
            m.pic_read_isr = v & 0x01;
        return;
    }
    const uint8_t kind = v & 0xE0;  // OCW2
    if (kind == 0x20) {              // non-specific EOI: the highest in service
        for (int i = 0; i < 8; ++i)
            if (m.isr & (1 << i)) {
                m.isr = uint8_t(m.isr & ~(1 << i));
                break;
            }
    } else if (kind == 0x60) {       // specific EOI
        m.isr = uint8_t(m.isr & ~(1 << (v & 7)));
    }
    m.want_stop = true;
}

// After an ICW1 the data port takes ICW2 (the vector base), then ICW3 on a
// cascaded 8259 and ICW4 when ICW1 asked for it; only the base matters here.
static void pic_data(Machine& m, uint8_t v)
{
    switch (m.pic_icw) {
    case 2:
        m.pic_base = uint8_t(v & 0xF8);
        m.pic_icw = m.pic_need3 ? 3 : m.pic_need4 ? 4 : 0;
        return;
    case 3: m.pic_icw = m.pic_need4 ? 4 : 0; return;
    case 4: m.pic_icw = 0; return;
    default: break;
    }
    m.imr = v;
    m.want_stop = true;
}

// --- the 8253 ----------------------------------------------------------

static uint32_t timer_period(const Machine& m) { return m.timer_count ? m.timer_count : 65536; }

static uint16_t timer_value(const Machine& m, double t)
{
    if (!m.timer_count && m.timer_loaded == 0)
        return 0;
    const double ticks = (t - m.timer_loaded) * m.timer_hz;
    const uint32_t period = timer_period(m);
    if (m.timer_mode == 0 && ticks >= period)
        return uint16_t(65536 - std::fmod(ticks - period, 65536.0));
    return uint16_t(period - std::fmod(ticks, double(period)));
}

static void timer_service(Machine& m, double t)
{
    if (m.timer_next <= 0 || t < m.timer_next)
        return;
    m.irr |= 0x01;
    if (m.timer_mode == 2 || m.timer_mode == 3) {
        const double period = timer_period(m) / m.timer_hz;
        // Ticks the program was too slow for fall together, as the 8259 would.
        while (m.timer_next <= t)
            m.timer_next += period;
    } else {
        m.timer_next = 0;
    }
}

static void timer_control(Machine& m, uint8_t v)
{
    const int counter = v >> 6;
    const int rw = (v >> 4) & 3;
    if (counter == 2) {
        m.baud_phase = 0;
        return;
    }
    if (counter != 0)
        return;
    if (rw == 0) {
        m.timer_latched = true;
        m.timer_latch = timer_value(m, now(m));
        m.timer_read_phase = 0;
        return;
    }
    m.timer_mode = (v >> 1) & 7;
    if (m.timer_mode > 5)
        m.timer_mode -= 4;
    m.timer_write_phase = 0;
    m.timer_next = 0;
}

static void timer_load(Machine& m, uint8_t v)
{
    if (m.timer_write_phase == 0) {
        m.timer_new = v;
        m.timer_write_phase = 1;
        return;
    }
    m.timer_new = uint16_t(m.timer_new | v << 8);
    m.timer_write_phase = 0;
    m.timer_count = m.timer_new;
    m.timer_loaded = now(m);
    m.timer_programmed = true;
    m.timer_next = m.timer_loaded + timer_period(m) / m.timer_hz;
    m.want_stop = true;
}

static uint8_t timer_read(Machine& m)
{
    const uint16_t v = m.timer_latched ? m.timer_latch : timer_value(m, now(m));
    if (m.timer_read_phase == 0) {
        m.timer_read_phase = 1;
        return uint8_t(v);
    }
    m.timer_read_phase = 0;
    m.timer_latched = false;
    return uint8_t(v >> 8);
}

// Counter 2 clocks the i8251 at 16 times its baud rate.
static void baud_load(Machine& m, uint8_t v)
{
    if (m.baud_phase == 0) {
        m.baud_count = v;
        m.baud_phase = 1;
        return;
    }
    m.baud_count = uint16_t(m.baud_count | v << 8);
    m.baud_phase = 0;
    if (m.baud_count)
        m.baud = m.timer_hz / 16 / m.baud_count;
}

// --- the port hooks ----------------------------------------------------

static uint32_t port_in(uc_engine*, uint32_t port, int size, void* user)
{
    Machine& m = *static_cast<Machine*>(user);
    uint32_t v = 0;
    switch (port) {
    case 0x00: v = m.pic_read_isr ? m.isr : m.irr; break;
    case 0x02: v = m.imr; break;
    case 0x0A: v = m.slave_imr; break;
    case 0x30:
        v = m.rx_data;
        if (m.rx_full) {
            m.rx_full = false;
            m.want_stop = true;
        }
        break;
    case 0x32: serial_service(m, now(m)); v = serial_status(m); break;
    case 0x33: v = 0; break;  // CI, CS, CD (active low): all there
    case 0x35: v = m.port_c; break;
    case 0x71: v = timer_read(m); break;
    default: {
        char b[80];
        snprintf(b, sizeof b, "IN from port 0x%02X: not a port the harness provides", port);
        fail(m, b);
    }
    }
    if (size == 2)
        v |= 0xFF00;
    return v;
}

static void port_out(uc_engine*, uint32_t port, int, uint32_t value, void* user)
{
    Machine& m = *static_cast<Machine*>(user);
    const uint8_t v = uint8_t(value);
    switch (port) {
    case 0x00: pic_command(m, v); break;
    case 0x02: pic_data(m, v); break;
    case 0x08: break;  // the slave 8259: nothing on it is modelled
    case 0x0A: m.slave_imr = v; break;
    case 0x30: serial_write(m, v); break;
    case 0x32: break;  // the i8251's mode and commands: the speed command's business
    case 0x35: m.port_c = v; m.want_stop = true; break;
    case 0x37:
        if (!(v & 0x80)) {  // bit set/reset of port C
            const int bit = (v >> 1) & 7;
            m.port_c = uint8_t((v & 1) ? m.port_c | 1 << bit : m.port_c & ~(1 << bit));
        }
        break;
    case 0x5F: break;  // the I/O wait port
    case 0x71: timer_load(m, v); break;
    case 0x73: break;  // counter 1: the beeper's tone
    case 0x75: baud_load(m, v); break;
    case 0x77: timer_control(m, v); break;
    default: {
        char b[80];
        snprintf(b, sizeof b, "OUT 0x%02X to port 0x%02X: not a port the harness provides", v, port);
        fail(m, b);
    }
    }
}

// --- interrupts --------------------------------------------------------

static void cpu_exception(Machine& m, uint32_t n)
{
    static const char* const names[] = {"divide error", "single step", "NMI", "breakpoint",
                                         "overflow", "bound range", "invalid opcode", "no coprocessor"};
    char b[120];
    const uint16_t cs = reg16(m, UC_X86_REG_CS), ip = reg16(m, UC_X86_REG_IP);
    snprintf(b, sizeof b, "CPU exception %u (%s) near %04X:%04X", n, names[n], cs, ip);
    fail(m, b);
}

static void on_interrupt(uc_engine*, uint32_t n, void* user)
{
    Machine& m = *static_cast<Machine*>(user);
    const uint16_t cs = reg16(m, UC_X86_REG_CS), ip = reg16(m, UC_X86_REG_IP);
    uint8_t before[2];
    read_mem(m, linear(cs, uint16_t(ip - 2)), before, 2);
    const bool int_instruction = before[0] == 0xCD && before[1] == n;
    if (n < 8 && !(int_instruction || (n == 3 && before[1] == 0xCC))) {
        cpu_exception(m, n);
        return;
    }
    if (!vector_is_stub(m, uint8_t(n))) {
        enter_vector(m, uint8_t(n), cs, ip);
        request_stop(m);
        return;
    }
    switch (n) {
    case 0x20: dos_exit(m, 0); break;
    case 0x21: dos_int21(m); break;
    case 0x23: dos_exit(m, ended_by_ctrl_c); break;
    case 0x29: {
        const uint8_t c = uint8_t(reg16(m, UC_X86_REG_AX));
        console_out(m, &c, 1);
        break;
    }
    case 0xF0: dos_break_return(m); break;
    default: {
        char b[120];
        snprintf(b, sizeof b, "INT %02Xh (AH=%02Xh) at %04X:%04X: not provided by the harness", n,
                 reg16(m, UC_X86_REG_AX) >> 8, cs, uint16_t(ip - 2));
        fail(m, b);
    }
    }
    if (m.redirect || m.stop)
        request_stop(m);
}

// A hardware interrupt between slices, when the 8259 and IF let it through.
// On a vector still at the harness's stub the default handler takes it: the
// character is dropped, the interrupt ends.
static void deliver_irq(Machine& m)
{
    const int irq = pic_ready(m);
    if (irq < 0 || !(get_flags(m) & 0x0200))
        return;
    m.irr = uint8_t(m.irr & ~(1 << irq));
    const uint8_t vector = uint8_t(m.pic_base + irq);
    if (vector_is_stub(m, vector)) {
        if (irq == 4 && m.rx_full) {
            m.rx_full = false;
            // The character came in and no handler took it.
            for (auto e = m.trace_events.rbegin(); e != m.trace_events.rend(); ++e)
                if (e->dir == '<') {
                    e->dir = '-';
                    break;
                }
        }
        return;
    }
    m.isr = uint8_t(m.isr | 1 << irq);
    enter_vector(m, vector, reg16(m, UC_X86_REG_CS), reg16(m, UC_X86_REG_IP));
}

// Devices catch up with the clock; Ctrl-C falls due.
static void service(Machine& m)
{
    const double t = now(m);
    serial_service(m, t);
    timer_service(m, t);
    if (m.ctrl_c_at >= 0 && t >= m.ctrl_c_at) {
        m.ctrl_c_at = -1;
        m.ctrl_c_pending = true;
    }
}

void devices_catch_up(Machine& m) { service(m); }

// Every few blocks (a block is a handful of instructions) the devices catch
// up with the clock while the program runs. The slice ends when something
// waits to be delivered (a port write that may let an interrupt through, an
// interrupt the CPU now takes) or for the next look at the line and keys.
static void on_block(uc_engine*, uint64_t, uint32_t, void* user)
{
    Machine& m = *static_cast<Machine*>(user);
    if ((++m.blocks & 7) == 0)
        service(m);
    if (m.want_stop || (pic_ready(m) >= 0 && (get_flags(m) & 0x0200)) ||
        ((m.blocks & 7) == 0 && now(m) >= m.slice_until)) {
        m.want_stop = false;
        request_stop(m);
    }
}

bool cpu_open(Machine& m)
{
    uc_engine* uc = nullptr;
    if (uc_open(UC_ARCH_X86, UC_MODE_16, &uc) != UC_ERR_OK) {
        fprintf(stderr, "pc98run: uc_open: cannot open an x86 CPU in 16-bit mode\n");
        return false;
    }
    m.uc = uc;
    uc_err e = uc_mem_map(uc, 0, memory_top, UC_PROT_ALL);
    if (e != UC_ERR_OK) {
        fprintf(stderr, "pc98run: uc_mem_map: %s\n", uc_strerror(e));
        return false;
    }
    // Each vector points at an IRET of its own in the stub segment, which
    // tells the harness that nobody has taken the vector.
    std::vector<uint8_t> stubs(0x200, 0xCF);
    stubs[break_return_offset] = 0xCD;
    stubs[break_return_offset + 1] = 0xF0;
    write_mem(m, linear(rom_segment, 0), stubs.data(), stubs.size());
    for (uint32_t v = 0; v < 256; ++v) {
        write_word(m, v * 4, uint16_t(v));
        write_word(m, v * 4 + 2, rom_segment);
    }
    // The BIOS's flags at 0000:0501: 640 KB, and bit 7 the 8253's clock
    // (set: 1.9968 MHz, clear: 2.4576 MHz).
    const uint8_t bios_flag = uint8_t(0x04 | (m.timer_hz < 2.2e6 ? 0x80 : 0));
    write_mem(m, 0x501, &bios_flag, 1);
    uc_hook h;
    uc_hook_add(uc, &h, UC_HOOK_INTR, reinterpret_cast<void*>(on_interrupt), &m, 1, 0);
    uc_hook_add(uc, &h, UC_HOOK_INSN, reinterpret_cast<void*>(port_in), &m, 1, 0, UC_X86_INS_IN);
    uc_hook_add(uc, &h, UC_HOOK_INSN, reinterpret_cast<void*>(port_out), &m, 1, 0, UC_X86_INS_OUT);
    uc_hook_add(uc, &h, UC_HOOK_BLOCK, reinterpret_cast<void*>(on_block), &m, 1, 0);
    return true;
}

// The next moment a device has something to do, or by.
static double next_event(const Machine& m, double by)
{
    double next = by;
    if (m.tx_busy)
        next = std::min(next, m.tx_done_at);
    if (!m.rx_full && !m.rx_queue.empty())
        next = std::min(next, m.rx_next_at);
    if (m.timer_next > 0)
        next = std::min(next, m.timer_next);
    if (m.ctrl_c_at >= 0)
        next = std::min(next, m.ctrl_c_at);
    return next;
}

// How long a halted CPU sleeps: until the next event, at most 50 ms.
// To the microsecond: at 38400 baud a character is due every 260 us, and a
// halted program waits for each.
static int sleep_us(const Machine& m)
{
    const double t = now(m);
    const double us = (next_event(m, t + 0.05) - t) * 1e6;
    return us <= 0 ? 0 : int(std::ceil(us));
}

// CS:IP as an interrupt or a handler's return set it.
static bool take_redirect(Machine& m)
{
    if (!m.redirect)
        return false;
    m.redirect = false;
    set_reg16(m, UC_X86_REG_CS, m.redirect_cs);
    set_reg16(m, UC_X86_REG_IP, m.redirect_ip);
    return true;
}

// The program runs until the harness ends the slice (true) or a HLT (false).
static bool run_slice(Machine& m)
{
    m.stop_requested = false;
    m.slice_until = now(m) + look_interval;
    const uc_err e = uc_emu_start(m.uc, linear(reg16(m, UC_X86_REG_CS), reg16(m, UC_X86_REG_IP)), 0x200000, 0, 0);
    if (e != UC_ERR_OK) {
        char b[120];
        snprintf(b, sizeof b, "uc_emu_start: the CPU stopped near %04X:%04X: %s", reg16(m, UC_X86_REG_CS),
                 reg16(m, UC_X86_REG_IP), uc_strerror(e));
        fail(m, b);
    }
    // Only a HLT ends a slice nobody asked to end; IP is past it.
    return m.stop_requested;
}

int cpu_run(Machine& m)
{
    bool halted = false;
    while (!m.stop) {
        if (m.stop_signal && *m.stop_signal) {
            fail(m, "signal " + std::to_string(int(*m.stop_signal)) + " from outside");
            break;
        }
        line_poll(m, halted ? sleep_us(m) : 0);
        keys_poll(m);
        service(m);
        line_flush(m);
        take_redirect(m);  // before an interrupt pushes CS:IP
        deliver_irq(m);
        if (take_redirect(m))
            halted = false;
        if (halted && !(get_flags(m) & 0x0200)) {
            fail(m, "HLT with interrupts disabled: the machine would stop here for good");
            break;
        }
        if (!halted)
            halted = !run_slice(m);
    }
    // A character on its way when the program ended still reaches the line.
    if (m.tx_busy && m.failure.empty()) {
        m.tx_busy = false;
        m.tx_out.push_back(m.tx_data);
        trace_add(m, '>', m.tx_data);
    }
    line_flush(m);
    return m.status;
}

}  // namespace pc98

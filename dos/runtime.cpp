// The MS-DOS runtime: DOS calls, the program's start from the PSP, and the
// platform's services for the core (console, clocks, log file, environment,
// a programming fault). The list of what it asks of DOS and the machine is
// in dos.h.
#include "dos/dos.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "app/run.h"
#include "base/abort.h"
#include "base/base.h"
#include "base/console.h"
#include "base/services.h"
#include "packet/channel.h"
#include "packet/link.h"
#include "serial/i8251.h"
#include "transfer/session.h"

int dos_int21(DosRegs& r)
{
    uint8_t carry;
    asm volatile("int $0x21\n\tsetc %6"
                 : "+a"(r.ax), "+b"(r.bx), "+c"(r.cx), "+d"(r.dx), "+S"(r.si), "+D"(r.di), "=m"(carry)
                 :
                 : "cc", "memory");
    return carry ? -1 : 0;
}

uint8_t dos_peek8(uint16_t segment, uint16_t offset)
{
    uint8_t v;
    asm volatile("pushw %%fs\n\tmovw %1, %%fs\n\tmovb %%fs:(%%bx), %0\n\tpopw %%fs"
                 : "=q"(v)
                 : "r"(segment), "b"(offset)
                 : "memory");
    return v;
}

uint16_t dos_peek16(uint16_t segment, uint16_t offset)
{
    uint16_t v;
    asm volatile("pushw %%fs\n\tmovw %1, %%fs\n\tmovw %%fs:(%%bx), %0\n\tpopw %%fs"
                 : "=r"(v)
                 : "r"(segment), "b"(offset)
                 : "memory");
    return v;
}

uint8_t dos_in(uint16_t port)
{
    uint8_t v;
    asm volatile("inb %1, %0" : "=a"(v) : "Nd"(port));
    return v;
}

void dos_out(uint16_t port, uint8_t value) { asm volatile("outb %0, %1" : : "a"(value), "Nd"(port)); }

uint32_t dos_get_vector(uint8_t number)
{
    uint16_t segment, offset;
    asm volatile("pushw %%es\n\tint $0x21\n\tmovw %%es, %0\n\tpopw %%es"
                 : "=c"(segment), "=b"(offset)
                 : "a"(static_cast<uint16_t>(0x3500 | number))
                 : "cc", "memory");
    return static_cast<uint32_t>(segment) << 16 | offset;
}

void dos_set_vector(uint8_t number, uint32_t far_address)
{
    const uint16_t segment = static_cast<uint16_t>(far_address >> 16);
    asm volatile("pushw %%ds\n\tmovw %2, %%ds\n\tint $0x21\n\tpopw %%ds"
                 :
                 : "a"(static_cast<uint16_t>(0x2500 | number)), "d"(static_cast<uint16_t>(far_address)), "r"(segment)
                 : "cc", "memory");
}

void dos_set_entry(uint8_t number, void (*entry)())
{
    uint16_t code;
    asm volatile("movw %%cs, %0" : "=r"(code));
    dos_set_vector(number, static_cast<uint32_t>(code) << 16 | static_cast<uint16_t>(reinterpret_cast<uintptr_t>(entry)));
}

void dos_exit(int status)
{
    DosRegs r = {static_cast<uint16_t>(0x4c00 | (status & 0xff)), 0, 0, 0, 0, 0};
    dos_int21(r);
    for (;;) {
    }
}

int dos_version()
{
    DosRegs r = {0x3000, 0, 0, 0, 0, 0};
    dos_int21(r);
    return (r.ax & 0xff) * 100 + (r.ax >> 8);
}

// ---- The calendar clock: DOS's local date and time, in UTC by TZ.
static const char* env_lookup(void*, const char* name);

int32_t dos_zone()
{
    int32_t west = 0;
    dos_zone_west(env_lookup(nullptr, "TZ"), &west);
    return west;
}

int64_t dos_now()
{
    DosRegs d = {0x2a00, 0, 0, 0, 0, 0};
    dos_int21(d);
    DosRegs t = {0x2c00, 0, 0, 0, 0, 0};
    dos_int21(t);
    const int64_t days = dos_days_from_civil(d.cx, d.dx >> 8, d.dx & 0xff);
    return days * 86400 + (t.cx >> 8) * 3600 + (t.cx & 0xff) * 60 + (t.dx >> 8) + dos_zone();
}

// ---- The console: handle 1 the screen, handle 2 errors, handle 0 answers.
static void write_handle(uint16_t handle, const char* text, size_t n)
{
    while (n > 0) {
        const uint16_t part = static_cast<uint16_t>(n > 4096 ? 4096 : n);
        DosRegs r = {0x4000, handle, part, static_cast<uint16_t>(reinterpret_cast<uintptr_t>(text)), 0, 0};
        if (dos_int21(r) < 0 || r.ax == 0)
            return;
        text += r.ax;
        n -= r.ax;
    }
}

// Where the cursor is on its line, for the erase a PC/AT console lacks.
static int screen_column;

static void screen_write(void*, const char* text, size_t n)
{
    if (!dos_machine.erase_by_hand) {
        write_handle(1, text, n);
        return;
    }
    static const char erase[] = "\x1b[K";
    size_t start = 0;
    for (size_t i = 0; i < n; ++i) {
        const char c = text[i];
        if (c == '\x1b' && n - i >= 3 && std::memcmp(text + i, erase, 3) == 0) {
            write_handle(1, text + start, i - start);
            // Blanks to the end of the line, and back over them.
            char blanks[80], backs[80];
            const int count = screen_column < 79 ? 79 - screen_column : 0;
            std::memset(blanks, ' ', sizeof blanks);
            std::memset(backs, '\b', sizeof backs);
            write_handle(1, blanks, static_cast<size_t>(count));
            write_handle(1, backs, static_cast<size_t>(count));
            i += 2;
            start = i + 1;
            continue;
        }
        if (c == '\r' || c == '\n')
            screen_column = 0;
        else if (c == '\b')
            screen_column = screen_column > 0 ? screen_column - 1 : 0;
        else if (static_cast<unsigned char>(c) >= ' ')
            ++screen_column;
    }
    write_handle(1, text + start, n - start);
}

static void error_write(void*, const char* text, size_t n) { write_handle(2, text, n); }

static Base* run_base;  // for the answer's wait to look at Ctrl-C

static int answer_read(void*, char* buf, int size)
{
    int n = 0, too_long = 0;
    for (;;) {
        char c;
        DosRegs r = {0x3f00, 0, 1, static_cast<uint16_t>(reinterpret_cast<uintptr_t>(&c)), 0, 0};
        const int failed = dos_int21(r) < 0 || r.ax == 0;
        if (run_base)
            check_interrupt(*run_base);
        if (failed) {
            if (n == 0 && !too_long)
                return answer_eof;
            break;
        }
        if (c == '\n')
            break;
        if (c == '\r')
            continue;
        if (n + 1 < size)
            buf[n++] = c;
        else
            too_long = 1;
    }
    buf[n] = 0;
    return too_long ? answer_too_long : n;
}

static const ConsoleService console_service = {nullptr, screen_write, error_write, answer_read};

// The calendar's seconds, read from DOS once and counted on by the
// millisecond clock: the line's waits ask for them at every turn, and each
// reading of the date and the time is two DOS calls (on a PC-9801, the
// calendar chip through the BIOS).
struct CalendarClock {
    int64_t seconds_at_start;
    int64_t ms_at_start;
};

static int32_t clock_seconds_now(void* ctx)
{
    CalendarClock& c = *static_cast<CalendarClock*>(ctx);
    if (c.ms_at_start < 0) {
        c.seconds_at_start = dos_now();
        c.ms_at_start = dos_machine.ms();
    }
    return static_cast<int32_t>(c.seconds_at_start + (dos_machine.ms() - c.ms_at_start) / 1000);
}
static int64_t clock_ms_now(void*) { return dos_machine.ms(); }
static CalendarClock calendar = {0, -1};
static const ClockService clock_service = {&calendar, clock_seconds_now, clock_ms_now};

// ---- The log's file: a DOS handle, plus one so that none is null.
static void* log_open(void*, const char* path, const char** why)
{
    DosRegs r = {0x3d01, 0, 0, static_cast<uint16_t>(reinterpret_cast<uintptr_t>(path)), 0, 0};
    if (dos_int21(r) < 0) {
        r = {0x3c00, 0, 0, static_cast<uint16_t>(reinterpret_cast<uintptr_t>(path)), 0, 0};
        if (dos_int21(r) < 0) {
            *why = r.ax == 5 ? "access denied" : r.ax == 3 ? "path not found" : "cannot be created";
            return nullptr;
        }
    }
    const uint16_t handle = r.ax;
    DosRegs end = {0x4202, handle, 0, 0, 0, 0};
    dos_int21(end);
    return reinterpret_cast<void*>(static_cast<uintptr_t>(handle) + 1);
}

static void log_write(void*, void* file, const char* text, size_t n)
{
    write_handle(static_cast<uint16_t>(reinterpret_cast<uintptr_t>(file) - 1), text, n);
}

static void log_flush(void*, void*) {}

static void log_close(void*, void* file)
{
    DosRegs r = {0x3e00, static_cast<uint16_t>(reinterpret_cast<uintptr_t>(file) - 1), 0, 0, 0, 0};
    dos_int21(r);
}

static const LogFileService log_service = {nullptr, log_open, log_write, log_flush, log_close};

// ---- The environment, copied from its segment at start.
static char environment[1024];

static const char* env_lookup(void*, const char* name)
{
    const size_t n = std::strlen(name);
    for (const char* p = environment; *p; p += std::strlen(p) + 1)
        if (std::strncmp(p, name, n) == 0 && p[n] == '=')
            return p + n + 1;
    return nullptr;
}

static const EnvService env_service = {nullptr, env_lookup};

// Ends the program with the vectors as found: a handler left on one would
// be called in memory DOS has given to the next program.
[[noreturn]] static void end_program(int status)
{
    uint16_t code;
    asm volatile("movw %%cs, %0" : "=r"(code));
    const uint32_t ours = static_cast<uint32_t>(code) << 16 | static_cast<uint16_t>(reinterpret_cast<uintptr_t>(dos_serial_entry));
    if (dos_get_vector(i8251::serial_vector) == ours)
        i8251::serial_remove();
    dos_machine.clock_stop();
    dos_exit(status);
}

static void fault(void*, const char* message)
{
    write_handle(2, message, std::strlen(message));
    write_handle(2, "\r\n", 2);
    end_program(255);
}

static const FaultService fault_service = {nullptr, fault};

// A call between the code segments found a pointer to no segment, or went
// deeper than the room kept for it (dos/far.S).
extern "C" [[noreturn]] void dos_far_fault()
{
    fault(nullptr, "ferry: a call between code segments went wrong");
    for (;;) {
    }
}

void dos_services(Session& s)
{
    run_base = &s.base;
    s.base.services.console = &console_service;
    s.base.services.clock = &clock_service;
    s.base.services.log_file = &log_service;
    s.base.services.env = &env_service;
    s.base.services.fault = &fault_service;
    s.xfer.files = dos_file_port();
    s.xfer.text_cr_lf = 1;
    s.xfer.time_steps_2s = 1;  // DOS keeps a file's time to two seconds
    // No compressor and no charset: names are Shift-JIS here as on the wire.
    for (const Compressor*& c : s.records.compress)
        c = nullptr;
    s.names.charset = nullptr;
}

// ---- Waits.
// Longer than a block takes at 9600 baud, so a transfer under way never waits
// on a wake.
enum { quiet_before_halt_ms = 500 };

struct IdleState {
    uint32_t arrivals;  // the driver's count when last looked at
    int64_t since_ms;   // when it last changed
};
static IdleState idle_state;

void dos_idle()
{
    const uint32_t arrivals = i8251::driver.arrivals.load(std::memory_order_relaxed);
    const int64_t now = dos_machine.ms();
    if (arrivals != idle_state.arrivals) {
        idle_state.arrivals = arrivals;
        idle_state.since_ms = now;
        return;
    }
    if (now - idle_state.since_ms < quiet_before_halt_ms)
        return;
    // STI takes effect only once the HLT has begun: a character that comes
    // after the look is not missed.
    dos_cli();
    if (i8251::serial_pending() == 0)
        asm volatile("sti\n\thlt" ::: "memory");
    else
        dos_sti();
}

// ---- Ctrl-C: DOS calls INT 23h; the handler only sets the core's flag,
// and the IRET lets DOS go on with its call.
void dos_break_interrupt() { note_interrupt(); }

void dos_timer_interrupt() { dos_machine.timer_interrupt(); }

void dos_serial_interrupt() { dos_machine.serial_interrupt(); }

static int open_dos_line(KeepLineFn, Link& link)
{
    const int status = dos_machine.open_line(*link.base, link.line.speed);
    if (status != 0)
        return status;
    use_channel(link, &i8251::channel);
    std::snprintf(link.line.name, sizeof link.line.name, "%s", dos_machine.line_name);
    return 0;
}

// ---- The start: the command tail and the environment from the PSP.
static char tail[128];
static char* words[64];

static int split_tail(uint16_t psp)
{
    const int length = dos_peek8(psp, 0x80);
    int n = 0;
    for (int i = 0; i < length && i < 126; ++i) {
        const char c = static_cast<char>(dos_peek8(psp, static_cast<uint16_t>(0x81 + i)));
        if (c == '\r')
            break;
        tail[n++] = c;
    }
    tail[n] = 0;
    int argc = 0;
    static char program[] = "ferry";
    words[argc++] = program;
    for (char* p = tail; *p && argc < 63;) {
        while (*p == ' ' || *p == '\t')
            *p++ = 0;
        if (!*p)
            break;
        words[argc++] = p;
        while (*p && *p != ' ' && *p != '\t')
            ++p;
    }
    words[argc] = nullptr;
    return argc;
}

static void copy_environment(uint16_t psp)
{
    const uint16_t segment = dos_peek16(psp, 0x2c);
    size_t i = 0;
    if (segment) {
        // NAME=VALUE strings, each ended by a NUL, the whole by another.
        for (; i + 2 < sizeof environment; ++i) {
            environment[i] = static_cast<char>(dos_peek8(segment, static_cast<uint16_t>(i)));
            if (environment[i] == 0 && i > 0 && environment[i - 1] == 0)
                break;
        }
    }
    environment[i] = 0;
    environment[i + 1] = 0;
}

void dos_start(uint32_t psp)
{
    const int argc = split_tail(static_cast<uint16_t>(psp));
    copy_environment(static_cast<uint16_t>(psp));
    dos_set_entry(0x23, dos_break_entry);
    dos_set_entry(0x24, dos_critical_entry);
    dos_machine.clock_start();
    end_program(ferry_main(argc, words, dos_services, open_dos_line));
}

uint16_t dos_key()
{
    uint16_t ax = 0x0600;
    uint8_t none;
    asm volatile("int $0x21\n\tsetz %1" : "+a"(ax), "=qm"(none) : "d"(static_cast<uint16_t>(0xff)) : "cc", "memory");
    return none ? 0 : static_cast<uint16_t>(ax & 0xff);
}

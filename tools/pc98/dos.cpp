// INT 21h: the MS-DOS functions a program for the PC-9801 uses, the console,
// keys, vectors, clock, memory and exit here, the files in dosfiles.cpp. A
// function the harness does not provide ends the run with its number.
//
// Ctrl-C works as under BREAK ON: a pending Ctrl-C is taken at the next
// INT 21h call other than 06h and 07h (06h reads it as the key 03h), or
// by a call waiting for a key when it comes; INT 23h is called then. A handler that returns with IRET, or with RETF and CF
// clear, has the call made again; RETF with CF set, or no handler at all,
// ends the program (status 130).
#include <time.h>
#include <unicorn/unicorn.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "tools/pc98/machine.h"

namespace pc98 {

enum : uint16_t { cf = 0x0001, zf = 0x0040 };

static uint8_t ah(Machine& m) { return uint8_t(reg16(m, UC_X86_REG_AX) >> 8); }
static uint8_t al(Machine& m) { return uint8_t(reg16(m, UC_X86_REG_AX)); }
static void set_al(Machine& m, uint8_t v) { set_reg16(m, UC_X86_REG_AX, uint16_t((reg16(m, UC_X86_REG_AX) & 0xFF00) | v)); }

static void set_flag(Machine& m, uint16_t flag, bool on)
{
    const uint16_t f = get_flags(m);
    set_flags(m, on ? uint16_t(f | flag) : uint16_t(f & ~flag));
}

void dos_exit(Machine& m, int status)
{
    for (const uint8_t v : {0x08, 0x0C}) {
        const uint16_t seg = read_word(m, v * 4u + 2);
        if (seg != rom_segment && seg >= m.psp && seg < conventional_end) {
            char b[120];
            snprintf(b, sizeof b, "the program ended with vector %02Xh still pointing into it (%04X:%04X)", v, seg,
                     read_word(m, v * 4u));
            fail(m, b);
            return;
        }
    }
    if (m.imr != m.imr_at_start) {
        char b[100];
        snprintf(b, sizeof b, "the program ended with the 8259's mask at %02Xh, not %02Xh as it found it", m.imr,
                 m.imr_at_start);
        fail(m, b);
        return;
    }
    dos_files_close_all(m);
    m.status = status;
    m.stop = true;
    request_stop(m);
}

// --- console and keys --------------------------------------------------

static void out_char(Machine& m, uint8_t c) { console_out(m, &c, 1); }

// The next key, waiting for it; -1 when none will come, -2 when a Ctrl-C
// comes first to a function that checks for it (all but 06h and 07h):
// the call ends there and INT 23h is called (dos_int21).
static int next_key(Machine& m, bool checks_break = true)
{
    for (;;) {
        if (m.ctrl_c_pending && checks_break) {
            m.break_now = true;
            return -2;
        }
        const int k = key_take(m);
        if (k >= 0 || !keys_may_come(m))
            return k;
        line_poll(m, 20000);
        keys_poll(m);
        devices_catch_up(m);
        if (m.stop_signal && *m.stop_signal)
            return -1;
    }
}

// A function that waits for a key: with none to come the run would hang.
static int wait_key(Machine& m, bool checks_break = true)
{
    const int k = next_key(m, checks_break);
    if (k == -1 && m.stop_signal && *m.stop_signal)
        fail(m, "signal " + std::to_string(int(*m.stop_signal)) + " while INT 21h waited for a key");
    else if (k == -1)
        fail(m, "INT 21h waits for a key and no key will come (--keys is used up, no terminal)");
    return k;
}

// Handle 0 reads the console a line at a time, echoed, ending in CR LF as
// DOS gives it. When no key will come it is at its end: 0 bytes, the way a
// program's standard input from a file ends.
size_t console_read(Machine& m, uint8_t* dst, size_t n)
{
    if (m.typed.empty()) {
        std::string got;
        for (;;) {
            const int k = next_key(m);
            if (k == -2)
                return 0;
            if (k < 0)
                break;
            if (k == '\r' || k == '\n') {
                got += "\r\n";
                break;
            }
            if (k == '\b') {
                if (!got.empty()) {
                    got.pop_back();
                    console_out(m, reinterpret_cast<const uint8_t*>("\b \b"), 3);
                }
                continue;
            }
            if (got.size() < 126) {
                got.push_back(char(k));
                const uint8_t c = uint8_t(k);
                console_out(m, &c, 1);
            }
        }
        if (got.size() >= 2 && got.compare(got.size() - 2, 2, "\r\n") == 0)
            console_out(m, reinterpret_cast<const uint8_t*>("\r\n"), 2);
        m.typed = got;
    }
    const size_t take = std::min(n, m.typed.size());
    std::memcpy(dst, m.typed.data(), take);
    m.typed.erase(0, take);
    return take;
}

static void buffered_input(Machine& m)
{
    const uint16_t ds = reg16(m, UC_X86_REG_DS), dx = reg16(m, UC_X86_REG_DX);
    uint8_t size = 0;
    read_mem(m, linear(ds, dx), &size, 1);
    std::string got;
    for (;;) {
        const int k = wait_key(m);
        if (k < 0)
            return;
        if (k == '\r' || k == '\n')
            break;
        if (k == '\b') {
            if (!got.empty()) {
                got.pop_back();
                console_out(m, reinterpret_cast<const uint8_t*>("\b \b"), 3);
            }
            continue;
        }
        if (size > 0 && got.size() + 1 < size) {
            got.push_back(char(k));
            out_char(m, uint8_t(k));
        }
    }
    out_char(m, '\r');
    const uint8_t n = uint8_t(got.size());
    write_mem(m, linear(ds, uint16_t(dx + 1)), &n, 1);
    got.push_back('\r');
    write_mem(m, linear(ds, uint16_t(dx + 2)), got.data(), got.size());
}

// 06h: DL FFh takes a key without waiting (ZF set: none); a Ctrl-C
// waiting is the key 03h here, as this function never checks for it.
static void direct_console(Machine& m)
{
    const uint8_t dl = uint8_t(reg16(m, UC_X86_REG_DX));
    if (dl != 0xFF) {
        out_char(m, dl);
        return;
    }
    int k = -1;
    if (m.ctrl_c_pending) {
        m.ctrl_c_pending = false;
        k = 0x03;
    } else {
        k = key_take(m);
    }
    set_al(m, k < 0 ? 0 : uint8_t(k));
    set_flag(m, zf, k < 0);
}

// 09h: the string at DS:DX up to its '$'.
static void write_dollar_string(Machine& m)
{
    const uint16_t ds = reg16(m, UC_X86_REG_DS);
    uint16_t dx = reg16(m, UC_X86_REG_DX);
    std::string text;
    for (uint8_t c; text.size() < 65535; ++dx) {
        read_mem(m, linear(ds, dx), &c, 1);
        if (c == '$')
            break;
        text.push_back(char(c));
    }
    console_out(m, reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

static bool console_function(Machine& m, uint8_t fn)
{
    switch (fn) {
    case 0x01: {
        const int k = wait_key(m);
        if (k >= 0) {
            out_char(m, uint8_t(k));
            set_al(m, uint8_t(k));
        }
        return true;
    }
    case 0x02: out_char(m, uint8_t(reg16(m, UC_X86_REG_DX))); return true;
    case 0x06: direct_console(m); return true;
    case 0x07:
    case 0x08: {
        const int k = wait_key(m, fn == 0x08);
        if (k >= 0)
            set_al(m, uint8_t(k));
        return true;
    }
    case 0x09: write_dollar_string(m); return true;
    case 0x0A: buffered_input(m); return true;
    case 0x0B: set_al(m, m.keys.empty() ? 0x00 : 0xFF); return true;
    case 0x0C:
        m.keys.clear();
        if (al(m) == 0x01 || al(m) == 0x06 || al(m) == 0x07 || al(m) == 0x08 || al(m) == 0x0A) {
            set_reg16(m, UC_X86_REG_AX, uint16_t(al(m) << 8 | al(m)));
            return console_function(m, al(m));
        }
        return true;
    default: return false;
    }
}

// --- vectors, clock, version --------------------------------------------

// 2Ah the date, 2Ch the time: the host's, in UTC, so that runs compare.
static void calendar(Machine& m, uint8_t fn)
{
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    tm t;
    gmtime_r(&ts.tv_sec, &t);
    if (fn == 0x2A) {
        set_reg16(m, UC_X86_REG_CX, uint16_t(t.tm_year + 1900));
        set_reg16(m, UC_X86_REG_DX, uint16_t((t.tm_mon + 1) << 8 | t.tm_mday));
        set_al(m, uint8_t(t.tm_wday));
    } else {
        set_reg16(m, UC_X86_REG_CX, uint16_t(t.tm_hour << 8 | t.tm_min));
        set_reg16(m, UC_X86_REG_DX, uint16_t(t.tm_sec << 8 | ts.tv_nsec / 10000000));
    }
}

static bool system_function(Machine& m, uint8_t fn)
{
    switch (fn) {
    case 0x25: {
        const uint32_t at = al(m) * 4u;
        write_word(m, at, reg16(m, UC_X86_REG_DX));
        write_word(m, at + 2, reg16(m, UC_X86_REG_DS));
        m.want_stop = true;
        return true;
    }
    case 0x35: {
        const uint32_t at = al(m) * 4u;
        set_reg16(m, UC_X86_REG_BX, read_word(m, at));
        set_reg16(m, UC_X86_REG_ES, read_word(m, at + 2));
        return true;
    }
    case 0x2A:
    case 0x2C: calendar(m, fn); return true;
    case 0x30:
        // MS-DOS 3.30 as NEC shipped it for the PC-9801.
        set_reg16(m, UC_X86_REG_AX, 0x1E03);
        set_reg16(m, UC_X86_REG_BX, 0x0000);
        set_reg16(m, UC_X86_REG_CX, 0x0000);
        return true;
    case 0x33:
        if (al(m) == 0x00)
            set_reg16(m, UC_X86_REG_DX, uint16_t((reg16(m, UC_X86_REG_DX) & 0xFF00) | m.break_check));
        else if (al(m) == 0x01)
            m.break_check = uint8_t(reg16(m, UC_X86_REG_DX)) & 1;
        return true;
    case 0x1A:
        m.dta_seg = reg16(m, UC_X86_REG_DS);
        m.dta_off = reg16(m, UC_X86_REG_DX);
        return true;
    case 0x2F:
        set_reg16(m, UC_X86_REG_ES, m.dta_seg);
        set_reg16(m, UC_X86_REG_BX, m.dta_off);
        return true;
    case 0x51:
    case 0x62: set_reg16(m, UC_X86_REG_BX, m.psp); return true;
    case 0x00: dos_exit(m, 0); return true;
    case 0x4C: dos_exit(m, al(m)); return true;
    default: return false;
    }
}

// --- memory -------------------------------------------------------------
// Blocks are kept here, not as MCBs in the machine's memory; each still
// has its paragraph before it, so the sizes add up as under DOS.

static uint16_t largest_free(const Machine& m)
{
    uint16_t best = 0;
    for (const Block& b : m.blocks_list)
        if (!b.owner && b.paragraphs > best)
            best = b.paragraphs;
    return best;
}

static void merge_free(Machine& m)
{
    for (size_t i = 0; i + 1 < m.blocks_list.size();) {
        Block& a = m.blocks_list[i];
        const Block& b = m.blocks_list[i + 1];
        if (!a.owner && !b.owner) {
            a.paragraphs = uint16_t(a.paragraphs + 1 + b.paragraphs);
            m.blocks_list.erase(m.blocks_list.begin() + long(i + 1));
        } else {
            ++i;
        }
    }
}

static void memory_error(Machine& m, uint16_t code, uint16_t largest)
{
    set_reg16(m, UC_X86_REG_AX, code);
    set_reg16(m, UC_X86_REG_BX, largest);
    set_flag(m, cf, true);
}

static void allocate(Machine& m)
{
    const uint16_t want = reg16(m, UC_X86_REG_BX);
    for (size_t i = 0; i < m.blocks_list.size(); ++i) {
        Block b = m.blocks_list[i];
        if (b.owner || b.paragraphs < want)
            continue;
        m.blocks_list[i].owner = m.psp;
        if (b.paragraphs > want) {
            m.blocks_list[i].paragraphs = want;
            m.blocks_list.insert(m.blocks_list.begin() + long(i + 1),
                                 Block{uint16_t(b.segment + want + 1), uint16_t(b.paragraphs - want - 1), 0});
        }
        set_reg16(m, UC_X86_REG_AX, b.segment);
        return;
    }
    memory_error(m, 8, largest_free(m));
}

static Block* find_block(Machine& m, uint16_t seg)
{
    for (Block& b : m.blocks_list)
        if (b.segment == seg && b.owner)
            return &b;
    return nullptr;
}

static void resize(Machine& m)
{
    const uint16_t seg = reg16(m, UC_X86_REG_ES), want = reg16(m, UC_X86_REG_BX);
    Block* b = find_block(m, seg);
    if (!b) {
        memory_error(m, 9, 0);
        return;
    }
    const size_t i = size_t(b - m.blocks_list.data());
    if (want <= b->paragraphs) {
        if (want < b->paragraphs) {
            const uint16_t rest = uint16_t(b->paragraphs - want - 1);
            b->paragraphs = want;
            m.blocks_list.insert(m.blocks_list.begin() + long(i + 1), Block{uint16_t(seg + want + 1), rest, 0});
            merge_free(m);
        }
        return;
    }
    const bool next_free = i + 1 < m.blocks_list.size() && !m.blocks_list[i + 1].owner;
    const uint32_t room = b->paragraphs + (next_free ? 1u + m.blocks_list[i + 1].paragraphs : 0u);
    if (room < want) {
        memory_error(m, 8, uint16_t(room));
        return;
    }
    if (next_free)
        m.blocks_list.erase(m.blocks_list.begin() + long(i + 1));
    m.blocks_list[i].paragraphs = uint16_t(room);
    if (room > want) {
        m.blocks_list[i].paragraphs = want;
        if (room - want > 0)
            m.blocks_list.insert(m.blocks_list.begin() + long(i + 1),
                                 Block{uint16_t(seg + want + 1), uint16_t(room - want - 1), 0});
    }
}

static bool memory_function(Machine& m, uint8_t fn)
{
    switch (fn) {
    case 0x48: allocate(m); return true;
    case 0x49: {
        Block* b = find_block(m, reg16(m, UC_X86_REG_ES));
        if (!b) {
            memory_error(m, 9, 0);
            return true;
        }
        b->owner = 0;
        merge_free(m);
        return true;
    }
    case 0x4A: resize(m); return true;
    default: return false;
    }
}

// --- IOCTL ---------------------------------------------------------------

static bool ioctl_function(Machine& m)
{
    const uint16_t handle = reg16(m, UC_X86_REG_BX);
    switch (al(m)) {
    case 0x00:
        if (handle < m.files.size() && m.files[handle].fd >= 0) {
            set_reg16(m, UC_X86_REG_DX, 0x0000);  // a file on drive A:
        } else if (handle <= 2) {
            set_reg16(m, UC_X86_REG_DX, 0x80D3);  // the console: a device, input and output
        } else {
            set_reg16(m, UC_X86_REG_AX, 6);
            set_flag(m, cf, true);
            return true;
        }
        set_reg16(m, UC_X86_REG_AX, reg16(m, UC_X86_REG_DX));
        return true;
    case 0x01: return true;  // raw or cooked: the console passes bytes either way
    case 0x08: set_reg16(m, UC_X86_REG_AX, 1); return true;  // not removable
    default: return false;
    }
}

// --- Ctrl-C ------------------------------------------------------------

// INT 23h as DOS calls it: on the program's stack, returning to the stub
// that sees how the handler came back.
void dos_break(Machine& m)
{
    m.ctrl_c_pending = false;
    const uint16_t cs = reg16(m, UC_X86_REG_CS), ip = reg16(m, UC_X86_REG_IP);
    if (read_word(m, 0x23 * 4 + 2) == rom_segment) {
        dos_exit(m, ended_by_ctrl_c);
        return;
    }
    m.break_cs = cs;
    m.break_ip = uint16_t(ip - 2);  // the INT 21h, made again
    m.break_sp = reg16(m, UC_X86_REG_SP);
    m.in_break = true;
    push_word(m, get_flags(m));
    push_word(m, rom_segment);
    push_word(m, break_return_offset);
    m.redirect = true;
    m.redirect_ip = read_word(m, 0x23 * 4);
    m.redirect_cs = read_word(m, 0x23 * 4 + 2);
}

void dos_break_return(Machine& m)
{
    if (!m.in_break) {
        fail(m, "INT F0h outside a Ctrl-C handler's return");
        return;
    }
    m.in_break = false;
    uint16_t sp = reg16(m, UC_X86_REG_SP);
    if (sp == uint16_t(m.break_sp - 2)) {  // RETF: the flags are still on the stack
        if (get_flags(m) & cf) {
            dos_exit(m, ended_by_ctrl_c);
            return;
        }
        set_reg16(m, UC_X86_REG_SP, uint16_t(sp + 2));
    } else if (sp != m.break_sp) {
        fail(m, "the Ctrl-C handler (INT 23h) returned with its stack moved");
        return;
    }
    m.redirect = true;
    m.redirect_cs = m.break_cs;
    m.redirect_ip = m.break_ip;
}

static void dos_function(Machine& m, uint8_t fn);

// --trace-dos: each call and what came back, on standard error.
static void trace_call(Machine& m, const char* when)
{
    const uint16_t ax = reg16(m, UC_X86_REG_AX);
    if (when[0] == 'c' && (ax >> 8) == 0x06)
        return;  // the key poll would drown the rest
    fprintf(stderr, "pc98run: %8.4f INT 21h %s AX=%04X BX=%04X CX=%04X DX=%04X CF=%d", now(m), when, ax,
            reg16(m, UC_X86_REG_BX), reg16(m, UC_X86_REG_CX), reg16(m, UC_X86_REG_DX), get_flags(m) & cf);
    const uint8_t fn = uint8_t(ax >> 8);
    if (when[0] == 'c' && (fn == 0x39 || fn == 0x3A || fn == 0x3B || fn == 0x3C || fn == 0x3D || fn == 0x41 ||
                           fn == 0x43 || fn == 0x4E || fn == 0x56 || fn == 0x5B))
        fprintf(stderr, " \"%s\"", read_asciiz(m, reg16(m, UC_X86_REG_DS), reg16(m, UC_X86_REG_DX)).c_str());
    fputc('\n', stderr);
}

void dos_int21(Machine& m)
{
    const uint8_t fn = ah(m);
    static const int saved_regs[] = {UC_X86_REG_AX, UC_X86_REG_BX, UC_X86_REG_CX, UC_X86_REG_DX, UC_X86_REG_SI,
                                     UC_X86_REG_DI};
    uint16_t at_call[6];
    for (int i = 0; i < 6; ++i)
        at_call[i] = reg16(m, saved_regs[i]);
    const uint16_t flags_at_call = get_flags(m);
    if (m.trace_dos)
        trace_call(m, "call");
    dos_function(m, fn);
    if (m.break_now) {  // a Ctrl-C while it waited: the call as it was, then INT 23h
        m.break_now = false;
        for (int i = 0; i < 6; ++i)
            set_reg16(m, saved_regs[i], at_call[i]);
        set_flags(m, flags_at_call);
        dos_break(m);
        return;
    }
    if (m.trace_dos && fn != 0x06)
        trace_call(m, "back");
}

static void dos_function(Machine& m, uint8_t fn)
{
    if (m.ctrl_c_pending && fn != 0x06 && fn != 0x07) {
        dos_break(m);
        return;
    }
    set_flag(m, cf, false);
    if (console_function(m, fn) || system_function(m, fn) || memory_function(m, fn) || dos_files(m, fn))
        return;
    if (fn == 0x44 && ioctl_function(m))
        return;
    char b[120];
    snprintf(b, sizeof b, "INT 21h function %02Xh (AL=%02Xh) at %04X:%04X: not provided by the harness", fn, al(m),
             reg16(m, UC_X86_REG_CS), uint16_t(reg16(m, UC_X86_REG_IP) - 2));
    fail(m, b);
}

}  // namespace pc98

/*
 * Gives the core its console, clock, log, environment and fault services on Win32 calls. Opening
 * binds one state object to the tables, the core is then pointed at them, and each table call gets
 * that state back as its context. Screen text goes through one routine that picks raw bytes for a
 * pipe or file, UTF-16 for a console, or a filter where VT sequences were refused. Names and
 * values cross between UTF-8 and UTF-16 through the two converters at the top. Console modes
 * changed here are remembered per stream and put back by the restore call.
 */
#include "win/services_win.h"

#include <windows.h>

#include <cstdio>
#include <cstring>
#include <new>

#include "base/base.h"
#include "base/console.h"
#include "win/console_win.h"

#ifndef ENABLE_VIRTUAL_TERMINAL_PROCESSING
#define ENABLE_VIRTUAL_TERMINAL_PROCESSING 0x0004
#endif

int win_utf8_from_wide(const wchar_t* in, int n, char* out, int size)
{
    if (size <= 0)
        return -1;
    // WideCharToMultiByte takes a count of 0 as an error, so an empty run is answered here;
    // env_lookup relies on it for variables set to nothing.
    if (n == 0) {
        out[0] = '\0';
        return 0;
    }
    int len = WideCharToMultiByte(CP_UTF8, 0, in, n, out, size, nullptr, nullptr);
    if (len <= 0)
        return -1;
    if (n < 0)
        return len - 1;  // the NUL came too
    // With an explicit count the API writes no NUL, so a result that fills out has no room for
    // one: four ASCII letters into size 4 give -1, into size 5 give 4.
    if (len >= size)
        return -1;
    out[len] = '\0';
    return len;
}

int win_wide_from_utf8(const char* in, wchar_t* out, int size)
{
    if (size <= 0)
        return -1;
    if (!in[0]) {
        out[0] = L'\0';
        return 0;
    }
    // MB_ERR_INVALID_CHARS makes malformed UTF-8 fail; without it the bad bytes would be replaced
    // and a path could quietly name another file. The count returned includes the NUL.
    int len = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, in, -1, out, size);
    return len > 0 ? len - 1 : -1;
}

void win_reason(unsigned long error, char* out, int size)
{
    wchar_t text[512];
    // No arguments are passed, so IGNORE_INSERTS must keep the system from expanding placeholders
    // such as %1.
    DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0, text,
                             sizeof text / sizeof text[0], nullptr);
    // The final full stop goes along with the line end, so the words can stand inside a longer
    // message. If nothing is left, or it does not fit, the number is printed, as in "error 5".
    while (n > 0 && (text[n - 1] == L'\r' || text[n - 1] == L'\n' || text[n - 1] == L' ' || text[n - 1] == L'.'))
        --n;
    if (n == 0 || win_utf8_from_wide(text, static_cast<int>(n), out, size) < 0)
        snprintf(out, static_cast<size_t>(size), "error %lu", error);
}

// ---- The screen

// What kind of stream the handle is; a console gets its VT sequences
// turned on, where it takes them.
static void screen_take(WinScreen& s, HANDLE handle)
{
    // Only which survives the reset. A half character or an open escape sequence from the former
    // stream must not run on into the new one.
    const DWORD which = s.which;
    s = WinScreen{};
    s.which = which;
    s.handle = handle;
    DWORD mode = 0;
    // GetConsoleMode fails on a pipe or file, which is how those are told from a console.
    if (!s.handle || s.handle == INVALID_HANDLE_VALUE || !GetConsoleMode(s.handle, &mode))
        return;
    s.is_console = 1;
    s.mode_found = mode;
    if (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) {
        // The mode was already on, so mode_set stays 0 and screen_restore leaves alone what this
        // program did not change.
        s.vt = 1;
    } else if (SetConsoleMode(s.handle, mode | ENABLE_PROCESSED_OUTPUT | ENABLE_VIRTUAL_TERMINAL_PROCESSING)) {
        s.vt = 1;
        s.mode_set = 1;
    }
}

static void screen_open(WinScreen& s, DWORD which)
{
    s.which = which;
    screen_take(s, GetStdHandle(which));
}

static void screen_restore(WinScreen& s)
{
    // The flag is cleared only once the mode is back, so a repeated call does nothing after a
    // success and tries again after a failure.
    if (s.mode_set && SetConsoleMode(s.handle, s.mode_found))
        s.mode_set = 0;
}

static void write_bytes(WinScreen& s, const char* text, size_t n)
{
    while (n > 0) {
        DWORD wrote = 0;
        const DWORD part = n > 65536 ? 65536 : static_cast<DWORD>(n);
        // A write may take only part of the piece and the loop goes on from there; one that takes
        // nothing must end it, or it would spin.
        if (!WriteFile(s.handle, text, part, &wrote, nullptr) || wrote == 0)
            return;  // nowhere to show it: the screen is not the transfer's business
        text += wrote;
        n -= wrote;
    }
}

// How many bytes at the end of text (n bytes) begin a UTF-8 character that
// is not all there.
static size_t cut_tail(const char* text, size_t n)
{
    // Three bytes back is enough, since a cut character of at most four lacks at least one. For a
    // tail of E2 82, the lead E2 is found at back 2 and needs 3, so the result is 2; with AC added
    // it needs 3 and has 3, so 0.
    for (size_t back = 1; back <= 3 && back <= n; ++back) {
        const unsigned char c = static_cast<unsigned char>(text[n - back]);
        if ((c & 0xC0) == 0x80)
            continue;  // a continuation byte: look further back
        const size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        return need > back ? back : 0;
    }
    return 0;
}

static void write_wide(WinScreen& s, const char* text, size_t n)
{
    wchar_t wide[1024];
    while (n > 0) {
        // Each UTF-8 byte yields at most one UTF-16 unit, so 1000 bytes fit in wide. A piece that
        // is not the last is shortened to end between characters.
        size_t part = n > 1000 ? 1000 : n;
        if (part < n)
            part -= cut_tail(text, part);
        if (part == 0)
            part = n;  // no character ends here: let the conversion say what it is
        const int len = MultiByteToWideChar(CP_UTF8, 0, text, static_cast<int>(part), wide, 1024);
        DWORD wrote = 0;
        if (len > 0)
            WriteConsoleW(s.handle, wide, static_cast<DWORD>(len), &wrote, nullptr);
        text += part;
        n -= part;
    }
}

// UTF-8 to the console, a character cut between two writes kept for the next.
static void write_console(WinScreen& s, const char* text, size_t n)
{
    // For a euro sign cut as E2, then 82 AC, the first call keeps E2; the next appends both bytes
    // and writes the three as one character.
    if (s.carry_len > 0) {
        while (n > 0 && s.carry_len < 4 && (static_cast<unsigned char>(*text) & 0xC0) == 0x80) {
            s.carry[s.carry_len++] = *text++;
            --n;
        }
        // Waiting makes sense only when the input ran out. If other text follows, the character
        // can't be completed any more and is written as it is.
        if (cut_tail(s.carry, static_cast<size_t>(s.carry_len)) && n == 0)
            return;  // still not whole: wait for the rest
        write_wide(s, s.carry, static_cast<size_t>(s.carry_len));
        s.carry_len = 0;
    }
    const size_t tail = cut_tail(text, n);
    write_wide(s, text, n - tail);
    std::memcpy(s.carry, text + n - tail, tail);
    s.carry_len = static_cast<int>(tail);
}

// ESC [ K on a console without VT sequences: the rest of the line blanked
// with the console's own calls, the cursor left where it is.
static void erase_to_end_of_line(WinScreen& s)
{
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!GetConsoleScreenBufferInfo(s.handle, &info) || info.dwCursorPosition.X >= info.dwSize.X)
        return;
    // With the cursor in column 10 of an 80 column buffer, 70 cells are filled, columns 10 to 79.
    // The fill calls do not move the cursor.
    const DWORD count = static_cast<DWORD>(info.dwSize.X - info.dwCursorPosition.X);
    DWORD done = 0;
    FillConsoleOutputCharacterW(s.handle, L' ', count, info.dwCursorPosition, &done);
    FillConsoleOutputAttribute(s.handle, info.wAttributes, count, info.dwCursorPosition, &done);
}

// A console that refused VT sequences: the text between them goes out, the
// sequences themselves are done here (ESC [ K) or dropped.
static void write_plain(WinScreen& s, const char* text, size_t n)
{
    // escape is 0 in text, 1 after ESC and 2 after ESC [ until a final byte, 0x40 to 0x7e. It
    // lives in s, so a sequence may be split between writes. In "ab", ESC [ K, "c", the ab is
    // written at the ESC, the K erases, and c goes out after the loop.
    size_t start = 0;
    for (size_t i = 0; i < n; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (s.escape == 0) {
            if (c != 0x1b)
                continue;
            // The text before the sequence must go out first, because the erase works from where
            // the cursor then stands.
            write_console(s, text + start, i - start);
            s.escape = 1;
        } else if (s.escape == 1) {
            s.escape = c == '[' ? 2 : 0;
        } else if (c >= 0x40 && c <= 0x7e) {
            if (c == 'K')
                erase_to_end_of_line(s);
            s.escape = 0;
        }
        start = i + 1;
    }
    if (s.escape == 0)
        write_console(s, text + start, n - start);
}

static void screen_put(WinScreen& s, const char* text, size_t n)
{
    // Standard output or error made another stream meanwhile (SetStdHandle,
    // the C runtime's dup2): the screen follows it.
    HANDLE now = GetStdHandle(s.which);
    if (now != s.handle) {
        // The old stream's mode goes back before screen_take, which overwrites the handle and mode
        // needed for it.
        screen_restore(s);
        screen_take(s, now);
    }
    if (!s.handle || s.handle == INVALID_HANDLE_VALUE)
        return;
    if (!s.is_console)
        write_bytes(s, text, n);
    else if (s.vt)
        write_console(s, text, n);
    else
        write_plain(s, text, n);
}

static WinServices& services_of(void* ctx) { return *static_cast<WinServices*>(ctx); }

// Output and error have a WinScreen each, so a character cut in one is not joined to bytes of the
// other.
static void screen_write(void* ctx, const char* text, size_t n) { screen_put(services_of(ctx).screen, text, n); }
static void error_write(void* ctx, const char* text, size_t n) { screen_put(services_of(ctx).error, text, n); }

static int answer(void* ctx, char* buf, int size)
{
    WinServices& s = services_of(ctx);
    if (!s.input) {
        if (size > 0)
            buf[0] = '\0';
        return answer_eof;
    }
    return win_console_answer(*s.input, buf, size);
}

// ---- The clocks

static int32_t calendar_seconds(void*)
{
    FILETIME ft;
    GetSystemTimeAsFileTime(&ft);
    const uint64_t ticks = (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
    // FILETIME counts units of 100 ns, hence 10000000 to the second.
    return static_cast<int32_t>((ticks - 116444736000000000ULL) / 10000000ULL);  // from 1601 to 1970
}

static int64_t steady_ms(void*)
{
    LARGE_INTEGER count, freq;
    QueryPerformanceCounter(&count);
    QueryPerformanceFrequency(&freq);
    // Whole seconds and the remainder are scaled apart, so that count times 1000 can't overflow.
    // At 10000000 counts a second, 25000000 gives 2 * 1000 + 500 = 2500.
    return count.QuadPart / freq.QuadPart * 1000 + count.QuadPart % freq.QuadPart * 1000 / freq.QuadPart;
}

const ClockService win_clock = {nullptr, calendar_seconds, steady_ms};

// ---- The log's file, buffered here as a stdio stream would be

struct WinLogFile {
    HANDLE handle;
    int len;
    char buf[8192];
};

// On failure why points at text in s.why, which the next failure overwrites, or at a literal. On
// success the caller owns the returned file until log_close.
static void* log_open_append(void* ctx, const char* path, const char** why)
{
    WinServices& s = services_of(ctx);
    wchar_t wide[MAX_PATH * 4];
    if (win_wide_from_utf8(path, wide, sizeof wide / sizeof wide[0]) < 0) {
        snprintf(s.why, sizeof s.why, "MultiByteToWideChar: not a UTF-8 name, or too long");
        *why = s.why;
        return nullptr;
    }
    // FILE_APPEND_DATA without general write access puts each write at the file's current end, and
    // the sharing flags let other programs read the log meanwhile.
    HANDLE h = CreateFileW(wide, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        char reason[256];
        win_reason(GetLastError(), reason, sizeof reason);
        snprintf(s.why, sizeof s.why, "CreateFileW: %s", reason);
        *why = s.why;
        return nullptr;
    }
    WinLogFile* file = new (std::nothrow) WinLogFile;
    if (!file) {
        CloseHandle(h);
        *why = "no memory for the log";
        return nullptr;
    }
    file->handle = h;
    file->len = 0;
    return file;
}

static void log_flush(void*, void* f)
{
    WinLogFile* file = static_cast<WinLogFile*>(f);
    DWORD wrote = 0;
    if (file->len > 0)
        WriteFile(file->handle, file->buf, static_cast<DWORD>(file->len), &wrote, nullptr);
    // The buffer is emptied even when the write failed: that text is lost, but log_write's loop is
    // sure to find room and end.
    file->len = 0;
}

static void log_write(void* ctx, void* f, const char* text, size_t n)
{
    WinLogFile* file = static_cast<WinLogFile*>(f);
    while (n > 0) {
        // Flushing a full buffer first means each pass copies at least one byte. With 8000 bytes
        // held, 500 more go in as 192, a flush, then 308.
        if (file->len == static_cast<int>(sizeof file->buf))
            log_flush(ctx, f);
        size_t part = sizeof file->buf - static_cast<size_t>(file->len);
        if (part > n)
            part = n;
        std::memcpy(file->buf + file->len, text, part);
        file->len += static_cast<int>(part);
        text += part;
        n -= part;
    }
}

static void log_close(void* ctx, void* f)
{
    log_flush(ctx, f);
    WinLogFile* file = static_cast<WinLogFile*>(f);
    CloseHandle(file->handle);
    delete file;
}

// ---- The environment

static WinEnvSlot* env_slot(WinServices& s, const char* name)
{
    WinEnvSlot* free_slot = nullptr;
    for (WinEnvSlot& slot : s.env) {
        if (std::strcmp(slot.name, name) == 0)
            return &slot;
        if (!slot.name[0] && !free_slot)
            free_slot = &slot;
    }
    if (free_slot)
        snprintf(free_slot->name, sizeof free_slot->name, "%s", name);
    return free_slot;
}

// The result points into the name's slot and holds until the same name is looked up again, which
// rewrites or frees it. Null stands for an unset variable and also for a lookup that failed.
static const char* env_lookup(void* ctx, const char* name)
{
    WinServices& s = services_of(ctx);
    wchar_t wide_name[64];
    if (std::strlen(name) >= sizeof s.env[0].name || win_wide_from_utf8(name, wide_name, 64) < 0)
        return nullptr;
    WinEnvSlot* slot = env_slot(s, name);
    if (!slot)
        return nullptr;
    wchar_t small[512];
    wchar_t* value = small;
    DWORD room = sizeof small / sizeof small[0];
    // A length of 0 means either unset or empty, told apart only by the last error; a stale value
    // there could make an empty variable look unset.
    SetLastError(0);
    DWORD len = GetEnvironmentVariableW(wide_name, value, room);
    wchar_t* big = nullptr;
    // When the value does not fit, the call returns the size needed with the NUL, otherwise the
    // length without it, so a result below room means it was read whole.
    if (len >= room) {
        room = len + 1;
        big = new (std::nothrow) wchar_t[room];
        if (!big)
            return nullptr;
        value = big;
        len = GetEnvironmentVariableW(wide_name, value, room);
    }
    const char* found = nullptr;
    if (len > 0 || GetLastError() != ERROR_ENVVAR_NOT_FOUND) {
        // One UTF-16 unit takes at most three UTF-8 bytes, and a surrogate pair four for two
        // units, so 10 units need at most 31 bytes with the NUL.
        const int need = static_cast<int>(len) * 3 + 1;
        if (slot->room < need) {
            delete[] slot->value;
            slot->value = new (std::nothrow) char[need];
            slot->room = slot->value ? need : 0;
        }
        if (slot->value && win_utf8_from_wide(value, static_cast<int>(len), slot->value, slot->room) >= 0)
            found = slot->value;
    }
    delete[] big;
    return found;
}

// ---- The fault

[[noreturn]] static void fail(void*, const char* message)
{
    DWORD wrote = 0;
    WriteFile(GetStdHandle(STD_ERROR_HANDLE), message, static_cast<DWORD>(std::strlen(message)), &wrote, nullptr);
    // This ends the process at once, without running exit handlers; the loop below keeps the
    // noreturn promise, as the compiler does not know that the call won't come back.
    TerminateProcess(GetCurrentProcess(), 3);  // what abort() ends with on Windows
    for (;;) {
    }
}

const FaultService win_fault = {nullptr, fail};

// The tables hold the address of s, so s must stay where it is and outlive every use of them.
void win_services_open(WinServices& s, WinConsole* input)
{
    screen_open(s.screen, STD_OUTPUT_HANDLE);
    screen_open(s.error, STD_ERROR_HANDLE);
    s.input = input;
    s.console_table = {&s, screen_write, error_write, answer};
    s.log_table = {&s, log_open_append, log_write, log_flush, log_close};
    s.env_table = {&s, env_lookup};
}

void win_services_restore(WinServices& s)
{
    screen_restore(s.screen);
    screen_restore(s.error);
}

// base gets pointers into s, not copies, so s has to last as long as base uses them; the clock and
// fault tables are shared constants without state.
void use_win_services(Base& base, WinServices& s)
{
    Services& services = base.services;
    services.console = &s.console_table;
    services.clock = &win_clock;
    services.log_file = &s.log_table;
    services.env = &s.env_table;
    services.fault = &win_fault;
    services.help_line =
        "  FERRY_LINE     the line: COMn (default COM1), \\\\.\\COMn, tcp:HOST:PORT or\n"
        "                 rfc2217:HOST:PORT\n";
}

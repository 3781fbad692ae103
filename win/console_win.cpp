#include "win/console_win.h"

#include <windows.h>

#include "base/abort.h"
#include "base/console.h"
#include "win/services_win.h"

void win_console_open(WinConsole& c, void* wake_event)
{
    Base* const base = c.base;  // the run's, kept across a reopen
    c = WinConsole{};
    c.base = base;
    c.wake_event = wake_event;
    c.in = GetStdHandle(STD_INPUT_HANDLE);
    if (!c.in || c.in == INVALID_HANDLE_VALUE) {
        c.in = nullptr;
        return;
    }
    DWORD mode = 0;
    if (GetConsoleMode(c.in, &mode)) {
        c.kind = input_console;
        c.mode_found = mode;
    } else if (GetFileType(c.in) == FILE_TYPE_PIPE) {
        c.kind = input_pipe;
    } else {
        c.kind = input_file;
    }
}

// An answer is typed with the console's line editing and echo; Ctrl-C
// stays a control event.
static void set_answer_mode(WinConsole& c)
{
    const DWORD answer_mode = ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT | ENABLE_PROCESSED_INPUT;
    DWORD now = 0;
    if (!GetConsoleMode(c.in, &now) || (now & answer_mode) == answer_mode)
        return;
    if (SetConsoleMode(c.in, now | answer_mode))
        c.mode_set = 1;
}

void win_console_restore(WinConsole& c)
{
    if (c.kind == input_console && c.mode_set && SetConsoleMode(c.in, c.mode_found))
        c.mode_set = 0;
}

void* win_console_wait_handle(const WinConsole& c) { return c.kind == input_console ? c.in : nullptr; }

uint16_t win_console_key(void* ctx)
{
    WinConsole& c = *static_cast<WinConsole*>(ctx);
    if (c.kind != input_console)
        return 0;
    for (;;) {
        DWORD waiting = 0;
        if (!GetNumberOfConsoleInputEvents(c.in, &waiting) || waiting == 0)
            return 0;
        INPUT_RECORD record;
        DWORD got = 0;
        if (!ReadConsoleInputW(c.in, &record, 1, &got) || got == 0)
            return 0;
        if (record.EventType == KEY_EVENT && record.Event.KeyEvent.bKeyDown && record.Event.KeyEvent.uChar.UnicodeChar)
            return static_cast<uint16_t>(record.Event.KeyEvent.uChar.UnicodeChar);
    }
}

// Ctrl-C while an answer is awaited: the handler runs on a thread of its
// own, maybe only after the read it cut short has returned, so the wake
// event is given a moment before the flag is looked at.
static void look_for_interrupt(WinConsole& c, DWORD ms)
{
    if (c.wake_event)
        WaitForSingleObject(c.wake_event, ms);
    check_interrupt(*c.base);
}

static void fill_from_console(WinConsole& c)
{
    set_answer_mode(c);
    wchar_t wide[160];  // at most three UTF-8 bytes each: fits ahead
    DWORD got = 0;
    if (!ReadConsoleW(c.in, wide, sizeof wide / sizeof wide[0], &got, nullptr)) {
        look_for_interrupt(c, 100);
        if (GetLastError() != ERROR_OPERATION_ABORTED)
            c.at_eof = 1;
        return;
    }
    if (got == 0) {
        look_for_interrupt(c, 100);
        return;
    }
    // Ctrl-Z at the start of a line is the console's end of input.
    if (wide[0] == 0x1a) {
        c.at_eof = 1;
        return;
    }
    const int n = win_utf8_from_wide(wide, static_cast<int>(got), c.ahead, sizeof c.ahead);
    c.ahead_len = n > 0 ? n : 0;
    c.ahead_pos = 0;
}

static void fill_from_file(WinConsole& c)
{
    DWORD got = 0;
    if (c.kind == input_pipe) {
        DWORD available = 0;
        if (PeekNamedPipe(c.in, nullptr, 0, nullptr, &available, nullptr)) {
            if (available == 0) {
                look_for_interrupt(c, 50);
                return;
            }
        } else if (GetLastError() == ERROR_BROKEN_PIPE) {
            c.at_eof = 1;
            return;
        }
    }
    if (!ReadFile(c.in, c.ahead, sizeof c.ahead, &got, nullptr) || got == 0) {
        c.at_eof = 1;
        return;
    }
    c.ahead_len = static_cast<int>(got);
    c.ahead_pos = 0;
}

// The next character of input, or -1 at its end. Leaves through abort_user
// as soon as an interrupt is pending.
static int next_char(WinConsole& c)
{
    while (c.ahead_pos >= c.ahead_len) {
        check_interrupt(*c.base);
        if (c.at_eof || c.kind == input_none)
            return -1;
        if (c.kind == input_console)
            fill_from_console(c);
        else
            fill_from_file(c);
        check_interrupt(*c.base);
    }
    return static_cast<unsigned char>(c.ahead[c.ahead_pos++]);
}

static int next_answer_char(void* c) { return next_char(*static_cast<WinConsole*>(c)); }

int win_console_answer(WinConsole& c, char* buf, int size)
{
    return gather_answer(next_answer_char, &c, buf, size);
}

#include "win/host_win.h"

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "base/abort.h"
#include "base/base.h"
#include "base/console.h"
#include "host/compress_deflate.h"
#include "packet/link.h"
#include "transfer/session.h"
#include "win/charset_win.h"
#include "win/fileport_win.h"

static WinHost* host_at = nullptr;

// Whatever way the process ends, the line and the console go back as found.
static void host_cleanup()
{
    if (!host_at)
        return;
    if (host_at->base)
        con_release(*host_at->base);  // the status line as last drawn, if it was held back
    win_line_close(host_at->line);
    win_console_restore(host_at->console);
    win_services_restore(host_at->services);
}

// Runs on a thread of the system's own: it only raises the flag and wakes
// the wait, which ends the run on the main thread.
static BOOL WINAPI on_control(DWORD event)
{
    switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
        note_interrupt();
        if (host_at && host_at->wake_event)
            SetEvent(host_at->wake_event);
        return TRUE;
    case CTRL_CLOSE_EVENT:
        // The console window closes: the process ends when this returns,
        // so the main thread gets a moment to tell the other end.
        note_interrupt();
        if (host_at && host_at->wake_event)
            SetEvent(host_at->wake_event);
        Sleep(3000);
        return TRUE;
    default:
        return FALSE;
    }
}

void win_host_use(WinHost& host) { host_at = &host; }

void win_host_init(WinHost& host)
{
    static int done = 0;
    win_host_use(host);
    host.wake_event = CreateEventW(nullptr, FALSE, FALSE, nullptr);  // auto-reset: one wait takes it
    win_console_open(host.console, host.wake_event);
    win_services_open(host.services, &host.console);
    if (!host.files)
        host.files = new (std::nothrow) WinFiles();
    SetConsoleCtrlHandler(on_control, TRUE);
    if (!done) {
        done = 1;
        std::atexit(host_cleanup);
    }
}

void win_host_reach(WinHost& host, Base& base)
{
    host.base = &base;
    host.console.base = &base;
    host.line.base = &base;
}

void win_host_tables(Session& s)
{
    s.records.compress[0] = &compress_with_deflate;  // no zstd for MinGW
    s.names.charset = &win_charset;
    s.xfer.text_cr_lf = 1;         // a text file received is written with CR LF, as Windows keeps text
    s.xfer.time_steps_100ns = 1;   // FILETIME's step
    static WinFiles fallback;  // a host not initialised (a test's) still has its files
    static FilePort port;
    port = win_file_port(host_at && host_at->files ? host_at->files : &fallback);
    s.xfer.files = &port;
}

void win_host_services(Session& s)
{
    if (host_at) {
        win_host_reach(*host_at, s.base);
        use_win_services(s.base, host_at->services);
    }
    win_host_tables(s);
}

// What the screen and the log say of the run: the line as opened, and when.
static void tell_line_name(LineName& line)
{
    snprintf(line.name, sizeof line.name, "%s", host_at->line.name);
    SYSTEMTIME t;
    GetSystemTime(&t);
    snprintf(line.opened_at, sizeof line.opened_at, "%04u-%02u-%02u %02u:%02u:%02u UTC", t.wYear, t.wMonth, t.wDay,
             t.wHour, t.wMinute, t.wSecond);
}

static void say_error(const char* text)
{
    HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
    DWORD wrote = 0;
    WriteFile(err, text, static_cast<DWORD>(strlen(text)), &wrote, nullptr);
    WriteFile(err, "\n", 1, &wrote, nullptr);
}

int win_open_line(KeepLineFn keep, Link& link)
{
    WinLine& L = host_at->line;
    L.base = link.base;
    L.wake_event = host_at->wake_event;
    L.console_in = win_console_wait_handle(host_at->console);
    L.console_key = win_console_key;
    L.console_ctx = &host_at->console;
    // ferry_run has put --line and --speed there, or else the environment's.
    if (win_line_open(L, link.line.asked, link.line.speed) < 0) {
        say_error(L.error);
        return win_line_status(L);
    }
    tell_line_name(link.line);
    win_line_drop_stale(L, keep);
    use_channel(link, &win_line_channel, &L);
    return 0;
}

void win_host_finish() { host_cleanup(); }

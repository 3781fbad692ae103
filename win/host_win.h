// The Win32 platform: what the program needs from Windows.
// - WinHost: the platform's own state, made by the main routine for the
//   whole process (the Ctrl-C handler and the exit handler reach it): the
//   console's input, the screen and the other services, the wake event, the
//   files and the line.
// - win_host_init: hands the host over, makes the wake event, takes the
//   standard streams (the console's VT sequences on where it takes them),
//   and catches Ctrl-C, Ctrl-Break and the console's close: the handler only
//   sets the core's interrupt flag and the wake event the waits watch, so
//   the run ends the orderly way (User abort, the terminate packet, the
//   port and the console put back).
// - win_host_services: the run's tables put in its session: the files
//   (win/fileport_win.h), the charset (code page 932 on the wire,
//   win/charset_win.h), compression (deflate), and, in the session's base,
//   the services the core takes (win/services_win.h).
// - win_open_line: opens the line that --line or FERRY_LINE names
//   (win/line_win.h) and puts it in force on link. Returns 0, or prints one
//   line on standard error naming the line and the reason and returns the
//   exit status of it (253 as on POSIX).
// - win_host_finish: the line closed, the console given back as found.
#pragma once
#include "base/services.h"
#include "packet/channel.h"
#include "win/console_win.h"
#include "win/line_win.h"
#include "win/services_win.h"

struct Session;
struct WinFiles;

struct WinHost {
    WinConsole console;
    WinServices services;
    WinLine line;                // the serial line: the channel's context once opened
    WinFiles* files = nullptr;   // the file port's state, made at init
    void* wake_event = nullptr;  // set by the Ctrl-C handler, watched by every wait
    Base* base = nullptr;        // the run's bottom part, once attached
};

// The host's routines work on host from now on; nothing is opened.
void win_host_use(WinHost& host);
void win_host_init(WinHost& host);
// The host's objects (the console's input, the line) reach base from now on.
void win_host_reach(WinHost& host, Base& base);
// The session's tables alone (files, charset, compression).
void win_host_tables(Session& s);
void win_host_services(Session& s);
int win_open_line(KeepLineFn keep, Link& link);
void win_host_finish();

// The POSIX host: what the program needs from the machine it runs on.
// - Host: the host's own state, made by the main routine and handed to the
//   host's routines by host_use (or host_init): the console's input, the
//   device's lock, the wake pipe, the download directory, the screen and the
//   line.
//   It must outlive every call of the host, the exit handlers and the
//   signal handlers included: the main routine makes it once, for the process.
// - host_init: hands the host over (host_use), then signals (host/signals.h:
//   handlers only set flags), the console's input and the core's console
//   over the screen.
// - host_services: the run's tables, put in its session: compression
//   (zstd), the charset conversion (iconv) and the files; and, in the
//   session's base, the services the core takes: the console, the clocks,
//   the log's file, the environment and the fault (host/services_posix.h),
//   which the host's console input and line then reach too (host_attach).
// - host_open_line: opens the line that --line or FERRY_LINE names (locked in the
//   directory FERRY_LOCK_DIR names, /var/lock by default) and makes the driver
//   over it the serial channel on link. Returns 0, or prints one line on standard error
//   naming the line and the reason and returns the line-error exit status.
//   With the stdio line the screen goes to standard error and the console is
//   the controlling terminal. What waited on the line before the run is
//   dropped, but for the lines that keep (when not null) says to leave.
// - host_finish: gives the console back as it was found.
#pragma once
#include "base/services.h"
#include "host/downdir.h"
#include "host/keyboard.h"
#include "host/line.h"
#include "host/lock.h"
#include "host/services_posix.h"
#include "host/wake.h"

struct Host {
    HostConsole console;
    HostLock lock;
    HostWake wake;
    DownDir downdir;
    PosixScreen screen;
    HostLine line;  // the serial line: the channel's context once opened
    ConsoleService console_service;  // the core's console, over screen and console
    Base* base = nullptr;  // the run's bottom part, once attached
};

// The host's routines work on host from now on; nothing is opened.
void host_use(Host& host);

struct SerialChannel;
// The channel host_open_line puts in force (its context is the host's line): for
// a test program that wraps some of its operations.
extern const SerialChannel host_channel;

void host_init(Host& host);
// The host's objects (the console's input, the line) reach base from now on.
void host_reach(Host& host, Base& base);
// host_reach, and the POSIX services, with the host's console, in force in base.
void host_attach(Host& host, Base& base);
struct Session;
// The session's tables alone (compression, the charset, the files), which
// host_services puts in too.
void host_tables(Session& s);
void host_services(Session& s);
struct Link;
int host_open_line(int (*keep)(const char* line), Link& link);
void host_finish();

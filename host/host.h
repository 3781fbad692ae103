// The POSIX host: what the program needs from the machine it runs on.
// - host_init: signals (host/signals.h: handlers only set flags), the clock,
//   the console and the answer reader.
// - host_services: the services the core takes, put in a run's session:
//   the files, compression (zstd) and the charset conversion (iconv).
// - host_open_line: opens the line that --line or FERRY_LINE names (locked in the
//   directory FERRY_LOCK_DIR names, /var/lock by default) and makes the driver
//   over it the serial channel on link. Returns 0, or prints one line on standard error
//   naming the line and the reason and returns the line-error exit status.
//   With the stdio line the screen goes to standard error and the console is
//   the controlling terminal. What waited on the line before the run is
//   dropped, but for the lines that keep (when not null) says to leave.
// - host_finish: gives the console back as it was found.
#pragma once

struct SerialChannel;
// The channel host_open_line puts in force (its context is &host_line): for
// a test program that wraps some of its operations.
extern const SerialChannel host_channel;

void host_init();
struct Session;
void host_services(Session& s);
struct Link;
int host_open_line(int (*keep)(const char* line), Link& link);
void host_finish();

// The main routine, apart from the process's own main() so tests can run it.
#pragma once
#include <cstdint>

#include "base/abort.h"
#include "packet/channel.h"

struct Session;


// What the platform puts in a new session before the run: its file port,
// its compression and charset tables.
typedef void (*SetupFn)(Session& s);

// Runs one whole command line (argv[0] is the program name) and returns the
// process exit status, on a session of its own made at program start and
// given to setup. When the mode needs the line (s or r), the settings
// (FERRY_CHARSET) are read and open_line is called.
int ferry_main(int argc, char** argv, SetupFn setup, OpenLineFn open_line);
// The same on a session made by the caller; null open_line means the
// channel and the settings are already in place (tests keep the defaults).
int ferry_run(Session& s, int argc, char** argv, OpenLineFn open_line);

// What the main routine does at its abort point: keeps what came of a file
// being received for a resume, closes the open file.
void clean_up_after_abort(Session& s);

// What the main routine does after the file loop or an abort: sends the
// terminate packet where the code calls for it and returns the final code.
int16_t finish_run(Session& s, int16_t code);

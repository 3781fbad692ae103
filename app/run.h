// The main routine, apart from the process's own main() so tests can run it.
#pragma once
#include <cstdint>

#include "base/abort.h"
#include "packet/channel.h"

struct Session;


// Runs one whole command line (argv[0] is the program name) and returns the
// process exit status. When the mode needs the line (s or r), the settings
// (FERRY_CHARSET) are read and open_line is called; null means the channel
// and the settings are already in place (tests keep the defaults).
int ferry_main(int argc, char** argv, OpenLineFn open_line);

// Puts every subsystem's state back as at program start: options, mends,
// transfer state, both sides, the line reader, the driver, the interrupt.
void reset_run_state();

// What the main routine does at its abort point: keeps what came of a file
// being received for a resume, closes the open file.
void clean_up_after_abort(Session& s);

// What the main routine does after the file loop or an abort: sends the
// terminate packet where the code calls for it and returns the final code.
int16_t finish_run(Session& s, int16_t code);

// The main routine, apart from the process's own main() so tests can run it.
#pragma once
#include <cstdint>

enum { exit_line_error = 253 };

using OpenLineFn = int (*)();

// Runs one whole command line (argv[0] is the program name) and returns the
// process exit status. open_line is called only when the mode needs the line
// (s or r); null means the channel is already in place.
int ferry_main(int argc, char** argv, OpenLineFn open_line);

// Puts every subsystem's state back as at program start: options, mends,
// transfer state, both sides, the line reader, the driver, the interrupt.
void reset_run_state();

// What the main routine does after the file loop or an abort: sends the
// terminate packet where the code calls for it and returns the final code.
int16_t finish_run(int16_t code);

// The main routine, apart from the process's own main() so tests can run it.
#pragma once
#include <cstdint>

// Opens the line; what waited on it before the run is dropped but for the
// lines keep (when not null) says may be meant for this run.
using KeepLineFn = int (*)(const char* line);
using OpenLineFn = int (*)(KeepLineFn keep);

// Runs one whole command line (argv[0] is the program name) and returns the
// process exit status. When the mode needs the line (s or r), the settings
// (FERRY_CHARSET) are read and open_line is called; null means the channel
// and the settings are already in place (tests keep the defaults).
enum { exit_line_error = 253 };  // the line or a setting could not be set up
int ferry_main(int argc, char** argv, OpenLineFn open_line);

// The line of this run: --line and --speed before the mode word, else
// FERRY_LINE and FERRY_SPEED (null: the host's default). The host fills in
// the name it opened and the date, for the screen and the log.
struct RunLine {
    const char* line;
    const char* speed;
    char name[256];
    char date[40];
    int lines_heard;  // lines from the other end that decoded
    int lines_bad;    // lines that did not
    int wait_told;    // the screen has named the line after a silent line wait
};
extern RunLine run_line;

// Every line read from the other end comes here, with what it gave (a length,
// bad_check or timed_out): the first line wait that passes while nothing has
// been heard names the line on the screen.
void note_line_read(int16_t result);

// What ended the run, said by the place that ends it when the abort code
// alone would not tell (a disk error ends as a user abort does); the first
// one said is the one the log gets.
void note_abort_cause(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Puts every subsystem's state back as at program start: options, mends,
// transfer state, both sides, the line reader, the driver, the interrupt.
void reset_run_state();

// What the main routine does after the file loop or an abort: sends the
// terminate packet where the code calls for it and returns the final code.
int16_t finish_run(int16_t code);

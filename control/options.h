// The options the command line sets, fixed before the transfer starts and
// read by the file loops and the progress display.
#pragma once

struct Options {
    char transfer_mode;      // 'b' or 't'
    int graph_progress;
    int overwrite_existing;
    int quiet;               // no progress: only file lines, results and errors
    int original_only;       // never the fast mode, even with a ferry at the other end
};
extern Options opt;

// Applies the option letters that follow the mode letter: g, o, t; any other
// character is ignored.
void apply_option_letters(const char* letters);
// Back to the options at program start.
void reset_options();

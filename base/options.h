// The options the command line sets, fixed before the transfer starts and
// read by the file loops and the progress display.
#pragma once

struct Options {
    char transfer_mode;      // 'b' or 't'
    int graph_progress;
    int overwrite_existing;
    int quiet;               // no progress: only file lines, results and errors
    int original_only;       // never the fast mode, even with a ferry at the other end
    // The fast mode's file features, each of which a letter turns off.
    int no_times;            // m: modification time and execute bit neither sent nor set
    int no_compress;         // z: file data go as they are
    int no_resume;           // w: a file sent again after a break starts again from byte 0
    int existing;            // FERRY_EXISTING: what becomes of a file whose name is taken (transfer/existing.h)
};
// Applies the option letters that follow the mode letter: g, o, t, q, p, m, z, w; any other
// character is ignored.
void apply_option_letters(Options& opt, const char* letters);
// The options at program start.
Options options_at_start();

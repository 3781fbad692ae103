/*
 * Sets the start options and switches them by letter; no letter undoes another, so order and
 * repeats do not matter.
 */
#include "base/options.h"

void apply_option_letters(Options& opt, const char* letters)
{
    for (const char* p = letters; *p; ++p) {
        switch (*p) {
        case 'g': opt.graph_progress = 1; break;
        case 'o': opt.overwrite_existing = 1; break;
        case 't': opt.transfer_mode = 't'; break;
        case 'q': opt.quiet = 1; break;
        case 'p': opt.original_only = 1; break;
        case 'm': opt.no_times = 1; break;
        case 'z': opt.no_compress = 1; break;
        case 'w': opt.no_resume = 1; break;
        default: break;
        }
    }
}

// In field order: 'b' is transfer_mode, the last 0 existing.
Options options_at_start() { return Options{'b', 0, 0, 0, 0, 0, 0, 0, 0}; }

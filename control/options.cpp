#include "control/options.h"

#include "transfer/state.h"

void apply_option_letters(const char* letters)
{
    for (const char* p = letters; *p; ++p) {
        switch (*p) {
        case 'g': opt.graph_progress = 1; break;
        case 'o': opt.overwrite_existing = 1; break;
        case 't': opt.transfer_mode = 't'; break;
        default: break;
        }
    }
}

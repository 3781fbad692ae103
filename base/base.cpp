/*
 * Sets the start values; with held_len 0, held's bytes are never read.
 */
#include "base/base.h"

void base_start(Base& base)
{
    base.opt = options_at_start();
    set_all_mends(base.mends, 1);
    base.services = Services{};
    base.con.held_len = 0;
    base.con.line_shown = 0;
    base.abort_point = nullptr;
}

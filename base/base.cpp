#include "base/base.h"

void base_start(Base& base)
{
    base.opt = options_at_start();
    set_all_mends(base.mends, 1);
}

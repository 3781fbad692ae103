#include "base/mends.h"

Mends mends = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};

void set_all_mends(int on)
{
    const int v = on ? 1 : 0;
    mends = Mends{v, v, v, v, v, v, v, v, v, v, v, v, v};
}

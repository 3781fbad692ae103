/*
 * Gives all mends one value, with any nonzero on stored as 1.
 */
#include "base/mends.h"

void set_all_mends(Mends& mends, int on)
{
    const int v = on ? 1 : 0;
    mends = Mends{v, v, v, v, v, v, v, v, v, v, v, v, v};
}

// The bottom room's part of a run: the options the command line set and the
// mends in force. The session holds it, and the packet room reaches it
// through its link (Link::base).
#pragma once
#include "base/mends.h"
#include "base/options.h"

struct Base {
    Options opt;
    Mends mends;
};

// As at program start: the default options, every mend on.
void base_start(Base& base);

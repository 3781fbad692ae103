// The bottom room's part of a run: the options the command line set, the
// mends in force, the platform's services in force, the console's buffers
// and the abort point. The session holds it, and the packet room reaches it
// through its link (Link::base); the host's objects keep a pointer to it.
#pragma once
#include "base/abort.h"
#include "base/console.h"
#include "base/mends.h"
#include "base/options.h"
#include "base/services.h"

struct Base {
    Options opt;
    Mends mends;
    Services services;          // the platform's tables (none until it installs them)
    ConsoleBuffers con;         // the piece being formatted and the held text
    AbortPoint* abort_point;    // where an abort lands, or null
};

// As at program start: the default options, every mend on, no services,
// nothing held and no abort point.
void base_start(Base& base);

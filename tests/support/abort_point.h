// A test's own abort point: runs fn and returns the abort code it ended
// with, or 0 when it returned. What the main routine cleans up after an
// abort (the file kept for a resume, the open file) is cleaned up here too.
// Nothing with a destructor that fn makes may be alive at the abort.
#pragma once
#include <csetjmp>

#include "app/run.h"
#include "base/abort.h"
#include "transfer/session.h"

template <class Fn>
int run_until_abort(Session& s, Fn&& fn)
{
    AbortPoint here;
    AbortPoint* outer = abort_point_swap(s.base, &here);
    int code = setjmp(here.where);
    if (code == 0)
        fn();
    else
        clean_up_after_abort(s);
    abort_point_swap(s.base, outer);
    return code;
}

// ferry-plain: ferry with every mend switched off, so that it keeps the
// original protocol's rules to the letter, including its weak spots. It is
// the peer that does not help: the tests and the soak run ferry against it to
// prove each mend works with the original program at the other end.
#include "app/run.h"
#include "base/mends.h"
#include "host/host.h"
#include "transfer/session.h"

static void plain_services(Session& s)
{
    host_services(s);
    set_all_mends(s.base.mends, 0);
    s.base.opt.original_only = 1;  // and no fast mode: the original protocol alone
}

int main(int argc, char** argv)
{
    static Host host;  // the host's state, for the whole process
    host_init(host);
    int status = ferry_main(argc, argv, plain_services, host_open_line);
    host_finish();
    return status;
}

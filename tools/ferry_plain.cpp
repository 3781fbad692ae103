// ferry-plain: ferry with every mend switched off, so that it keeps the
// original protocol's rules to the letter, including its weak spots. It is
// the peer that does not help: the tests and the soak run ferry against it to
// prove each mend works with the original program at the other end.
#include "base/mends.h"
#include "base/options.h"
#include "app/run.h"
#include "host/host.h"

int main(int argc, char** argv)
{
    static Host host;  // the host's state, for the whole process
    host_init(host);
    set_all_mends(0);
    opt.original_only = 1;  // and no fast mode: the original protocol alone
    int status = ferry_main(argc, argv, host_services, host_open_line);
    host_finish();
    return status;
}

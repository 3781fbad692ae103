// ferry without the receiver's early failure reply: it waits out the line
// wait instead, as a receiver does that only answers what it sees. Built by
// tools/bench-recovery.sh to measure what the early reply gains.
#include "app/run.h"
#include "host/host.h"
#include "transfer/session.h"

static void recovery_services(Session& s)
{
    host_services(s);
    s.base.mends.fast_recovery = 0;
}

int main(int argc, char** argv)
{
    static Host host;  // the host's state, for the whole process
    host_init(host);
    int status = ferry_main(argc, argv, recovery_services, host_open_line);
    host_finish();
    return status;
}

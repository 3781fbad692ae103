// ferry without the receiver's early failure reply: it waits out the line
// wait instead, as a receiver does that only answers what it sees. Built by
// tools/bench-recovery.sh to measure what the early reply gains.
#include "base/mends.h"
#include "app/run.h"
#include "host/host.h"

int main(int argc, char** argv)
{
    mends.fast_recovery = 0;
    static Host host;  // the host's state, for the whole process
    host_init(host);
    int status = ferry_main(argc, argv, host_services, host_open_line);
    host_finish();
    return status;
}

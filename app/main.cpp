#include "app/run.h"
#include "host/host.h"

int main(int argc, char** argv)
{
    // The host's state is the main routine's, for the whole process: the
    // exit and signal handlers put the terminal and the line back with it.
    static Host host;
    host_init(host);
    int status = ferry_main(argc, argv, host_services, host_open_line);
    host_finish();
    return status;
}

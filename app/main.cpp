#include "app/run.h"
#include "host/host.h"

int main(int argc, char** argv)
{
    host_init();
    int status = ferry_main(argc, argv, host_services, host_open_line);
    host_finish();
    return status;
}

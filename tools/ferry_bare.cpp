// ferry-bare: ferry as on a platform that offers the core no compression
// and no charset conversion (transfer/compress.h, transfer/charset.h): the
// peer that the tests of a core without its services run against.
#include "app/run.h"
#include "host/host.h"
#include "transfer/session.h"

static void bare_services(Session& s)
{
    host_services(s);
    for (const Compressor*& c : s.records.compress)
        c = nullptr;
    s.names.charset = nullptr;
}

int main(int argc, char** argv)
{
    static Host host;  // the host's state, for the whole process
    host_init(host);
    int status = ferry_main(argc, argv, bare_services, host_open_line);
    host_finish();
    return status;
}

// ferry-deflate: ferry as on a platform whose only compressor is deflate
// (a build where zstd is not to be had): the peer that the tests of the
// second method run the real ferry against.
#include "app/run.h"
#include "host/compress_deflate.h"
#include "host/host.h"
#include "transfer/session.h"

static void deflate_services(Session& s)
{
    host_services(s);
    for (const Compressor*& c : s.records.compress)
        c = nullptr;
    s.records.compress[0] = &compress_with_deflate;
}

int main(int argc, char** argv)
{
    static Host host;  // the host's state, for the whole process
    host_init(host);
    int status = ferry_main(argc, argv, deflate_services, host_open_line);
    host_finish();
    return status;
}

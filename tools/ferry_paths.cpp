// ferry-paths: ferry whose tree (ferry s DIR) goes with paths of the test's
// choosing, in place of its own: the hostile peer that the tests of the
// receiver's tree rules run against. FERRY_TEST_PATHS holds them, one per
// entry in the order the tree goes (the directory first, then what is in
// it, sorted), separated by '|'; entries beyond them keep their own.
#include <cstdlib>
#include <string>

#include "app/run.h"
#include "host/host.h"
#include "transfer/session.h"

static std::string paths, current;
static size_t at = 0;

static const char* chosen_path(const char* own)
{
    if (at > paths.size()) {
        current = own;
        return current.c_str();
    }
    const size_t bar = paths.find('|', at);
    current = paths.substr(at, bar == std::string::npos ? std::string::npos : bar - at);
    at = bar == std::string::npos ? paths.size() + 1 : bar + 1;
    return current.c_str();
}

static void paths_services(Session& s)
{
    host_services(s);
    s.tree_path_as_sent = chosen_path;
}

int main(int argc, char** argv)
{
    const char* given = std::getenv("FERRY_TEST_PATHS");
    paths = given ? given : "";
    static Host host;  // the host's state, for the whole process
    host_init(host);
    int status = ferry_main(argc, argv, paths_services, host_open_line);
    host_finish();
    return status;
}

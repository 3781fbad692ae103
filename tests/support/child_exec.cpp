/*
 * Turns an already forked child into the program under test.
 */
#include "support/child_exec.h"

#include <unistd.h>

#include <cstdlib>

void exec_child(const std::vector<std::string>& argv, const std::vector<std::pair<std::string, std::string>>& env,
                int keep)
{
    for (const auto& kv : env)
        setenv(kv.first.c_str(), kv.second.c_str(), 1);
    for (int fd = 3; fd < 256; ++fd)
        if (fd != keep)
            close(fd);
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    // Reached only when execv fails; _exit skips the exit handlers and stdio buffers inherited
    // from the parent.
    _exit(127);
}

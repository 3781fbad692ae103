/*
 * Gives a test its own current directory and puts the old one back afterwards.
 */
#include "support/work_dir.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace fs = std::filesystem;

#if defined(_WIN32)
#include <io.h>
// MinGW has no mkdtemp: a name made unique by _mktemp_s, then made.
static char* mkdtemp(char* templ)
{
    return _mktemp_s(templ, std::strlen(templ) + 1) == 0 && fs::create_directory(templ) ? templ : nullptr;
}
#endif

bool WorkDir::enter(const char* tag)
{
    std::string templ = (fs::temp_directory_path() / (std::string("ferry_") + tag + "_XXXXXX")).string();
    if (!mkdtemp(&templ[0]))
        return false;
    // Set only once the directory exists, so leave does nothing after a failed enter.
    root = templ;
    old_cwd = fs::current_path();
    fs::current_path(root);
    return true;
}

void WorkDir::leave()
{
    if (root.empty())
        return;
    // Step out first: Windows will not remove a process's current directory.
    fs::current_path(old_cwd);
    fs::remove_all(root);
    root.clear();
}

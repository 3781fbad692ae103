#include "support/work_dir.h"

#include <cstdlib>
#include <string>

namespace fs = std::filesystem;

bool WorkDir::enter(const char* tag)
{
    std::string templ = (fs::temp_directory_path() / (std::string("ferry_") + tag + "_XXXXXX")).string();
    if (!mkdtemp(&templ[0]))
        return false;
    root = templ;
    old_cwd = fs::current_path();
    fs::current_path(root);
    return true;
}

void WorkDir::leave()
{
    if (root.empty())
        return;
    fs::current_path(old_cwd);
    fs::remove_all(root);
    root.clear();
}

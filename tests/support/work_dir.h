// A fresh directory under the system's temporary one for a test to work in:
// entered at the start, and left with all it holds removed at the end.
#pragma once
#include <filesystem>

struct WorkDir {
    std::filesystem::path root, old_cwd;
    // Makes ferry_TAG_XXXXXX and enters it; false when it cannot be made.
    bool enter(const char* tag);
    void leave();
};

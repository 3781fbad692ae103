// The names the DOS disk holds where the core's cannot be 8.3 names.
#include <cstdio>
#include <cstring>

#include "dos/dos.h"

// A part file's name, NAME.part for the core, cannot be an 8.3 name: on
// the disk it is NAME with the extension's third letter $ (NOTE.TXT.part
// is NOTE.TX$, README.part README.$$$).
const char* dos_disk_name(const char* name, char* out, size_t size)
{
    const size_t n = std::strlen(name);
    if (n < 6 || std::strcmp(name + n - 5, ".part") != 0 || n - 5 >= size)
        return name;
    std::memcpy(out, name, n - 5);
    out[n - 5] = 0;
    char* dot = std::strrchr(out, '.');
    if (!dot) {
        std::snprintf(out + n - 5, size - (n - 5), ".$$$");
    } else {
        const size_t ext = std::strlen(dot + 1);
        if (ext >= 3)
            dot[3] = '$', dot[4] = 0;
        else
            std::snprintf(dot + 1 + ext, size - static_cast<size_t>(dot + 1 + ext - out), "%s", ext == 2 ? "$" : ext == 1 ? "$$" : "$$$");
    }
    return out;
}

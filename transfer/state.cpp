#include "transfer/state.h"

#include <cstring>

TransferState xfer;
Options opt = {'b', 0, 0};
FILE* current_file = nullptr;
const char* const erase_to_eol = "\x1b[K";

void close_current()
{
    if (current_file) {
        std::fclose(current_file);
        current_file = nullptr;
    }
}

void reset_state()
{
    std::memset(&xfer, 0, sizeof xfer);
    xfer.window_size = 4;
    opt = Options{'b', 0, 0};
    close_current();
}

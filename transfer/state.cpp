#include "transfer/state.h"

#include <cstring>

TransferState xfer;
FILE* current_file = nullptr;
static Link the_link = {};

Link& run_link() { return the_link; }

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
    close_current();
}

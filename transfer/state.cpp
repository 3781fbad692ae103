#include "transfer/state.h"

#include <cstring>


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

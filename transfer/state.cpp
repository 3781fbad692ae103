#include "transfer/state.h"

#include <cstring>

TransferState xfer;
int current_file = -1;
static Link the_link = {};

Link& run_link() { return the_link; }

void close_current()
{
    if (current_file >= 0) {
        files().close(files().ctx, current_file);
        current_file = -1;
    }
}

void reset_state()
{
    const FilePort* port = xfer.files;
    std::memset(&xfer, 0, sizeof xfer);
    xfer.files = port;
    xfer.window_size = 4;
    close_current();
}

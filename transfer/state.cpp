#include "transfer/state.h"

#include <cstring>

#include "transfer/session.h"

void close_current(Session& s)
{
    int& current_file = s.current_file;
    if (current_file >= 0) {
        const FilePort& port = *s.xfer.files;
        port.close(port.ctx, current_file);
        current_file = -1;
    }
}

void reset_state(Session& s)
{
    TransferState& xfer = s.xfer;
    const FilePort* port = xfer.files;
    std::memset(&xfer, 0, sizeof xfer);
    xfer.files = port;
    xfer.window_size = 4;
    close_current(s);
}

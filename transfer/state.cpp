#include "transfer/state.h"

#include <cstring>

#include "transfer/session.h"

void close_current(Session& s)
{
    FILE*& current_file = s.current_file;
    if (current_file) {
        std::fclose(current_file);
        current_file = nullptr;
    }
}

void reset_state(Session& s)
{
    TransferState& xfer = s.xfer;
    std::memset(&xfer, 0, sizeof xfer);
    xfer.window_size = 4;
    close_current(s);
}

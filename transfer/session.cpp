/*
 * Sets a Session's parts in place at the start and closes what it holds at the end.
 */
#include "transfer/session.h"

void session_start(Session& s)
{
    base_start(s.base);
    link_init(s.link);
    // Points into this same Session: a copy's link would still use the first one's base.
    s.link.base = &s.base;
    s.xfer = TransferState{};
    s.xfer.window_size = 4;
    // Not 0, which close_current would close as an open handle.
    s.current_file = -1;
    s.sender = SenderState{};
    s.walk.depth = 0;
    name_arena_reset(s.tree_names);
    s.receiver = receiver_at_start();
    s.fast = fast_at_start();
    s.fast_sender = FastSender{};
    s.fast_receiver = FastReceiver{};
    s.records = RecordState{};
    s.packed = RecordCounts{};
    s.last_redraw_ms = INT64_MIN / 2;  // the first redraw shows at once
    s.record_tuning = record_tuning_default;
    s.names = NamesState{};
    s.receive_race_hook = nullptr;
    s.tree_path_as_sent = nullptr;
}

void session_end(Session& s)
{
    receive_let_go(s);
    close_current(s);
    names_close(s.names);
}

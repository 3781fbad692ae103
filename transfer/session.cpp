#include "transfer/session.h"

void session_start(Session& s)
{
    s.xfer = TransferState{};
    s.current_file = -1;
    s.sender = SenderState{};
    s.receiver = receiver_at_start();
    s.fast = fast_at_start();
    s.fast_sender = FastSender{};
    s.fast_receiver = FastReceiver{};
    s.records = RecordState{};
    s.record_tuning = record_tuning_default;
    s.names = NamesState{};
    s.receive_race_hook = nullptr;
    s.tree_path_as_sent = nullptr;
}

// The one session, until every routine is given it by its caller.
static Session the_session;
static const int the_session_started = (session_start(the_session), 0);

Session& run_session() { return the_session; }
Link& run_link() { return the_session.link; }

// The names the routines not yet given the session reach its parts by.
TransferState& xfer = the_session.xfer;
int& current_file = the_session.current_file;
SenderState& sender = the_session.sender;
ReceiverState& receiver = the_session.receiver;
FastState& fast = the_session.fast;
RecordState& records = the_session.records;
RecordTuning& record_tuning = the_session.record_tuning;
NamesState& names_state = the_session.names;
void (*&receive_race_hook)(const char* path) = the_session.receive_race_hook;
const char* (*&tree_path_as_sent)(const char* path) = the_session.tree_path_as_sent;

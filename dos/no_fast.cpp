// The fast mode's rooms are left out of the DOS build until their code
// fits the 64 KB code segment: these take their place, for a run that keeps
// to the original protocol (option p, which dos_services sets). None of the
// data routines can be reached then; the offer and the header carry nothing
// of the fast mode, and what reads them finds nothing.
#include "transfer/fast.h"
#include "transfer/fast_estimators.h"
#include "transfer/profile.h"
#include "transfer/receiver.h"
#include "transfer/records.h"
#include "transfer/session.h"

static int send_start(Session&, const char*, int64_t) { return -1; }
static int send_room(Session&) { return 0; }
static void send_block(Session&, const uint8_t*, int) {}
static int send_finish(Session&) { return 0; }
static int32_t send_shown(Session&) { return 0; }
const SendProfile fast_send = {send_start, send_room, send_block, send_finish, send_shown};

static void receive_start(Session&, const HeaderInfo&) {}
static void receive_created(Session&) {}
static int receive_next(Session&, const uint8_t**) { return 0; }
static int receive_finish(Session&) { return 0; }
const ReceiveProfile fast_receive = {receive_start, receive_created, receive_next, receive_finish};

void fast_send_end(Session&, const char*) {}
void fast_batch_send_meta(Session&, const char*, int64_t) {}
int fast_batch_verdict(Session&) { return 0; }
void fast_batch_await(Session&, Packet&, HeaderInfo&) {}
const char* fast_refusal_reason(Session&) { return ""; }
void fast_receive_end(Session&) {}
int fast_late_end_frame(Session&, const char*) { return 0; }
int fast_early_meta_frame(Session&, const char*) { return 0; }
void fast_refuse_file(Session&, const char*) {}
int records_can_compress(Session&) { return 0; }

RoundTrips round_trips_start() { return RoundTrips(); }
RateMeter rate_start() { return RateMeter(); }
LossMeter loss_start() { return LossMeter(); }
const RecordTuning record_tuning_default = {};

// transfer/fast.cpp, transfer/fast_frames.cpp and packet/fastcode.cpp: the
// offer and the header go without the fast mode's item, and no line reads as
// a fast frame.
FastState fast_at_start() { return FastState{}; }
int fast_offer_item(Session&, uint8_t*, int length) { return length; }
void fast_read_offer(const uint8_t*, int, FastPeer&) {}
int fast_header_extension(Session&, uint8_t*, int length, int) { return length; }
int fast_read_header(const uint8_t*, int, uint32_t*) { return 0; }
int fast_batch_going(Session&) { return 0; }
void send_fast_terminate(Session&) {}
int fast_decode(const char*, uint8_t*) { return -1; }

// The CRC-32 a kept part file is checked with, a bit at a time (the fast
// coder's tables are not here).
uint32_t crc32_update(uint32_t reg, const uint8_t* bytes, size_t n)
{
    for (size_t i = 0; i < n; ++i) {
        reg ^= bytes[i];
        for (int bit = 0; bit < 8; ++bit)
            reg = (reg >> 1) ^ (0xedb88320u & (0u - (reg & 1)));
    }
    return reg;
}

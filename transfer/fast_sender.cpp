// The fast mode's sending side: the file's metadata and the receiver's
// answer, blocks through a window of bytes whose size follows the damage the
// line shows, resends of what is asked for or of the oldest block when the
// line goes quiet, and the end of the file and of the transfer, each
// confirmed by the receiver.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "base/abort.h"
#include "base/console.h"
#include "base/options.h"
#include "packet/channel.h"
#include "packet/line.h"
#include "packet/log.h"
#include "transfer/fast.h"
#include "transfer/fast_compact.h"
#include "transfer/names.h"
#include "transfer/fast_estimators.h"
#include "transfer/fast_frames.h"
#include "transfer/fast_sender.h"
#include "transfer/flight_ring.h"
#include "transfer/profile.h"
#include "transfer/progress.h"
#include "transfer/records.h"
#include "transfer/sender.h"
#include "transfer/session.h"
#include "transfer/state.h"

namespace {

// The phases, by their short names.
constexpr FastSender::Phase awaiting_taken = FastSender::awaiting_taken, sending = FastSender::sending,
                            awaiting_result = FastSender::awaiting_result, awaiting_done = FastSender::awaiting_done,
                            refused = FastSender::refused;


int64_t now_ms(Session& s) { return clock_ms(s.base); }

// The receiver has taken something new: the give-up time and the
// retransmission time start again.
void progressed(Session& s) { s.fast_sender.progress_ms = s.fast_sender.timer_ms = now_ms(s); }

// The round trips, the rate's best and the damage carry over; the span the
// rate is measured over begins again with the file.
void carry_line(Session& s, const FastSender& last)
{
    FastSender& fs = s.fast_sender;
    fs.trips = last.trips;
    fs.meter.rate = last.meter.rate;
    fs.loss = last.loss;
}

void add_sample(Session& s, int64_t ms) { round_trips_add(s.fast_sender.trips, ms); }

void measure_rate(Session& s)
{
    FastSender& fs = s.fast_sender;
    rate_measure(fs.meter, now_ms(s), fs.acked, round_trips_shortest(fs.trips));
}

// Enough to keep the line busy, and not so much that a line whose system
// buffers take all we write (a pty, a socket) holds an answer back behind
// seconds of older blocks.
int64_t in_flight_limit(Session& s, int block)
{
    const FastSender& fs = s.fast_sender;
    return flight_limit(fs.meter.rate, round_trips_shortest(fs.trips), block, fs.window);
}

// Bytes out that the receiver does not hold.
int64_t in_flight(Session& s)
{
    const FastSender& fs = s.fast_sender;
    return static_cast<int64_t>(fs.sent - fs.acked) - fs.held_bytes;
}

// How long the line may stay quiet before the oldest thing unanswered goes
// again, so that a lost block never costs the line wait.
int64_t retransmit_ms(Session& s) { return timer_ms(s.fast_sender.rto, s.fast_sender.trips); }

// The block size that moves the most over this line.
int block_size(Session& s)
{
    const FastSender& fs = s.fast_sender;
    return loss_block_size(fs.loss, fs.block_max, fs.meter.rate > 0, fs.window);
}

void count_chars(Session& s, int n) { loss_count_chars(s.fast_sender.loss, n); }

// A stream offset from the low 32 bits a frame carries, taken as the one
// nearest to what is acknowledged.
uint64_t unwrap(Session& s, uint32_t low)
{
    FastSender& fs = s.fast_sender;
    return fs.acked + static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(low - static_cast<uint32_t>(fs.acked))));
}

int coded(uint8_t* frame, int n, char* line);

// The block's line, coded from its bytes each time it goes: a D frame, or
// a P frame of the exchange when it goes ahead of its file's H.
void transmit_from(Session& s, const FlightRing& ring, Flight& f, int64_t ahead_exchange)
{
    FastSender& fs = s.fast_sender;
    uint8_t (&frame)[fast_frame_limit] = fs.flight_frame;
    char (&line)[fast_line_limit + 1] = fs.coded_line;
    const uint32_t low = static_cast<uint32_t>(f.offset);
    const int head = ahead_exchange < 0
                         ? data_encode(DataFrame{low, nullptr, f.length}, frame)
                         : ahead_encode(AheadFrame{static_cast<uint32_t>(ahead_exchange), low, nullptr, f.length}, frame);
    flight_bytes(ring, f, frame + head);
    const int length = coded(frame, head + f.length, line);
    f.tx = ++fs.tx;
    f.sent_ms = now_ms(s);
    send_fast_line(s.link, line, nullptr, 0);
    count_chars(s, length + 1);
}

void transmit(Session& s, Flight& f) { transmit_from(s, s.flights, f, -1); }

// A block sent again: as it was, or, when it has failed before and is
// larger than the line now bears, as blocks of the size it bears (the
// receiver places bytes by their offset, whatever block brought them).
// Returns how many flights it has become.
// (The ring keeps slots for every piece of a window of the smallest blocks;
// should it have none, the block goes whole, which the receiver takes too.)
int resend(Session& s, int index)
{
    FastSender& fs = s.fast_sender;
    FlightRing& flights = s.flights;
    Flight& f = flight_at(flights, index);
    log_event(s.link, "fast: block at %llu sent again", static_cast<unsigned long long>(f.offset));
    loss_add(fs.loss);
    const int size = block_size(s);
    if (!f.resent || f.length <= size) {
        f.resent = 1;
        transmit(s, f);
        return 1;
    }
    // Each piece is a resent one: no round trip from it.
    const int pieces = flight_split(flights, index, size);
    for (int i = 0; i < pieces; ++i)
        transmit(s, flight_at(flights, index + i));
    return pieces;
}

// Keeps the ranges an ACK may be read as: each beyond the offset and the one
// before it, and within what was sent (a receiver cannot hold what never
// went). Returns how many are left.
int sound_ranges(Session& s, uint64_t upto, uint64_t* ranges, int count)
{
    FastSender& fs = s.fast_sender;
    int kept = 0;
    uint64_t floor = upto;
    for (int r = 0; r < count; ++r) {
        const uint64_t start = ranges[2 * r], end = ranges[2 * r + 1];
        if (start < floor || end <= start || end > fs.sent)
            continue;
        ranges[2 * kept] = start;
        ranges[2 * kept + 1] = end;
        ++kept;
        floor = end;
    }
    return kept;
}

// Marks what the ranges hold; a block once held stays held, since an ACK
// names the lowest ranges only when there are more than it carries. A block
// newly held gives its round trip when the ACK before named all there was.
void mark_held(Session& s, const uint64_t* ranges, int count, int sample)
{
    FastSender& fs = s.fast_sender;
    FlightRing& flights = s.flights;
    for (int i = 0; i < flight_ring_count(flights); ++i) {
        Flight& f = flight_at(flights, i);
        const uint64_t end = f.offset + static_cast<uint64_t>(f.length);
        for (int r = 0; r < count && !f.held; ++r) {
            if (f.offset >= ranges[2 * r] && end <= ranges[2 * r + 1]) {
                if (sample && !f.resent)
                    add_sample(s, now_ms(s) - f.sent_ms);
                f.held = 1;
                fs.held_bytes += f.length;
                progressed(s);
            }
        }
        if (f.held)
            fs.arrived_tx = std::max(fs.arrived_tx, f.tx);
    }
}

// What the receiver says it has: every byte before upto, and the ranges it
// holds beyond. The line keeps the order of what goes on it, so a block is
// lost once one transmitted after it has come, and the receiver lacks it:
// it lies below the end of the last range, outside every range. What lies
// beyond the last range is known only when the ACK names all the receiver
// holds, which it does with fewer ranges than it may send.
void on_ack(Session& s, uint64_t upto, uint64_t* ranges, int count, int quiet)
{
    FastSender& fs = s.fast_sender;
    FlightRing& flights = s.flights;
    if (upto > fs.sent)
        return;
    const int whole = count < ack_ranges_sent;
    // A block that came while ACKs named only some ranges may be named
    // long after it came: no round trip from it.
    const int sample = whole && fs.ack_was_whole;
    fs.ack_was_whole = whole;
    count = sound_ranges(s, upto, ranges, count);
    if (upto > fs.acked) {
        fs.acked = upto;
        measure_rate(s);
        timer_answered(fs.rto);
        progressed(s);
    }
    while (flight_ring_count(flights) && flight_front(flights).offset + static_cast<uint64_t>(flight_front(flights).length) <= fs.acked) {
        const Flight& f = flight_front(flights);
        if (sample && !f.resent && !f.held)
            add_sample(s, now_ms(s) - f.sent_ms);
        fs.arrived_tx = std::max(fs.arrived_tx, f.tx);
        if (f.held)
            fs.held_bytes -= f.length;
        flight_pop(flights);
    }
    mark_held(s, ranges, count, sample);
    const uint64_t known = count ? ranges[2 * count - 1] : fs.acked;
    // A quiet ACK settles every block written a round trip and that quiet
    // time before it came: the line was idle, so such a block is lost.
    const int64_t now = now_ms(s);
    const int64_t settled = quiet ? now - std::max<int64_t>(round_trips_shortest(fs.trips), 0) - ack_quiet_least_ms : INT64_MIN;
    for (int i = 0; i < flight_ring_count(flights); ++i) {
        const Flight& f = flight_at(flights, i);
        const int judged = whole || f.offset + static_cast<uint64_t>(f.length) <= known;
        if (!f.held && judged && (f.tx < fs.arrived_tx || f.sent_ms < settled))
            i += resend(s, i) - 1;
    }
}

// The receiver will not take the file: the reason its result frame gives,
// in printable characters.
void take_refusal(Session& s, const char* reason, int n)
{
    FastState& fast = s.fast;
    FastSender& fs = s.fast_sender;
    fs.phase = refused;
    fs.verdict = verdict_refused;
    int len = 0;
    for (int i = 0; i < n && len < refusal_reason_max; ++i) {
        const auto c = static_cast<uint8_t>(reason[i]);
        fast.refusal_reason[len++] = c < 0x20 || c == 0x7f ? '?' : reason[i];
    }
    fast.refusal_reason[len] = '\0';
}

// A line in the coding the exchange had before its switch: the receiver's
// offer (it has not taken the header, or it has moved on to the next
// exchange) or its terminate packet.
void on_other_line(Session& s)
{
    FastState& fast = s.fast;
    TransferState& xfer = s.xfer;
    SenderState& sender = s.sender;
    FastSender& fs = s.fast_sender;
    auto& resend_line = s.resend_line;
    Packet p;
    const char* text = last_line(s.link);
    int r = decode_seven(text, p) == 0 ? p.length() : decode_six(text, p) == 0 ? p.length() : -1;
    if (r < 1 || p.kind() != Control)
        return;
    if (p.payload()[0] == 'T') {
        abort_peer_data(s.base);
    }
    FastPeer peer;
    fast_read_offer(p.payload(), r, peer);
    if (!peer.offered)
        return;
    if (peer.exchange == fast.exchange && fs.phase == awaiting_done) {
        // The empty header was lost: the receiver is there, and waits for it.
        fs.last_heard_ms = now_ms(s);
        send_line(s.link, resend_line, xfer.seven_bit_active);
        return;
    }
    if (peer.exchange == fast.exchange && fs.phase == awaiting_taken) {
        // The header did not get through: the line stored for it goes again.
        log_event(s.link, "fast: the offer again, so the header again");
        send_line(s.link, xfer.slot_table[0], xfer.seven_bit_active);
        return;
    }
    if (peer.exchange == fast.exchange + 1 && fs.phase == awaiting_taken && peer.previous_verdict == verdict_refused)
        take_refusal(s, "", 0);  // the refusal lost; this offer is the next exchange's
    if (peer.exchange == fast.exchange + 1 && (fs.phase == awaiting_result || fs.phase == refused)) {
        // The result frame was lost, and the next offer carries the verdict.
        fs.verdict = peer.previous_verdict;
        progressed(s);
        sender.held_offer = 1;
        sender.offer = p;
        sender.offer_length = static_cast<int16_t>(r);
        std::snprintf(sender.offer_line, sizeof sender.offer_line, "%s", text);
    }
}

// Whether an ACK shows bytes beyond what this file has sent.
int shows_beyond(Session& s, const AckFrame& a, uint64_t sent)
{
    int shown = unwrap(s, a.upto) > sent;
    for (int r = 0; r < a.count && !shown; ++r)
        shown = unwrap(s, a.end[r]) > sent;
    return shown;
}

// While the last file awaits its verdict, an ACK of the next file's stream
// sent ahead is kept for that file (the latest says all the others did).
int keep_next_ack(Session& s, const uint8_t* f, int n, const AckFrame& a)
{
    FastState& fast = s.fast;
    if (!fast.batch_ahead || n > static_cast<int>(sizeof fast.next_ack) || !shows_beyond(s, a, s.fast_sender.sent))
        return 0;
    std::memcpy(fast.next_ack, f, static_cast<size_t>(n));
    fast.next_ack_length = n;
    return 1;
}

// An ACK that shows any of the stream sent ahead of H: the receiver takes
// that stream only once it has sent an H that says 0, so that H was lost.
// (Every byte of the last file lies below the stream's start, and so does
// all that an ACK of it names.)
int ahead_taken(Session& s, const AckFrame& a)
{
    FastSender& fs = s.fast_sender;
    if (!fs.ahead || !shows_beyond(s, a, fs.acked))
        return 0;
    log_event(s.link, "fast: the data sent ahead taken: H was lost");
    fs.resume = fs.resume_crc = 0;
    fs.phase = sending;
    timer_answered(fs.rto);
    progressed(s);
    return 1;
}

// The receiver dropped the stream sent ahead: every block of it it does not
// hold goes again, as D frames now that its H has come.
void send_ahead_again(Session& s)
{
    FlightRing& flights = s.flights;
    log_event(s.link, "fast: the data sent ahead did not come: sent again");
    for (int i = 0; i < flight_ring_count(flights); ++i)
        if (!flight_at(flights, i).held)
            transmit(s, flight_at(flights, i));
}

// The receiver has dropped the stream sent ahead (its H says it holds part
// of the file, or all of it): the stream begins again at the same offset,
// as for any file, from the file's first byte.
void drop_ahead(Session& s)
{
    FastSender& fs = s.fast_sender;
    flight_ring_reset(s.flights);
    fs.sent = fs.acked;
    fs.held_bytes = 0;
    fs.crc = crc32_start();
    fs.file_bytes = 0;
    fs.blocks = 0;
    fs.ahead = fs.ahead_doubt = 0;
    s.fast.batch_counts = RecordCounts{};
    reread_from_start(s);
}

// Read while the last file's verdict is awaited, for the next file's start.
void keep_next_frame(Session& s, const uint8_t* f, int n)
{
    std::memcpy(s.fast.next_frame, f, static_cast<size_t>(n));
    s.fast.next_frame_length = n;
}

void on_frame(Session& s, const uint8_t* f, int n)
{
    FastState& fast = s.fast;
    FastSender& fs = s.fast_sender;
    auto& resend_line = s.resend_line;
    fs.silent_waits = 0;
    fs.last_heard_ms = now_ms(s);
    AckFrame a;
    TakenFrame h;
    ResultFrame res;
    DoneFrame y;
    switch (frame_type(f, n)) {
    case frame_ack: {
        if (ack_decode(f, n, a) < 0)
            break;
        // A damaged line: the block size follows the damage even while no
        // block gets through to show a gap.
        if (a.damaged)
            loss_add(fs.loss);
        if (keep_next_ack(s, f, n, a))
            break;
        if (fs.phase == awaiting_taken && !ahead_taken(s, a)) {
            // The receiver is past its H, so that was lost.
            if (unwrap(s, a.upto) == fs.acked)
                fs.taken_lost = 1;
            break;
        }
        if (fs.ahead_doubt) {
            // The first ACK since that H: nothing of the stream sent ahead
            // came, so the receiver dropped it before it had the metadata.
            fs.ahead_doubt = 0;
            if (unwrap(s, a.upto) == fs.acked && a.count == 0)
                send_ahead_again(s);
        }
        uint64_t ranges[2 * ack_ranges_read];
        for (int r = 0; r < a.count; ++r) {
            ranges[2 * r] = unwrap(s, a.start[r]);
            ranges[2 * r + 1] = unwrap(s, a.end[r]);
        }
        on_ack(s, unwrap(s, a.upto), ranges, a.count, a.quiet);
        // Everything has come, and the line has gone quiet with no verdict:
        // the end is lost. (An ACK sent before the end had come says nothing.)
        if (a.quiet && fs.phase == awaiting_result && fs.acked == fs.sent && a.count == 0 && fs.resend_length)
            send_fast_line(s.link, resend_line, nullptr, 0);
        break;
    }
    case frame_taken:
        if (taken_decode(f, n, h) == 0 && fast.batch && h.exchange == fast.exchange + 1 && fs.phase == awaiting_result) {
            // The next file's answer: our result frame's verdict comes with it,
            // should that frame have been lost.
            keep_next_frame(s, f, n);
            const int previous = taken_previous_verdict(f, n);
            if (previous > verdict_none) {
                fs.verdict = previous;
                progressed(s);
            }
        }
        if (taken_decode(f, n, h) == 0 && h.exchange == fast.exchange && fs.phase == awaiting_taken) {
            fs.resume = h.begin;
            fs.resume_crc = h.begin_crc;
            fs.phase = sending;
            // The receiver holds some of the file, or all of it: it drops
            // the stream sent ahead, which begins again for what H says,
            // before any ACK can send a block of it again.
            if (fs.ahead && (fs.features & feature_resume) && fs.resume > 0)
                drop_ahead(s);
            // The metadata went again: it, and with it the stream sent
            // ahead, may not have reached the receiver the first time.
            fs.ahead_doubt = fs.ahead && fs.meta_sends > 1;
            timer_answered(fs.rto);
            progressed(s);
        }
        break;
    case frame_result:
        if (result_decode(f, n, res) == 0 && fast.batch && res.exchange == fast.exchange + 1 &&
            fs.phase == awaiting_result)
            keep_next_frame(s, f, n);  // the next file refused
        if (result_decode(f, n, res) < 0 || res.exchange != fast.exchange)
            break;
        if (fs.phase == awaiting_taken && res.verdict == verdict_refused)
            take_refusal(s, res.reason, res.reason_length);
        if (fs.phase == awaiting_result) {
            // A file sent whole in its metadata may be refused as any before its data.
            if (res.verdict == verdict_refused)
                take_refusal(s, res.reason, res.reason_length);
            else
                fs.verdict = res.verdict ? res.verdict : static_cast<int>(verdict_damaged);
            progressed(s);
        }
        break;
    case frame_done:
        if (done_decode(f, n, y) == 0 && y.exchange == fast.exchange && fs.phase == awaiting_done) {
            fs.verdict = verdict_ok;
            progressed(s);
        }
        break;
    case frame_terminate:
        abort_peer_data(s.base);
    default:
        break;  // nothing a sender acts on
    }
}

// The line went quiet with something unanswered: the oldest of it goes again.
void on_quiet(Session& s)
{
    TransferState& xfer = s.xfer;
    FastSender& fs = s.fast_sender;
    FlightRing& flights = s.flights;
    auto& resend_line = s.resend_line;
    timer_expired(fs.rto);
    for (int i = 0; i < flight_ring_count(flights); ++i) {
        if (!flight_at(flights, i).held) {
            resend(s, i);
            return;
        }
    }
    if (fs.phase == awaiting_done) {
        send_line(s.link, resend_line, xfer.seven_bit_active);
        return;
    }
    if (fs.resend_length)
        send_fast_line(s.link, resend_line, nullptr, 0);
}

// One reply, waiting at most quiet_ms (0: only a line already there).
// Returns 0 when nothing came.
int take_reply(Session& s, int64_t quiet_ms)
{
    FastSender& fs = s.fast_sender;
    uint8_t (&frame)[fast_frame_limit] = fs.reply_frame;
    const int16_t r = receive_fast(s.link, frame, quiet_ms);
    if (r == timed_out && ++fs.silent_waits >= tries_per_wait) {
        // Ten line waits with nothing at all: the receiver has gone.
        abort_errors(s.base);
    }
    if (r == bad_check)
        on_other_line(s);
    else if (r != line_quiet && r != timed_out)
        on_frame(s, frame, r);
    // Whatever comes, a receiver that takes nothing new for as long as ten
    // line waits would take is given up on, as ten failed tries would be.
    if (now_ms(s) - fs.progress_ms >= give_up_ms) {
        abort_errors(s.base);
    }
    return r != line_quiet && r != timed_out;
}

// Takes every reply that has already come.
void take_waiting_replies(Session& s)
{
    while (take_reply(s, 0)) {
    }
}

// Waits until done() holds, answering the line meanwhile; when the
// retransmission time passes with nothing new taken, whatever lines come
// (the receiver's quiet ACKs come whether or not what it awaits is lost),
// the oldest thing unanswered goes again.
template <typename Done>
void wait_until(Session& s, Done done)
{
    FastSender& fs = s.fast_sender;
    take_waiting_replies(s);
    while (!done()) {
        const int64_t left = fs.timer_ms + retransmit_ms(s) - now_ms(s);
        if (left > 0) {
            take_reply(s, left);
            continue;
        }
        on_quiet(s);
        fs.timer_ms = now_ms(s);
    }
}

// The metadata goes again on a timer of its own while H is awaited, since
// the receiver's ACKs (sent once it has answered) come whether H got
// through or not; and at once on such an ACK, which shows H lost.
void await_taken(Session& s)
{
    FastSender& fs = s.fast_sender;
    auto& resend_line = s.resend_line;
    int64_t due = now_ms(s) + retransmit_ms(s);
    take_waiting_replies(s);
    while (fs.phase == awaiting_taken) {
        if (fs.taken_lost || now_ms(s) >= due) {
            if (!fs.taken_lost)
                timer_expired(fs.rto);
            fs.taken_lost = 0;
            log_event(s.link, "fast: the metadata again");
            send_fast_line(s.link, resend_line, nullptr, 0);
            ++fs.meta_sends;
            due = now_ms(s) + retransmit_ms(s);
        }
        take_reply(s, std::max<int64_t>(due - now_ms(s), 1));
    }
}

int coded(uint8_t* frame, int n, char* line) { return fast_encode(frame, n, line); }

// The line sent again while its answer is awaited.
void keep_resend_line(Session& s, uint8_t* frame, int n)
{
    FastSender& fs = s.fast_sender;
    fs.resend_length = coded(frame, n, s.resend_line);
}

// ---- The profile ---------------------------------------------------------------

// room() has made sure of the ring's room.
void push_stream(Session& s, const uint8_t* bytes, int n)
{
    FastSender& fs = s.fast_sender;
    FlightRing& flights = s.flights;
    if (!flight_ring_count(flights))
        fs.timer_ms = now_ms(s);
    Flight* f = flight_push(flights, fs.sent, bytes, n);
    if (!f) {
        log_event(s.link, "fast: no room for a block in flight");
        abort_errors(s.base);
    }
    transmit(s, *f);
    fs.sent += static_cast<uint64_t>(n);
}

void flush_pack(Session& s)
{
    FastSender& fs = s.fast_sender;
    auto& pack = s.pack;
    if (!fs.pack_length)
        return;
    push_stream(s, pack, fs.pack_length);
    fs.pack_length = 0;
}

// Whether the first bytes of the file are the ones the receiver holds: they
// are read (as read_chunk reads them, so text mode too) into the file's CRC,
// and the file is left just after them. When they differ, the file goes
// back to its start.
int prefix_matches(Session& s, uint64_t held, uint32_t held_crc)
{
    FastSender& fs = s.fast_sender;
    uint8_t (&buf)[fast_block_max] = fs.file_bytes_read;
    uint64_t got = 0;
    while (got < held) {
        const int n = read_chunk(s, buf, static_cast<int>(std::min<uint64_t>(held - got, sizeof buf)));
        if (n == 0)
            break;
        fs.crc = crc32_update(fs.crc, buf, static_cast<size_t>(n));
        got += static_cast<uint64_t>(n);
    }
    if (got == held && crc32_finish(fs.crc) == held_crc)
        return 1;
    fs.crc = crc32_start();
    reread_from_start(s);
    return 0;
}

// The stream of records begins with where the data begin: after the bytes
// the receiver holds when they are the file's own, else at its start.
void begin_records(Session& s, int64_t size)
{
    FastState& fast = s.fast;
    FastSender& fs = s.fast_sender;
    fs.begin = 0;
    if ((fs.features & feature_resume) && fs.resume > 0 && fs.resume <= static_cast<uint64_t>(size)) {
        if (prefix_matches(s, fs.resume, fs.resume_crc)) {
            fs.begin = fs.resume;
            if (fs.begin == static_cast<uint64_t>(size))
                con_printf(s.base, "\r..The receiver has this file already (its size, time and CRC-32): nothing sent%s\r\n",
                           erase_to_eol);
            else
                con_printf(s.base, "\r..Resumed at %llu bytes: the receiver holds them%s\r\n",
                           static_cast<unsigned long long>(fs.begin), erase_to_eol);
        } else {
            con_printf(s.base, "\r..The receiver's %llu bytes are not this file's: from byte 0%s\r\n",
                       static_cast<unsigned long long>(fs.resume), erase_to_eol);
        }
    }
    fast.resumed_from = static_cast<int64_t>(fs.begin);
    uint8_t rec[16];
    push_stream(s, rec, record_begin(s, rec, fs.begin));
}

// The features this file uses, its modification time and permission bits.
uint32_t put_file_meta(Session& s, FieldWriter& w)
{
    Options& opt = s.base.opt;
    SenderState& sender = s.sender;
    int& current_file = s.current_file;
    // Paths are the tree's business (meta_path); a file uses the others.
    uint32_t features = fast_file_features(s);
    // Resume compares what the receiver holds with the same bytes here, and
    // only a file that can be read again from its start has them.
    if (opt.transfer_mode == 't')
        features &= ~static_cast<uint32_t>(feature_resume);
    field_put_u32(w, meta_features, features);
    if (sender.tree_path) {
        // The tree's walk checked that it fits.
        char path[256];
        names_to_utf8(s.names, sender.tree_path, path, sizeof path, nullptr);
        field_put(w, meta_path, path, static_cast<int>(std::strlen(path)));
        if (sender.tree_directory)
            field_put(w, meta_directory, nullptr, 0);
    }
    FileInfo info;
    const FilePort& port = *s.xfer.files;
    if (opt.no_times || current_file < 0 || port.info(port.ctx, current_file, &info) != 0)
        return features;
    uint8_t mtime[12];
    put_u64(mtime, static_cast<uint64_t>(info.modified.seconds));
    put_u32(mtime + 8, static_cast<uint32_t>(info.modified.nanos));
    field_put(w, meta_mtime, mtime, 12);
    // The bits as they are here, set-user-ID, set-group-ID and sticky too.
    const unsigned bits = (info.bits & bits_all) | (info.special_bits & 07000);
    const uint8_t mode[2] = {static_cast<uint8_t>(bits >> 8), static_cast<uint8_t>(bits & 0xff)};
    field_put(w, meta_mode, mode, 2);
    return features;
}

// The file's metadata frame for the exchange: the size in 64 bits and the
// exact local name, in UTF-8 (whole characters, at most 255 bytes), the
// file's own fields, and the batch offered when the receiver takes one.
// Returns its length; *features: those the file uses.
int build_meta(Session& s, uint32_t exchange, const char* local_name, int64_t size, uint8_t* frame, uint32_t* features)
{
    Options& opt = s.base.opt;
    FastState& fast = s.fast;
    FieldWriter w{frame, meta_encode(MetaFrame{exchange, nullptr, 0}, frame)};
    field_put_u64(w, meta_size, static_cast<uint64_t>(size));
    char name[256];
    names_to_utf8(s.names, local_name, name, sizeof name, nullptr);
    field_put(w, meta_name, name, static_cast<int>(std::strlen(name)));
    *features = put_file_meta(s, w);
    records_log_method(s, *features);
    field_put(w, meta_refusal, nullptr, 0);
    if (fast.batch_allowed && (fast.peer.features & feature_batch)) {
        const uint8_t mode = static_cast<uint8_t>(opt.transfer_mode);
        field_put(w, meta_batch, &mode, 1);
        // The batch's first metadata, whole, is where the compact ones begin.
        if (!fast.batch && fast.compact_allowed && (fast.peer.features & feature_compact)) {
            field_put(w, meta_compact, nullptr, 0);
            meta_set_read(frame + meta_fixed_length, w.length - meta_fixed_length, fast.meta_state);
            fast.meta_state.directory = 0;
            fast.compact = 1;
        }
        fast.batch = 1;
    }
    return w.length;
}

// A record made before its file's start (sent whole or ahead), counted
// for its result line once that file's counts begin.
void count_record(RecordCounts& c, int file_bytes, int record_bytes, int compressed)
{
    c.file_bytes += file_bytes;
    c.record_bytes += record_bytes;
    c.compressed |= compressed;
}

// The batch's next metadata as the change from the batch's so far, which
// moves on with it: the fields of full (a whole M) written compact into
// frame after its fixed part. Returns the frame's length.
int compact_meta(Session& s, uint32_t exchange, const uint8_t* full, int n, uint8_t* frame)
{
    FastState& fast = s.fast;
    MetaSet entry, read_back;
    meta_set_read(full + meta_fixed_length, n - meta_fixed_length, entry);
    FieldWriter w{frame, meta_encode(MetaFrame{exchange, nullptr, 0}, frame)};
    meta_compact_write(fast.meta_state, entry, w);
    MetaSet state = fast.meta_state;
    if (meta_compact_read(state, frame + meta_fixed_length, w.length - meta_fixed_length, read_back) < 0 ||
        !meta_set_same(read_back, entry)) {
        // Never so, but a receiver must not get another file's fields.
        log_event(s.link, "fast: compact metadata would not read back: every field goes");
        w.length = meta_fixed_length;
        meta_compact_write_all(entry, w);
    }
    meta_compact_read(fast.meta_state, frame + meta_fixed_length, w.length - meta_fixed_length, read_back);
    return w.length;
}

// A small file's whole stream, read now (as read_chunk reads it) and made
// the records it would have gone in, without the start record, which says
// 0. Returns its length and *crc, the file's CRC-32; -1, the file back at
// its start, when it is larger than most.
int whole_stream(Session& s, uint32_t features, int most, uint8_t* out, uint32_t* crc)
{
    FastSender& fs = s.fast_sender;
    uint8_t (&buf)[fast_block_max] = fs.file_bytes_read;
    uint8_t (&rec)[fast_block_max + record_header_max] = fs.record;
    const int records = (features & features_records) != 0;
    records_reset(s);
    uint32_t c = crc32_start();
    int length = 0;
    for (;;) {
        const int n = read_chunk(s, buf, static_cast<int>(sizeof buf));
        if (n == 0)
            break;
        c = crc32_update(c, buf, static_cast<size_t>(n));
        const int took = records ? record_encode(s, buf, n, records_method(features), rec) : n;
        if (length + took > most) {
            reread_from_start(s);
            return -1;
        }
        if (records)
            count_record(s.fast.batch_counts, n, took, record_compressed(rec[0]));
        std::memcpy(out + length, records ? rec : buf, static_cast<size_t>(took));
        length += took;
    }
    *crc = crc32_finish(c);
    return length;
}

// The ring of a stream sent ahead. The small-memory build sends none
// (size_send_ahead: ahead_goes says no), so it keeps no room for one.
FlightRing& ahead_ring(Session& s)
{
#ifdef FERRY_SMALL_MEMORY
    return s.flights;
#else
    return s.ahead_flights;
#endif
}

// The stream sent ahead of H is this file's from now on: its flights, what
// it read of the file, and the transmissions' numbering it went in.
void take_ahead(Session& s, const FastSender& last)
{
    FastState& fast = s.fast;
    FastSender& fs = s.fast_sender;
    std::memcpy(&s.flights, &ahead_ring(s), sizeof s.flights);
    flight_ring_reset(ahead_ring(s));
    fs.sent = fast.ahead_end;
    fs.tx = last.tx;
    fs.crc = fast.ahead_crc;
    fs.file_bytes = fast.ahead_file_bytes;
    fs.blocks = fast.ahead_blocks;
    fs.ahead = 1;
    fast.batch_ahead = 0;
}

int start(Session& s, const char* local_name, int64_t size)
{
    FastState& fast = s.fast;
    TransferState& xfer = s.xfer;
    FastSender& fs = s.fast_sender;
    FlightRing& flights = s.flights;
    auto& resend_line = s.resend_line;
    // What the line has shown in this run's last file still holds.
    const FastSender last = fs;
    fs = FastSender{};
    flight_ring_reset(flights);
    if (fast.next_exchange > 0)
        carry_line(s, last);
    fast.resumed_from = 0;
    if (fast.batch) {
        // No offer opened this exchange: it follows the last, and so does
        // its stream.
        fast.exchange = fast.next_exchange;
        fs.sent = fs.acked = fast.batch_base;
    }
    fs.window = std::min<int32_t>(fast.peer.window, fast_window_default);
    fs.block_max = std::min<int32_t>(fast.peer.block_max, fast_block_max);
    fs.crc = crc32_start();
    fs.last_heard_ms = fs.progress_ms = fs.timer_ms = now_ms(s);
    fast.active = 1;
    // The coding switches as it does today; the fast frames come between.
    xfer.seven_bit_active = xfer.seven_bit_agreed;
    const int64_t started = now_ms(s);
    const int batched = fast.batch;
    if (batched && fast.batch_whole) {
        // Its whole stream went in the metadata, which its result answers.
        std::memcpy(resend_line, fast.batch_meta_line, sizeof resend_line);
        fs.resend_length = static_cast<int>(std::strlen(resend_line));
        fs.features = fast.batch_features;
        fs.phase = awaiting_result;
        if (fast.next_frame_length)
            on_frame(s, fast.next_frame, fast.next_frame_length);
        fast.next_frame_length = 0;
        return 0;
    }
    if (batched) {
        // The metadata went before the last file's verdict; what the
        // receiver has said of this file since is taken first.
        std::memcpy(resend_line, fast.batch_meta_line, sizeof resend_line);
        fs.resend_length = static_cast<int>(std::strlen(resend_line));
        fs.features = fast.batch_features;
        if (fast.batch_ahead)
            take_ahead(s, last);
        if (fast.next_frame_length)
            on_frame(s, fast.next_frame, fast.next_frame_length);
        fast.next_frame_length = 0;
        if (fast.next_ack_length)
            on_frame(s, fast.next_ack, fast.next_ack_length);
        fast.next_ack_length = 0;
    } else {
        uint8_t frame[fast_frame_limit];
        const int n = build_meta(s, fast.exchange, local_name, size, frame, &fs.features);
        keep_resend_line(s, frame, n);
        send_fast_line(s.link, resend_line, frame, n);
    }
    fs.records = (fs.features & features_records) != 0;
    fs.meta_sends = 1;
    await_taken(s);
    if (fs.phase == refused) {
        // What went ahead of it is no part of the batch's stream.
        flight_ring_reset(flights);
        fs.sent = fs.acked;
        fs.ahead = 0;
        close_current(s);
        fast.active = 0;
        fast.next_exchange = fast.exchange + 1;
        return -1;
    }
    // The answer waits for the receiver's user at times: no round trip of
    // it then, nor of a metadata sent again.
    // In a batch the wait held the last file's verdict too.
    if (!batched && fs.meta_sends == 1 && now_ms(s) - started < 1000)
        add_sample(s, now_ms(s) - started);
    fs.resend_length = 0;
    if (fs.records && !fs.ahead)
        begin_records(s, size);
    return 0;
}

int room(Session& s)
{
    FastSender& fs = s.fast_sender;
    FlightRing& flights = s.flights;
    take_waiting_replies(s);
    const int size = block_size(s);
    // What the receiver holds beyond a gap stays here until it is
    // acknowledged, so the window bounds it too.
    const int64_t kept_most = std::max<int64_t>(fs.window, 8 * static_cast<int64_t>(size));
    // The ring has room for the block, and for a pack of records before it
    // (the window keeps it from ever being short of it).
    wait_until(s, [&] {
        return in_flight(s) + size <= in_flight_limit(s, size) &&
               static_cast<int64_t>(fs.sent - fs.acked) + size <= kept_most &&
               flight_ring_free_bytes(flights) >= size + fast_block_max && flight_ring_free_slots(flights) >= 3;
    });
    // A record's header goes in the block too.
    fs.pack_limit = size;
    return fs.records ? size - record_header_max : size;
}

void block(Session& s, const uint8_t* data, int n)
{
    FastSender& fs = s.fast_sender;
    auto& pack = s.pack;
    if (fs.records) {
        // Records that shrank go together, as many as a block holds: fewer
        // frames for the same line, and less work at both ends.
        uint8_t (&rec)[fast_block_max + record_header_max] = fs.record;
        const int length = record_encode(s, data, n, records_method(fs.features), rec);
        progress_record(s, n, length, record_compressed(rec[0]));
        if (fs.pack_length && fs.pack_length + length > fs.pack_limit)
            flush_pack(s);
        std::memcpy(pack + fs.pack_length, rec, static_cast<size_t>(length));
        fs.pack_length += length;
        if (fs.pack_length + record_header_max + 64 > fs.pack_limit)
            flush_pack(s);
    } else {
        push_stream(s, data, n);
    }
    fs.crc = crc32_update(fs.crc, data, static_cast<size_t>(n));
    fs.file_bytes += static_cast<uint64_t>(n);
    ++fs.blocks;
}

int finish(Session& s)
{
    FastState& fast = s.fast;
    FastSender& fs = s.fast_sender;
    FlightRing& flights = s.flights;
    auto& resend_line = s.resend_line;
    close_current(s);
    if (fast.batch && fast.batch_whole) {
        // Sent with its metadata; the stream of the batch does not move on.
        fast.next_exchange = fast.exchange + 1;
        return verdict_none;
    }
    flush_pack(s);
    uint8_t frame[32];
    const EndFrame e{static_cast<uint32_t>(fs.sent), fs.begin + fs.file_bytes, crc32_finish(fs.crc)};
    const int n = fast.batch ? end_encode_batch(e, fast.exchange, frame) : end_encode(e, frame);
    fs.phase = awaiting_result;
    keep_resend_line(s, frame, n);
    send_fast_line(s.link, resend_line, frame, n);
    if (!flight_ring_count(flights))
        fs.timer_ms = now_ms(s);
    if (fast.batch) {
        // The next file goes on now; the verdict comes meanwhile.
        fast.batch_base = fs.sent;
        fast.next_exchange = fast.exchange + 1;
        return verdict_none;
    }
    wait_until(s, [&] { return fs.verdict != verdict_none; });
    fast.active = 0;
    fast.next_exchange = fast.exchange + 1;
    return fs.verdict;
}

int32_t shown_block(Session& s) { return s.fast_sender.blocks + 1; }

// ---- Data sent ahead of H ------------------------------------------------------

// What the window leaves beside what the last file has unacknowledged.
int64_t ahead_room(const FastSender& fs) { return static_cast<int64_t>(fs.window) - static_cast<int64_t>(fs.sent - fs.acked); }

// The next file's stream may go right after its metadata: the receiver
// takes it, the line has shown no damage lately over at least as many
// characters as the damage's estimate begins with (it bears the largest
// blocks: where it does not, the metadata is lost often enough that the
// stream ahead would as often be dropped and sent again, cut into small
// blocks), and the file is
// no larger than what the window leaves beside what the last file has
// unacknowledged. (A directory has no stream.)
int ahead_goes(Session& s, int64_t size)
{
    FastState& fast = s.fast;
    const FastSender& fs = s.fast_sender;
    if (!size_send_ahead || !fast.batch || !fast.ahead_allowed || !(fast.peer.features & feature_ahead) || s.sender.tree_directory)
        return 0;
    if (fs.loss.chars < loss_prior_chars || loss_block_size(fs.loss, fs.block_max, 1, fs.window) < fs.block_max)
        return 0;
    return size >= 0 && size <= ahead_room(fs);
}


// The stream sent ahead, as it is made: where it has reached, how far it
// may go, and whether it still fits.
struct AheadStream {
    uint64_t end, limit;
    int fits;
};

void ahead_push(Session& s, AheadStream& a, const uint8_t* bytes, int n)
{
    if (!a.fits || n <= 0)
        return;
    if (a.end + static_cast<uint64_t>(n) > a.limit || !flight_push(ahead_ring(s), a.end, bytes, n)) {
        a.fits = 0;
        return;
    }
    a.end += static_cast<uint64_t>(n);
}

// The next file's whole stream, as it goes after an H that says 0 (its
// start record at 0 first, when it uses records), made into blocks of the
// size the line bears now. Returns 0 when it does not fit, and then the
// file is back at its start.
int make_ahead(Session& s, AheadStream& a)
{
    FastState& fast = s.fast;
    FastSender& fs = s.fast_sender;  // still the last file's: its figures of the line
    auto& pack = s.pack;
    uint8_t (&buf)[fast_block_max] = fs.file_bytes_read;
    uint8_t (&rec)[fast_block_max + record_header_max] = fs.record;
    const uint32_t features = fast.batch_features;
    const int records = (features & features_records) != 0;
    const int size = block_size(s);
    uint32_t crc = crc32_start();
    uint64_t bytes = 0;
    int32_t blocks = 0;
    int pack_length = 0;
    flight_ring_reset(ahead_ring(s));
    if (records) {
        uint8_t begin[16];
        ahead_push(s, a, begin, record_begin(s, begin, 0));
    }
    while (a.fits) {
        const int n = read_chunk(s, buf, records ? size - record_header_max : size);
        if (n == 0)
            break;
        crc = crc32_update(crc, buf, static_cast<size_t>(n));
        bytes += static_cast<uint64_t>(n);
        ++blocks;
        if (!records) {
            ahead_push(s, a, buf, n);
            continue;
        }
        // Records go together as block() packs them.
        const int length = record_encode(s, buf, n, records_method(features), rec);
        count_record(fast.batch_counts, n, length, record_compressed(rec[0]));
        if (pack_length && pack_length + length > size) {
            ahead_push(s, a, pack, pack_length);
            pack_length = 0;
        }
        std::memcpy(pack + pack_length, rec, static_cast<size_t>(length));
        pack_length += length;
        if (pack_length + record_header_max + 64 > size) {
            ahead_push(s, a, pack, pack_length);
            pack_length = 0;
        }
    }
    ahead_push(s, a, pack, pack_length);
    if (!a.fits) {
        flight_ring_reset(ahead_ring(s));
        fast.batch_counts = RecordCounts{};
        reread_from_start(s);
        return 0;
    }
    fast.ahead_end = a.end;
    fast.ahead_crc = crc;
    fast.ahead_file_bytes = bytes;
    fast.ahead_blocks = blocks;
    return 1;
}

// The next file's stream in P frames right after its metadata, when it
// fits; its flights wait in the ahead ring for the file's start.
void send_ahead(Session& s)
{
    FastState& fast = s.fast;
    const FastSender& fs = s.fast_sender;
    AheadStream a{fast.batch_base, fast.batch_base + static_cast<uint64_t>(ahead_room(fs)), 1};
    if (!make_ahead(s, a))
        return;
    FlightRing& ring = ahead_ring(s);
    // The replies are read between the frames, as between any blocks, so
    // that the receiver's are never held up behind a window of ours; those
    // of this stream are kept for its file.
    fast.batch_ahead = 1;
    for (int i = 0; i < flight_ring_count(ring); ++i) {
        take_waiting_replies(s);
        transmit_from(s, ring, flight_at(ring, i), fast.next_exchange);
    }
}

}  // namespace

const SendProfile fast_send = {start, room, block, finish, shown_block};

const char* fast_refusal_reason(Session& s) { return s.fast.refusal_reason; }

void fast_batch_send_meta(Session& s, const char* local_name, int64_t size)
{
    FastState& fast = s.fast;
    uint8_t frame[fast_frame_limit];
    int n = build_meta(s, fast.next_exchange, local_name, size, frame, &fast.batch_features);
    if (fast.compact) {
        uint8_t full[meta_fields_most];
        std::memcpy(full, frame, static_cast<size_t>(n));
        n = compact_meta(s, fast.next_exchange, full, n, frame);
    }
    // A small file goes whole, its data with its metadata, when the receiver takes that.
    fast.batch_whole = 0;
    fast.batch_ahead = 0;
    fast.next_ack_length = 0;
    fast.batch_counts = RecordCounts{};
    uint32_t crc = 0;
    int length = -1;
    // No longer than a block the receiver offered to take: a small-memory
    // receiver reads no longer frame.
    const int whole_most = std::min<int>(whole_stream_max, fast.peer.block_max);
    if (fast.whole_allowed && (fast.peer.features & feature_whole) && size <= whole_most)
        length = whole_stream(s, fast.batch_features, whole_most, frame + n + 6, &crc);
    if (length >= 0) {
        // Compact, the CRC-32 of an empty file (0) goes as no bytes.
        const int crc_bytes = fast.compact && crc == 0 ? 0 : 4;
        frame[n] = meta_whole;
        frame[n + 1] = static_cast<uint8_t>(crc_bytes);
        put_u32(frame + n + 2, crc);
        std::memmove(frame + n + 2 + crc_bytes, frame + n + 6, static_cast<size_t>(length));
        n += 2 + crc_bytes + length;
        fast.batch_whole = 1;
    } else {
        fast.batch_counts = RecordCounts{};
    }
    fast_encode(frame, n, fast.batch_meta_line);
    send_fast_line(s.link, fast.batch_meta_line, frame, n);
    if (!fast.batch_whole && ahead_goes(s, size))
        send_ahead(s);
}

void fast_batch_sent(Session& s, FileProgress& progress, int64_t size)
{
    FastState& fast = s.fast;
    FastSender& fs = s.fast_sender;
    if (fast.batch_whole)
        progress_block(s, progress, static_cast<int32_t>(size));  // its data went with its metadata
    else if (fs.ahead)
        progress_block(s, progress, static_cast<int32_t>(fs.file_bytes));
    else
        return;
    const RecordCounts& c = fast.batch_counts;
    if (c.record_bytes > 0)
        progress_record(s, static_cast<int>(c.file_bytes), static_cast<int>(c.record_bytes), c.compressed);
}

int fast_batch_verdict(Session& s)
{
    FastSender& fs = s.fast_sender;
    wait_until(s, [&] { return fs.verdict != verdict_none; });
    s.fast.active = 0;
    return fs.verdict;
}

// The end of the transfer in the fast mode: the empty header with our
// extension, sent again until the receiver says it has it; then the last
// word, after which the receiver may end at once.
void fast_send_end(Session& s, const char* header_line)
{
    FastState& fast = s.fast;
    FastSender& fs = s.fast_sender;
    FlightRing& flights = s.flights;
    auto& resend_line = s.resend_line;
    fs = FastSender{};
    flight_ring_reset(flights);
    fs.phase = awaiting_done;
    std::snprintf(resend_line, sizeof resend_line, "%s", header_line);
    fs.resend_length = static_cast<int>(std::strlen(resend_line));
    fs.last_heard_ms = fs.progress_ms = fs.timer_ms = now_ms(s);
    fast.active = 1;
    // Every file has been confirmed already. Should the receiver's answer
    // be lost for longer than its own wait for our last word (a line wait,
    // after which it ends as done), it has ended: so has the transfer.
    wait_until(s, [&] { return fs.verdict != verdict_none || now_ms(s) - fs.last_heard_ms > end_wait_ms; });
    if (fs.verdict == verdict_none) {
        log_event(s.link, "fast: no answer to the end of the transfer; every file was confirmed");
        fast.active = 0;
        return;
    }
    uint8_t frame[16];
    send_frame(s, frame, bye_encode(ByeFrame{fast.exchange}, frame));
    fast.active = 0;
}

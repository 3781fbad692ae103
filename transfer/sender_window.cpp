// The sender's half of the block exchange: the handshake, the window of
// stored lines and the wait for acknowledgements.
#include <cstring>

#include "base/options.h"
#include "base/abort.h"
#include "base/console.h"
#include "base/mends.h"
#include "packet/channel.h"
#include "packet/line.h"
#include "packet/log.h"
#include "transfer/fast.h"
#include "transfer/progress.h"
#include "transfer/protocol.h"
#include "transfer/sender.h"
#include "transfer/session.h"
#include "transfer/state.h"

void sender_begin(Session& s) { std::memset(&s.sender, 0, sizeof s.sender); }

static void set_acked(Session& s, int acked)
{
    TransferState& xfer = s.xfer;
    SenderState& sender = s.sender;
    round_trip_end(s.base, sender.round_trip, acked - 1);
    xfer.acked_blocks = acked;
    xfer.outstanding = xfer.block_no - xfer.acked_blocks;
    sender.acked_any = 1;
}

// An offer that numbers an exchange before the one this end has come to: a
// repeat of an old offer, not the opening of a new exchange.
static int stale_fast_offer(Session& s, const Packet& offer, int length)
{
    FastState& fast = s.fast;
    FastPeer peer;
    fast_read_offer(offer.payload(), length, peer);
    return peer.offered && peer.exchange < fast.next_exchange;
}

// The offer's items in any order: "W" and "G" take the next byte as their
// value, a "T" item ends the run, everything else is skipped.
static void take_offer(Session& s, const Packet& offer, int length)
{
    TransferState& xfer = s.xfer;
    const uint8_t* p = offer.payload();
    for (int i = 0; i < length; ++i) {
        uint8_t item = p[i];
        if (item == 'T') {
            abort_peer_setup(s.base);
        }
        if ((item == 'G' || item == 'W') && i + 1 < length) {
            uint8_t value = p[++i];
            if (item == 'G') {
                xfer.seven_bit_agreed = value != 0;
            } else {
                // A window of 0 would leave the file loop waiting with nothing
                // in flight; one block at a time is the least that moves.
                int window = value == 0 ? 1 : value;
                if (window < xfer.window_size)
                    xfer.window_size = static_cast<int16_t>(window);
            }
        }
    }
}

int could_be_offer(const char* line)
{
    Packet packet;
    if (decode_six(line, packet) < 0 || packet.kind() != Control)
        return 0;
    const uint8_t* p = packet.payload();
    for (int i = 0; i < packet.length(); ++i) {
        if (p[i] == 'T')
            return 0;
        if (p[i] == 'G' || p[i] == 'W')
            ++i;  // a value, not an item
    }
    return 1;
}

// A line that fails its check while the offer is awaited is no answer to
// anything (a login prompt once a second, what a stopped transfer left on
// the line): it uses a try only once a line wait has passed since the last
// one counted, as silence would.
static int handshake_damage_paced(Session& s, int16_t r, int64_t counted_ms)
{
    Mends& mends = s.base.mends;
    return r == bad_check && mends.junk_offer_wait && clock_ms(s.base) - counted_ms < int64_t(line_wait_seconds) * 1000;
}

// The counters of an exchange, as at its start.
static void begin_exchange(Session& s)
{
    TransferState& xfer = s.xfer;
    SenderState& sender = s.sender;
    xfer.block_no = 0;
    xfer.acked_blocks = 0;
    xfer.outstanding = 0;
    xfer.window_slot = 0;
    sender.acked_any = 0;
    sender.empty_block_sent = 0;
    round_trip_reset(sender.round_trip);
    sender.early_resent = -1;
    sender.heard_since_early = 1;
}

void sender_batch_exchange(Session& s)
{
    show_progress(s, "..Hand shaking");  // the screen as between exchanges with an offer
    begin_exchange(s);
}

void sender_handshake(Session& s)
{
    Mends& mends = s.base.mends;
    FastState& fast = s.fast;
    TransferState& xfer = s.xfer;
    SenderState& sender = s.sender;
    show_progress(s, "..Hand shaking");
    begin_exchange(s);

    Packet offer;
    int length = 0;
    char line[line_bytes];
    if (sender.held_offer) {
        offer = sender.offer;
        length = sender.offer_length;
        std::memcpy(line, sender.offer_line, sizeof line);
        sender.held_offer = 0;
    } else {
        int64_t counted_ms = clock_ms(s.base);
        for (int tries = tries_per_wait;; --tries) {
            if (tries == 0) {
                abort_errors(s.base);
            }
            int16_t r = receive_packet(s.link, offer, xfer.seven_bit_active);
            if (r >= 0 && offer.kind() == Control && stale_fast_offer(s, offer, r)) {
                ++tries;  // a repeat of an old offer uses no try
                continue;
            }
            if (handshake_damage_paced(s, r, counted_ms)) {
                ++tries;
                continue;
            }
            counted_ms = clock_ms(s.base);
            if (r >= 0 && offer.kind() == Control) {
                length = r;
                std::strncpy(line, last_line(s.link), sizeof line - 1);
                line[sizeof line - 1] = '\0';
                break;
            }
        }
    }
    // Kept, should the file it was taken for not go.
    sender.offer = offer;
    sender.offer_length = static_cast<int16_t>(length);
    std::memcpy(sender.offer_line, line, sizeof line);
    take_offer(s, offer, length);
    fast_read_offer(offer.payload(), length, fast.peer);
    if (fast.peer.offered) {
        fast.exchange = fast.peer.exchange;
        fast.next_exchange = fast.peer.exchange + 1;
    }
    // Offers the receiver repeated while we were not reading (a user slow at a
    // prompt) belong to this exchange. Left in place, wait_ack would answer
    // each with the header again, and a receiver that has finished a small
    // file meanwhile would take such a header for a new file.
    while (mends.stale_offers && take_waiting_line(s.link, line)) {
    }
}

void sender_hold_last_offer(Session& s) { s.sender.held_offer = 1; }

void send_block(Session& s, Packet& packet, int length, uint16_t kind)
{
    TransferState& xfer = s.xfer;
    SenderState& sender = s.sender;
    char* line = xfer.slot_table[xfer.window_slot];
    build_packet(s.base, packet, line, static_cast<uint16_t>(length), kind, xfer.seven_bit_active, xfer.block_no);
    send_line(s.link, line, xfer.seven_bit_active);
    round_trip_start(s.base, sender.round_trip, xfer.block_no);
    ++xfer.block_no;
    ++xfer.outstanding;
    xfer.window_slot = static_cast<int16_t>((xfer.window_slot + 1) % slot_count);
}

// The single stored line of the oldest unacknowledged block, sent again.
static void resend_oldest(Session& s)
{
    TransferState& xfer = s.xfer;
    SenderState& sender = s.sender;
    if (xfer.outstanding <= 0)
        return;
    int slot = ((xfer.window_slot - xfer.outstanding) % slot_count + slot_count) % slot_count;
    log_event(s.link, "resend of block %ld, the oldest not acknowledged", static_cast<long>(xfer.acked_blocks));
    // Its acknowledgement could answer either copy, and those of the blocks
    // after it wait for it at the receiver: no round trip from any of them.
    // Taken, one that waited out a line wait would hold the quiet time above
    // the line wait for the rest of the file.
    for (int32_t b = xfer.acked_blocks; b < xfer.block_no; ++b)
        round_trip_forget(sender.round_trip, b);
    send_line(s.link, xfer.slot_table[slot], xfer.seven_bit_active);
}

static void report(Session& s, char mark, const char* text) { show_failed_try(s, mark, text, s.xfer.block_no); }

// A line that failed in the coding in force, read with the other decoder. Until
// the header is acknowledged the receiver may still speak the coding it had
// before it (its repeated offer, its terminate packet), and a sender that has
// already switched would otherwise never understand it again.
static int16_t read_in_other_coding(Session& s, Packet& reply)
{
    TransferState& xfer = s.xfer;
    const char* line = last_line(s.link);
    int16_t check = xfer.seven_bit_active ? decode_six(line, reply) : decode_seven(line, reply);
    if (check < 0 || reply.kind() != Control)
        return bad_check;
    return reply.length();
}

// How long the line may stay quiet before the oldest block goes again by
// itself, or -1 when it may not: only once something of the exchange is
// acknowledged (before that the receiver may be asking its user, and it
// repeats its offer if the header is lost), once per block, and not again
// before a reply has come. Longer than the receiver's own quiet time, so that
// a receiver that asks early is answered first.
//
// Never once the empty block has gone: the receiver may then have the whole
// file, its ACKs lost, and be waiting for the next header with its block
// numbers started again, where a block sent again would be held as an early
// block of the next file and written into it. Before the empty block it
// cannot have finished the file. The lost ACK of the empty block is made good
// by the next offer instead.
static int64_t early_resend_quiet(Session& s)
{
    Mends& mends = s.base.mends;
    TransferState& xfer = s.xfer;
    SenderState& sender = s.sender;
    if (!mends.early_resend || !sender.acked_any || sender.empty_block_sent ||
        sender.early_resent == xfer.acked_blocks || !sender.heard_since_early)
        return -1;
    return quiet_time(s, sender.round_trip, 3);
}

// The line has gone quiet with blocks out: the block or its acknowledgement
// was lost and the receiver waits out its line wait. Sent again as a NAK
// would have it sent; no try is used.
static void on_quiet(Session& s)
{
    TransferState& xfer = s.xfer;
    SenderState& sender = s.sender;
    log_event(s.link, "the line is quiet: the oldest block goes again");
    sender.early_resent = xfer.acked_blocks;
    sender.heard_since_early = 0;
    resend_oldest(s);
}

// One wait for an acknowledgement: its tries and what it has seen.
struct AckWait {
    int tries = tries_per_wait;
    // With a whole small file out and nothing acknowledged, a repeated offer
    // may have been sent for nothing (a line doubled, an answer to a stale
    // line) while the receiver took the file and began the next exchange,
    // where the header sent again would open a second file. A receiver that
    // truly lacks the header keeps offering, so the first such offer only
    // costs a try.
    int offer_passed = 0;
};

enum { go_on = 0, window_moved = 1 };

// The receiver offers only while it awaits a header, and every offer of this
// exchange came before its first reply. So an offer after the empty block
// and a first acknowledgement opens the next exchange: the ACK of the empty
// block was lost, and the file is complete at the other end.
static int on_offer_after_the_file(Session& s, const Packet& reply, int16_t r)
{
    TransferState& xfer = s.xfer;
    SenderState& sender = s.sender;
    set_acked(s, xfer.block_no);
    sender.held_offer = 1;
    sender.offer = reply;
    sender.offer_length = r;
    std::strncpy(sender.offer_line, last_line(s.link), sizeof sender.offer_line - 1);
    sender.offer_line[sizeof sender.offer_line - 1] = '\0';
    return window_moved;
}

static int on_control(Session& s, AckWait& wait, const Packet& reply, int16_t r)
{
    Mends& mends = s.base.mends;
    SenderState& sender = s.sender;
    if (reply.payload()[0] == 'T') {
        abort_peer_data(s.base);
    }
    if (sender.acked_any && sender.empty_block_sent && mends.next_offer)
        return on_offer_after_the_file(s, reply, r);
    if (!sender.acked_any && sender.empty_block_sent && !wait.offer_passed && mends.single_offer) {
        wait.offer_passed = 1;
        return go_on;
    }
    resend_oldest(s);
    return go_on;
}

static int on_ack(Session& s, int d)
{
    TransferState& xfer = s.xfer;
    if (d < 0)
        return go_on;  // already counted
    if (d >= xfer.outstanding) {
        resend_oldest(s);
        return go_on;
    }
    set_acked(s, xfer.acked_blocks + d + 1);
    return window_moved;
}

static int on_nak(Session& s, int d)
{
    TransferState& xfer = s.xfer;
    report(s, 'N', "NAKed");
    if (d < 0)
        return go_on;
    if (d == xfer.outstanding) {
        // The receiver has every block we sent and waits for the next one,
        // which is not sent yet: the wait is over, and nothing stored belongs
        // to the window any more.
        set_acked(s, xfer.block_no);
        return window_moved;
    }
    if (d > 0 && d < xfer.outstanding)
        set_acked(s, xfer.acked_blocks + d);
    resend_oldest(s);
    return go_on;
}

// A reply that decoded: what it does to the window.
static int on_reply(Session& s, AckWait& wait, const Packet& reply, int16_t r)
{
    TransferState& xfer = s.xfer;
    if (r == 0)
        return go_on;
    if (reply.kind() == Control)
        return on_control(s, wait, reply, r);
    if (reply.kind() != Numbered) {
        resend_oldest(s);
        return go_on;
    }
    const int d = block_distance(reply.block_byte(), xfer.acked_blocks);
    const uint8_t letter = reply.payload()[0];
    if (letter == 'A')
        return on_ack(s, d);
    if (letter == 'N')
        return on_nak(s, d);
    resend_oldest(s);
    return go_on;
}

void wait_ack(Session& s)
{
    Mends& mends = s.base.mends;
    TransferState& xfer = s.xfer;
    SenderState& sender = s.sender;
    if (xfer.outstanding <= 0)
        return;
    AckWait wait;
    for (;; --wait.tries) {
        if (wait.tries == 0) {
            abort_errors(s.base);
        }
        Packet reply;
        int16_t r = receive_packet(s.link, reply, xfer.seven_bit_active, early_resend_quiet(s));
        if (r == line_quiet) {
            on_quiet(s);
            ++wait.tries;  // no try used
            continue;
        }
        if (r != timed_out)
            sender.heard_since_early = 1;
        if (r == bad_check && !sender.acked_any && mends.other_coding)
            r = read_in_other_coding(s, reply);
        if (r == bad_check)
            report(s, 'E', "error");
        else if (r == timed_out)
            report(s, 'T', "time out");
        else if (on_reply(s, wait, reply, r) == window_moved)
            return;
    }
}

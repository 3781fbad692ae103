// The receiver's packet machinery: the offer, ACK and NAK, and the blocks of
// a file handed out strictly in order, with early blocks held in slot_table.
#include "transfer/receiver.h"

#include <cstring>

#include "base/abort.h"
#include "base/console.h"
#include "base/mends.h"
#include "base/options.h"
#include "packet/channel.h"
#include "packet/line.h"
#include "packet/log.h"
#include "transfer/fast.h"
#include "transfer/progress.h"
#include "transfer/protocol.h"
#include "transfer/session.h"
#include "transfer/state.h"

ReceiverState receiver_at_start()
{
    ReceiverState r;
    std::memset(&r, 0, sizeof r);
    r.file_dir = -1;
    r.download_base = -1;
    return r;
}

// The offer in the given coding: the four bytes, and the fast mode's item
// when it is not switched off.
static void build_offer_line(Session& s, char* line, uint8_t seven_bit)
{
    FastState& fast = s.fast;
    TransferState& xfer = s.xfer;
    Packet packet;
    uint8_t* p = packet.payload();
    p[0] = 'W';
    p[1] = static_cast<uint8_t>(xfer.window_size);
    p[2] = 'G';
    p[3] = xfer.seven_bit_agreed;
    int length = fast.allowed ? fast_offer_item(s, p, 4) : 4;
    build_packet(s.base, packet, line, static_cast<uint16_t>(length), Control, seven_bit, 0);
}

// The offer in the seven-bit coding: what a sender that has already switched
// to it can read.
static void build_switched_offer(Session& s) { build_offer_line(s, s.receiver.switched_offer_line, 1); }

void receiver_handshake(Session& s)
{
    FastState& fast = s.fast;
    TransferState& xfer = s.xfer;
    ReceiverState& receiver = s.receiver;
    xfer.block_no = 0;
    std::memset(xfer.slot_filled, 0, sizeof xfer.slot_filled);
    receiver.refused_to = 0;
    round_trip_reset(receiver.round_trip);
    // The offer line has a place of its own, so no early block can replace it
    // while the header is awaited.
    fast.exchange = receiver.exchanges++;
    build_offer_line(s, xfer.offer_line, xfer.seven_bit_active);
    build_switched_offer(s);
    send_line(s.link, xfer.offer_line, xfer.seven_bit_active);
}

// An ACK or NAK that names the given block.
static void send_reply_for(Session& s, char letter, int32_t block)
{
    TransferState& xfer = s.xfer;
    Packet packet;
    char line[line_bytes];
    build_reply(s.base, packet, line, letter, xfer.seven_bit_active, block);
    send_line(s.link, line, xfer.seven_bit_active);
}

void send_reply(Session& s, char letter) { send_reply_for(s, letter, s.xfer.block_no); }

static void advance_slot(Session& s)
{
    TransferState& xfer = s.xfer;
    xfer.window_slot = static_cast<int16_t>((xfer.window_slot + 1) % slot_count);
}

static int16_t hand_out_held(Session& s, Packet& packet)
{
    Options& opt = s.base.opt;
    TransferState& xfer = s.xfer;
    if (!opt.graph_progress)
        show_progress(s, "\r..Received #%ld", static_cast<long>(xfer.block_no));
    const uint8_t* slot = reinterpret_cast<const uint8_t*>(xfer.slot_table[xfer.window_slot]);
    std::memcpy(packet.raw, slot, static_cast<size_t>(slot[0]) + 3);
    xfer.slot_filled[xfer.window_slot] = 0;
    advance_slot(s);
    return packet.length();
}

// Keeps an early block until its turn. A passed check means the packet came
// from a line of at most 255 characters, so length + 3 always fits a slot.
static void hold(Session& s, const Packet& packet, int d)
{
    TransferState& xfer = s.xfer;
    int slot = (xfer.window_slot + d) % slot_count;
    std::memcpy(xfer.slot_table[slot], packet.raw, static_cast<size_t>(packet.length()) + 3);
    xfer.slot_filled[slot] = 1;
}

// Blocks the sender can still have in flight when the last file has ended
// here are its last window, up to its empty block. True when one of them
// would read as an early block of the next file (1 to window_size - 1).
static int old_window_looks_early(Session& s)
{
    TransferState& xfer = s.xfer;
    ReceiverState& receiver = s.receiver;
    if (receiver.last_was_fast)
        return 0;  // its lines are fast frames, which no block can pass for
    for (int back = 0; back < xfer.window_size; ++back) {
        int32_t block = receiver.last_empty_block - back;
        int low = block & 0xff;
        if (block > 0 && low >= 1 && low < xfer.window_size)
            return 1;
    }
    return 0;
}

// One wait for the block awaited: its tries and what it has seen.
struct BlockWait {
    int tries = tries_per_wait;
    int replied = 0;       // a failure reply went out during this wait
    // While the next header is awaited, the sender may still be sending lines
    // of the file that has ended here: a resend answering a NAK that crossed
    // the block it asked for, a line the line itself doubled. They all come
    // before the new header, and the new file's early blocks only after it
    // (whole, or as the damaged line it became). Such a wait answers neither a
    // damaged line nor a block out of bound with the offer: a needless offer
    // makes the sender send its header again, and once a small file has ended
    // here that header would open a file of its own. And when the old file's
    // last window could pass for early blocks of the new one, it holds an
    // early block only once a damaged line has come.
    int after_file = 0;
    int stale_early = 0;
    int damaged_seen = 0;
    // A block came in the seven-bit coding while the header was awaited: the
    // sender has switched, so only an offer in that coding reaches it.
    int sender_switched = 0;
    int switch_answered = 0;
    // The last file's empty block came again. A copy the line doubled is
    // followed by the next header; the sender's answer to our offer, after
    // the ACK of that block was lost, by silence, since it waits for that
    // ACK. So the ACK goes again only once the line has stayed silent, or,
    // when a small next file could have an empty block of the same line,
    // once a copy has come in answer to an offer of this wait.
    int empty_again = 0;
    int offered_since_copy = 0;
    // The early request for the block awaited went out; it takes the place
    // of the request after the next time-out, so that the sender gets no
    // more requests for a block than it would without it.
    int early_asked = 0;
    int early_stands_for_next = 0;
    // The same, when the block's number, a multiple of 256, gives it the
    // empty header's line: answered at once (the ACK is the same line), and
    // taken as the end of the transfer if the line then stays silent.
    int end_in_doubt = 0;
    // When the last try was counted (or the wait began), on the millisecond
    // clock: while the header is awaited, damaged lines use a try, and bring
    // the offer, at most once a line wait.
    int64_t counted_ms = 0;
};

enum { keep_waiting = -1 };

static void count_try(Base& base, BlockWait& wait)
{
    --wait.tries;
    wait.counted_ms = clock_ms(base);
}

// Damaged lines while the header is awaited come in bursts that are no
// answer to anything: a login prompt once a second, what a stopped transfer
// left on the line. Counted one by one they would use up the tries in
// moments; they are left unanswered until a line wait has passed since the
// last counted try, as silence would count them.
static int damage_paced(Session& s, const BlockWait& wait)
{
    Mends& mends = s.base.mends;
    TransferState& xfer = s.xfer;
    if (xfer.block_no != 0 || !mends.junk_header_wait)
        return 0;
    if (clock_ms(s.base) - wait.counted_ms >= int64_t(line_wait_seconds) * 1000)
        return 0;
    log_event(s.link, "a damaged line while the header is awaited: no try used yet");
    return 1;
}

// After a failed try: a NAK for the block awaited, or the offer again while
// the header is awaited (there is no NAK for block 0), in the coding the
// sender is known to read.
static void reply_and_count(Session& s, BlockWait& wait)
{
    TransferState& xfer = s.xfer;
    ReceiverState& receiver = s.receiver;
    if (xfer.block_no != 0)
        send_reply(s, 'N');
    else
        send_line(s.link, wait.sender_switched ? receiver.switched_offer_line : xfer.offer_line, xfer.seven_bit_active);
    wait.replied = 1;
    wait.offered_since_copy = wait.empty_again;
    count_try(s.base, wait);
}

static void on_damaged(Session& s, BlockWait& wait)
{
    wait.damaged_seen = 1;
    if (damage_paced(s, wait))
        return;
    if (wait.after_file)
        count_try(s.base, wait);
    else
        reply_and_count(s, wait);
}

// A line that failed its check while the header is awaited, and reads as a
// block in the other coding: the header was lost or damaged after the sender
// had switched to the coding it announced. An original sender answers the
// offer in its new coding by sending its oldest line, the header, again.
// Only the seven-bit coding that the offer announces can be the sender's new
// one: a six-bit line later on is an old copy of the first header.
static int sender_has_switched(Session& s)
{
    Mends& mends = s.base.mends;
    TransferState& xfer = s.xfer;
    if (xfer.block_no != 0 || !mends.lost_first_header || xfer.seven_bit_active || !xfer.seven_bit_agreed)
        return 0;
    Packet other;
    return decode_seven(last_line(s.link), other) == 0 && other.kind() == Numbered;
}

static void on_bad_check(Session& s, BlockWait& wait)
{
    TransferState& xfer = s.xfer;
    ReceiverState& receiver = s.receiver;
    // The fast mode's last file: its end, sent again since our result frame
    // was lost, gets that frame again; it uses no try.
    if (xfer.block_no == 0 && receiver.last_was_fast && fast_late_end_frame(s, last_line(s.link))) {
        send_line(s.link, xfer.offer_line, xfer.seven_bit_active);
        return;
    }
    // The header of a fast exchange lost: the sender, in fast frames now,
    // sends the header again on seeing the offer. No try is used, for the
    // sender's timer brings its metadata more often than the line wait.
    if (xfer.block_no == 0 && fast_early_meta_frame(s, last_line(s.link))) {
        log_event(s.link, "fast: metadata before the header: the offer again");
        send_line(s.link, wait.sender_switched ? receiver.switched_offer_line : xfer.offer_line, xfer.seven_bit_active);
        return;
    }
    show_failed_try(s, 'E', "error");
    if (!sender_has_switched(s)) {
        on_damaged(s, wait);
        return;
    }
    wait.sender_switched = 1;
    wait.damaged_seen = 1;
    log_event(s.link, "a block in the seven-bit coding: the sender has switched, its header was lost");
    // Once per wait: the blocks of a whole window come in a row, and each
    // offer would bring another copy of the header.
    if (wait.switch_answered) {
        if (!damage_paced(s, wait))
            count_try(s.base, wait);
        return;
    }
    wait.switch_answered = 1;
    reply_and_count(s, wait);
}

// The ACK of the last empty block again, then the offer; no try is used.
static void answer_empty_block_again(Session& s)
{
    TransferState& xfer = s.xfer;
    ReceiverState& receiver = s.receiver;
    log_event(s.link, "the ACK of the last empty block again: it was lost");
    send_reply_for(s, 'A', receiver.last_empty_block);
    send_line(s.link, xfer.offer_line, xfer.seven_bit_active);
}

// The low byte of the last empty block's number: 0 gives the empty header's
// line, and below the window the empty block of a next file that small.
static int last_empty_low(Session& s) { return s.receiver.last_empty_block & 0xff; }

static void on_time_out(Session& s, BlockWait& wait)
{
    TransferState& xfer = s.xfer;
    show_failed_try(s, 'T', "time out");
    if (wait.empty_again && last_empty_low(s) >= xfer.window_size) {
        wait.empty_again = 0;
        answer_empty_block_again(s);
        return;
    }
    if (wait.early_stands_for_next) {
        wait.early_stands_for_next = 0;
        count_try(s.base, wait);
        return;
    }
    reply_and_count(s, wait);
}

// The line of the last file's empty block, as its sender built it: while the
// next header is awaited, that line again means its ACK was lost.
static int is_last_empty_block(Session& s, const Packet& packet, int16_t r)
{
    Mends& mends = s.base.mends;
    TransferState& xfer = s.xfer;
    ReceiverState& receiver = s.receiver;
    if (!mends.lost_empty_ack || !receiver.file_ended || receiver.last_was_fast || xfer.block_no != 0 || r != 0)
        return 0;
    return packet.kind() == Numbered && packet.block_byte() == (receiver.last_empty_block & 0xff);
}

// The last file's empty block again while the next header is awaited.
// Returns 1 when that is dealt with, 0 when the line is to be judged as any
// other.
static int on_last_empty_block(Session& s, BlockWait& wait)
{
    TransferState& xfer = s.xfer;
    ReceiverState& receiver = s.receiver;
    if (last_empty_low(s) == 0) {
        if (wait.end_in_doubt)
            return 0;  // once more after our answer: the sender took that ACK, so this is the end
        answer_empty_block_again(s);
        wait.end_in_doubt = 1;
        return 1;
    }
    if (last_empty_low(s) < xfer.window_size && wait.empty_again && wait.offered_since_copy) {
        answer_empty_block_again(s);
        wait.empty_again = wait.offered_since_copy = 0;
        return 1;
    }
    wait.empty_again = 1;
    wait.offered_since_copy = 0;
    // Or it is the next file's own empty block, not held: ask for it too
    // once the header is taken.
    if (last_empty_low(s) < xfer.window_size && last_empty_low(s) > receiver.refused_to)
        receiver.refused_to = last_empty_low(s);
    return 1;
}

static int16_t on_numbered(Session& s, BlockWait& wait, Packet& packet, int16_t r)
{
    Options& opt = s.base.opt;
    Mends& mends = s.base.mends;
    TransferState& xfer = s.xfer;
    ReceiverState& receiver = s.receiver;
    if (is_last_empty_block(s, packet, r) && on_last_empty_block(s, wait))
        return keep_waiting;
    int d = block_distance(packet.block_byte(), xfer.block_no);
    if (d >= 0 && d < xfer.window_size)
        round_trip_end(s.base, receiver.round_trip, xfer.block_no + d);
    if (d < 0) {
        if (!opt.graph_progress)
            show_progress(s, "..already received block (%d)%s\r\n", d, erase_to_eol);
        count_try(s.base, wait);
        return keep_waiting;
    }
    if (d == 0) {
        advance_slot(s);
        return r;
    }
    if (d < xfer.window_size && wait.stale_early && !wait.damaged_seen) {
        // Remembered, so that after the header each of them is asked for at
        // once instead of after a line wait.
        if (d > receiver.refused_to)
            receiver.refused_to = d;
        count_try(s.base, wait);
        return keep_waiting;
    }
    if (d < xfer.window_size) {
        hold(s, packet, d);
        // The sender now waits on us and nothing new arrives before the
        // block awaited is sent again: the newest block its window allows
        // has come, or the empty block after which it sends nothing more.
        // Ask at once rather than after a line wait, with an ordinary
        // failure reply, counted as a try. Not when a reply has already
        // gone out in this wait: the sender answers that one, and a second
        // copy of the block, read later as noise or after the file has
        // ended, could bring more replies or be taken for a block of the
        // next file.
        int sender_waits = d == xfer.window_size - 1 || r == 0;
        if (mends.fast_recovery && sender_waits && !wait.replied)
            reply_and_count(s, wait);
        return keep_waiting;
    }
    if (!opt.graph_progress)
        show_progress(s, "..out of bound(%d:%d)%s\r\n", xfer.window_size, d, erase_to_eol);
    // Before the header is taken nothing of this exchange can lie beyond
    // the window: the sender needs no answer to it.
    if (xfer.block_no == 0)
        count_try(s.base, wait);
    else
        reply_and_count(s, wait);
    return keep_waiting;
}

// The block awaited has not come and the line has gone quiet: the sender
// waits on us (its window is full, or the ACK or the block was lost). Ask
// now rather than after the line wait; the request uses no try.
static void on_quiet(Session& s, BlockWait& wait)
{
    TransferState& xfer = s.xfer;
    log_event(s.link, "the line is quiet: block %ld asked for early", static_cast<long>(xfer.block_no));
    wait.early_asked = 1;
    wait.early_stands_for_next = 1;
    send_reply(s, 'N');
}

// How long the line may stay quiet in this wait before the block awaited is
// asked for early, or -1 when it is not to be: only during a file's data,
// once per block (while a header is awaited the offer keeps its rhythm).
static int64_t early_nak_quiet(Session& s, const BlockWait& wait)
{
    Mends& mends = s.base.mends;
    TransferState& xfer = s.xfer;
    ReceiverState& receiver = s.receiver;
    if (xfer.block_no == 0 || wait.early_asked || !mends.early_nak)
        return -1;
    return quiet_time(s, receiver.round_trip, 2);
}

// One try's outcome: the block's length when it is the one awaited, else
// keep_waiting.
static int16_t judge(Session& s, BlockWait& wait, Packet& packet, int16_t r)
{
    if (r == line_quiet) {
        on_quiet(s, wait);
        return keep_waiting;
    }
    if (r == timed_out) {
        if (wait.end_in_doubt) {
            // Nothing after our answer to the doubtful line: it was the end.
            packet.length() = 0;
            return 0;
        }
        on_time_out(s, wait);
        return keep_waiting;
    }
    if (r == bad_check) {
        on_bad_check(s, wait);
        return keep_waiting;
    }
    if (packet.kind() == Control) {
        if (r > 0 && packet.payload()[0] == 'T')
            abort_peer_data(s.base);
        count_try(s.base, wait);
        return keep_waiting;
    }
    if (packet.kind() != Numbered) {
        on_damaged(s, wait);
        return keep_waiting;
    }
    return on_numbered(s, wait, packet, r);
}

int16_t receive_block(Session& s, Packet& packet)
{
    Options& opt = s.base.opt;
    Mends& mends = s.base.mends;
    TransferState& xfer = s.xfer;
    ReceiverState& receiver = s.receiver;
    if (xfer.slot_filled[xfer.window_slot])
        return hand_out_held(s, packet);

    BlockWait wait;
    wait.counted_ms = clock_ms(s.base);
    wait.after_file = xfer.block_no == 0 && receiver.file_ended && mends.late_lines;
    wait.stale_early = wait.after_file && old_window_looks_early(s);
    // A block refused before the header was taken will not come again by
    // itself: the sender has it out and waits. Ask for it now, after the ACK
    // just sent; the request is no failed try.
    if (xfer.block_no > 0 && xfer.block_no <= receiver.refused_to && mends.refused_blocks) {
        log_event(s.link, "block %ld was refused before the header: asked for now", static_cast<long>(xfer.block_no));
        send_reply(s, 'N');
        wait.replied = 1;
    }
    while (wait.tries > 0) {
        if (!opt.graph_progress)
            show_progress(s, "\r..Block #%ld", static_cast<long>(xfer.block_no));
        int16_t r =
            judge(s, wait, packet, receive_packet(s.link, packet, xfer.seven_bit_active, early_nak_quiet(s, wait)));
        if (r != keep_waiting)
            return r;
    }
    abort_errors(s.base);
}

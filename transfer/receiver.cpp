// The receiver's packet machinery: the offer, ACK and NAK, and the blocks of
// a file handed out strictly in order, with early blocks held in slot_table.
#include "control/options.h"
#include "transfer/receiver.h"

#include <cstring>

#include "control/abort.h"
#include "control/console.h"
#include "control/mends.h"
#include "packet/line.h"
#include "transfer/progress.h"
#include "transfer/protocol.h"
#include "transfer/state.h"

ReceiverState receiver;

void reset_receiver_state() { std::memset(&receiver, 0, sizeof receiver); }

void receiver_handshake()
{
    xfer.block_no = 0;
    std::memset(xfer.slot_filled, 0, sizeof xfer.slot_filled);
    // The offer line has a place of its own, so no early block can replace it
    // while the header is awaited.
    Packet packet;
    build_offer(packet, xfer.offer_line, static_cast<uint8_t>(xfer.window_size), xfer.seven_bit_agreed);
    send_line(xfer.offer_line);
}

void send_reply(char letter)
{
    Packet packet;
    char line[line_bytes];
    build_reply(packet, line, letter);
    send_line(line);
}

// After a failed try: a NAK for the block awaited, or the offer again while
// the header is awaited (there is no NAK for block 0).
static void failure_reply()
{
    if (xfer.block_no != 0)
        send_reply('N');
    else
        send_line(xfer.offer_line);
}

static void advance_slot() { xfer.window_slot = static_cast<int16_t>((xfer.window_slot + 1) % slot_count); }

static int16_t hand_out_held(Packet& packet)
{
    if (!opt.graph_progress)
        con_printf("\r..Received #%d", xfer.block_no);
    const uint8_t* slot = reinterpret_cast<const uint8_t*>(xfer.slot_table[xfer.window_slot]);
    std::memcpy(packet.raw, slot, static_cast<size_t>(slot[0]) + 3);
    xfer.slot_filled[xfer.window_slot] = 0;
    advance_slot();
    return packet.length();
}

// Keeps an early block until its turn. A passed check means the packet came
// from a line of at most 255 characters, so length + 3 always fits a slot.
static void hold(const Packet& packet, int d)
{
    int slot = (xfer.window_slot + d) % slot_count;
    std::memcpy(xfer.slot_table[slot], packet.raw, static_cast<size_t>(packet.length()) + 3);
    xfer.slot_filled[slot] = 1;
}

// Blocks the sender can still have in flight when the last file has ended
// here are its last window, up to its empty block. True when one of them
// would read as an early block of the next file (1 to window_size - 1).
static int old_window_looks_early()
{
    for (int back = 0; back < xfer.window_size; ++back) {
        int block = receiver.last_empty_block - back;
        int low = block & 0xff;
        if (block > 0 && low >= 1 && low < xfer.window_size)
            return 1;
    }
    return 0;
}

int16_t receive_block(Packet& packet)
{
    if (xfer.slot_filled[xfer.window_slot])
        return hand_out_held(packet);

    int replied = 0;  // a failure reply went out during this wait
    int tries = tries_per_wait;
    auto reply_and_count = [&] {
        failure_reply();
        replied = 1;
        --tries;
    };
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
    const int after_file = xfer.block_no == 0 && receiver.file_ended && mends.late_lines;
    const int stale_early = after_file && old_window_looks_early();
    int damaged_seen = 0;
    auto damaged = [&] {
        damaged_seen = 1;
        if (after_file)
            --tries;
        else
            reply_and_count();
    };
    while (tries > 0) {
        if (!opt.graph_progress)
            con_printf("\r..Block #%d", xfer.block_no);
        int16_t r = receive_packet(packet);
        if (r == timed_out) {
            if (opt.graph_progress)
                show_mark('T');
            else
                con_printf("..time out%s\r\n", erase_to_eol);
            reply_and_count();
            continue;
        }
        if (r == bad_check) {
            if (opt.graph_progress)
                show_mark('E');
            else
                con_printf("..error%s\r\n", erase_to_eol);
            damaged();
            continue;
        }
        if (packet.kind() == Control) {
            if (r > 0 && packet.payload()[0] == 'T')
                abort_peer_data();
            --tries;
            continue;
        }
        if (packet.kind() != Numbered) {
            damaged();
            continue;
        }
        int d = block_distance(packet.block_byte(), xfer.block_no);
        if (d < 0) {
            if (!opt.graph_progress)
                con_printf("..already received block (%d)%s\r\n", d, erase_to_eol);
            --tries;
            continue;
        }
        if (d == 0) {
            advance_slot();
            return r;
        }
        if (d < xfer.window_size && stale_early && !damaged_seen) {
            --tries;
            continue;
        }
        if (d < xfer.window_size) {
            hold(packet, d);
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
            if (mends.fast_recovery && sender_waits && !replied)
                reply_and_count();
            continue;
        }
        if (!opt.graph_progress)
            con_printf("..out of bound(%d:%d)%s\r\n", xfer.window_size, d, erase_to_eol);
        // Before the header is taken nothing of this exchange can lie beyond
        // the window: the sender needs no answer to it.
        if (xfer.block_no == 0)
            --tries;
        else
            reply_and_count();
    }
    abort_errors();
}

/*
 * Plays the sending end of a transfer, driven wholly by the lines the receiver writes: there is no
 * loop or timer here. attach_peer must come first, since it sets both the channel's callback and
 * the pointer send_raw feeds through. Each line then goes to take, which decodes it and hands it
 * to handshake while an offer is awaited, otherwise to wait_ack. Between lines block_no equals
 * acked_blocks + outstanding, and window_slot equals block_no % 16.
 */
#include "support/scripted_sender.h"

#include <cstring>

static MemChannel* peer_channel = nullptr;

std::string SenderPeer::build(int length, int kind, int block, int seven, const uint8_t* payload)
{
    Packet packet;
    packet.length() = static_cast<uint8_t>(length);
    packet.kind() = static_cast<uint8_t>(kind);
    packet.block_byte() = kind == Numbered ? static_cast<uint8_t>(block) : 0;
    // A null payload is allowed when length is 0, as for the empty header.
    if (length > 0)
        std::memcpy(packet.payload(), payload, static_cast<size_t>(length));
    char line[line_bytes];
    if (seven)
        encode_seven(packet, line);
    else
        encode_six(packet, line);
    return line;
}

int decode_line(const std::string& line, int seven, Packet& packet)
{
    int check = seven ? decode_seven(line.c_str(), packet) : decode_six(line.c_str(), packet);
    return check < 0 ? -1 : packet.length();
}

void SenderPeer::send_raw(const std::string& line)
{
    sent.push_back(line);
    peer_channel->feed_line(line);
}

namespace {

// A damaged line keeps its length and alphabet; one value bit in its middle
// flips, which either check always catches.
std::string damaged(std::string line)
{
    line[line.size() / 2] = static_cast<char>(line[line.size() / 2] ^ 1);
    return line;
}

struct Sender {
    SenderPeer& p;

    void transmit(const std::string& line, int block)
    {
        // Counted before the fault is asked for, so dropped copies count too: a fault_out that
        // drops only copy 1 lets the resend through as copy 2.
        int copy = ++p.copies[{p.exchange, block}];
        Fault f = p.fault_out ? p.fault_out(p.exchange, block, copy) : Fault::pass;
        if (f == Fault::drop)
            return;
        p.send_raw(f == Fault::damage ? damaged(line) : line);
    }

    void send_block(const uint8_t* payload, int length)
    {
        std::string line = SenderPeer::build(length, Numbered, p.block_no, p.seven_bit_active, payload);
        // The slot keeps the undamaged line in its first coding, so a header resent after
        // seven_bit_active has changed still goes out in the earlier one.
        p.slots[p.window_slot] = line;
        transmit(line, p.block_no);
        ++p.block_no;
        ++p.outstanding;
        p.window_slot = (p.window_slot + 1) % 16;
    }

    void resend()
    {
        ++p.resends;
        p.events.push_back("resend " + std::to_string(p.acked_blocks));
        // The oldest unacknowledged line lies outstanding slots behind window_slot. Adding 16 is
        // needed because % keeps the sign: window_slot 1 with outstanding 3 gives -2, then 14.
        transmit(p.slots[((p.window_slot - p.outstanding) % 16 + 16) % 16], p.acked_blocks);
    }

    void give_up()
    {
        p.gave_up = 1;
        p.events.push_back("give up");
        const uint8_t t = 'T';
        p.send_raw(SenderPeer::build(1, Control, 0, p.seven_bit_active, &t));
    }

    // Sends blocks while the window has room, as the file loop does.
    void fill()
    {
        const PeerFile& file = p.files[static_cast<size_t>(p.exchange)];
        while (!p.file_ended && p.outstanding < p.window_size) {
            size_t n = file.data.size() - p.position;
            if (n > static_cast<size_t>(p.chunk_size))
                n = static_cast<size_t>(p.chunk_size);
            p.events.push_back("block " + std::to_string(p.block_no));
            send_block(reinterpret_cast<const uint8_t*>(file.data.data()) + p.position, static_cast<int>(n));
            p.position += n;
            // The empty block marks the end of the file: 91 bytes at chunk_size 91 go as one full
            // block and one empty one.
            if (n == 0)
                p.file_ended = 1;
        }
    }

    void take_offer(const Packet& packet, int length)
    {
        for (int i = 0; i < length; ++i) {
            uint8_t item = packet.payload()[i];
            if (item == 'T') {
                p.terminated = 1;
                p.events.push_back("terminate");
                return;
            }
            if ((item == 'G' || item == 'W') && i + 1 < length) {
                // Steps over the value too, so a value equal to 'T' is not taken for a terminate.
                // W can only lower the window: 2 brings it from 4 to 2, 6 leaves it at 4.
                uint8_t value = packet.payload()[++i];
                if (item == 'G')
                    p.seven_bit_agreed = value != 0;
                else if (value < p.window_size)
                    p.window_size = value;
            }
        }
        p.events.push_back("offer");
        p.awaiting_offer = 0;
        p.block_no = p.acked_blocks = p.outstanding = p.window_slot = 0;
        p.tries = 10;
        if (static_cast<size_t>(p.exchange) >= p.files.size()) {
            p.final_exchange = 1;
            p.events.push_back("empty header");
            send_block(nullptr, 0);
            return;
        }
        const PeerFile& file = p.files[static_cast<size_t>(p.exchange)];
        std::string header;
        if (p.header_payload) {
            header = p.header_payload(p.exchange);
        } else {
            header = file.name + '\0' + std::to_string(file.data.size()) + '\0' + file.mode;
            if (p.seven_bit_agreed && p.mark_seven_bit)
                header += 'G';
        }
        p.events.push_back("header 0");
        send_block(reinterpret_cast<const uint8_t*>(header.data()), static_cast<int>(header.size()));
        // The switch must follow the header's send_block: the header goes out in the coding used
        // until now, and only the blocks after it take the new one.
        int seven = p.seven_bit_agreed && p.mark_seven_bit;
        p.seven_bit_active = seven;
        p.chunk_size = seven ? 106 : 91;
        p.position = 0;
        p.file_ended = 0;
        fill();
    }

    void handshake(const Packet& packet, int r)
    {
        if (r >= 0 && packet.kind() == Control) {
            take_offer(packet, r);
            return;
        }
        p.events.push_back("not an offer");
        if (--p.tries == 0)
            give_up();
    }

    void acknowledged()
    {
        p.tries = 10;
        if (p.outstanding > 0 || !p.file_ended) {
            if (!p.final_exchange)
                fill();
            return;
        }
        // The file's empty block is taken as well; before the next header the receiver has to
        // offer again.
        if (p.final_exchange) {
            p.finished = 1;
            p.events.push_back("finished");
            return;
        }
        ++p.exchange;
        p.awaiting_offer = 1;
    }

    void wait_ack(const Packet& packet, int r)
    {
        if (r < 0) {
            p.events.push_back("error");
        } else if (r == 0) {
            p.events.push_back("empty");
        } else if (packet.kind() == Control && packet.payload()[0] == 'T') {
            p.terminated = 1;
            p.events.push_back("terminate");
            return;
        } else if (packet.kind() != Numbered) {
            resend();
        } else {
            // Distance from the oldest outstanding block, modulo 256 and read as signed, so it
            // survives the wrap of the block byte: with acked_blocks at 254, byte 1 gives 3 (block
            // 257) and byte 253 gives -1, a block already taken.
            int d = static_cast<int8_t>(static_cast<uint8_t>(packet.block_byte() - p.acked_blocks));
            uint8_t letter = packet.payload()[0];
            if (letter == 'A') {
                // An ACK covers all blocks up to the one it names: with 3 to 6 outstanding, ACK 5
                // gives d = 2, acked_blocks 6 and outstanding 1.
                if (d >= 0 && d < p.outstanding) {
                    int block = p.acked_blocks + d;
                    p.acked_blocks += d + 1;
                    p.outstanding = p.block_no - p.acked_blocks;
                    p.events.push_back("ack " + std::to_string(block));
                    if (p.after_ack)
                        p.after_ack(p, block);
                    if (p.terminated || p.gave_up)
                        return;  // the hook ended this sender
                    acknowledged();
                    return;
                }
                p.events.push_back("stray ack");
                // An ACK beyond what was sent brings a resend; an old one only costs a try.
                if (d >= p.outstanding)
                    resend();
            } else if (letter == 'N') {
                p.events.push_back("nak " + std::to_string(p.acked_blocks + d));
                // A NAK also says that the blocks before it arrived: with 3 to 6 outstanding, NAK
                // 5 frees 3 and 4 and resends 5, while NAK 7 empties the window.
                if (d > 0 && d <= p.outstanding) {
                    p.acked_blocks += d;
                    p.outstanding = p.block_no - p.acked_blocks;
                }
                if (d >= 0 && p.outstanding == 0) {
                    // Every block sent is taken: nothing is left to resend.
                    acknowledged();
                    return;
                }
                if (d >= 0)
                    resend();
            } else {
                resend();
            }
        }
        // A NAK that moved the window but left blocks outstanding costs a try too; only
        // acknowledged or a new offer restores the ten.
        if (--p.tries == 0)
            give_up();
    }
};

}  // namespace

void SenderPeer::take(const std::string& line, int index)
{
    if (finished || gave_up || terminated)
        return;
    Fault f = fault_in ? fault_in(index, line) : Fault::pass;
    if (f == Fault::drop)
        return;
    Packet packet;
    int r = decode_line(f == Fault::damage ? damaged(line) : line, seven_bit_active, packet);
    Sender s{*this};
    if (awaiting_offer)
        s.handshake(packet, r);
    else
        s.wait_ack(packet, r);
}

void attach_peer(SenderPeer& peer, MemChannel& ch)
{
    peer_channel = &ch;
    ch.on_line = [&peer, &ch](const std::string& line) { peer.take(line, static_cast<int>(ch.lines.size()) - 1); };
}

// A scripted sender for the receiver's tests. It keeps the sender's rules of
// this program: it takes the offer, sends the header and fills a window of
// four blocks, moves the window on ACKs, resends the single oldest line on a
// NAK or an unexpected reply, and ends with the empty header. It answers each
// line the receiver writes at once, over the in-memory channel, and can drop
// or damage chosen lines in either direction.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "packet/packet.h"
#include "support/mem_channel.h"

enum class Fault { pass, drop, damage };

struct PeerFile {
    std::string name;  // the header's name, as it travels
    std::string data;
    char mode = 'b';
};

struct SenderPeer {
    std::vector<PeerFile> files;

    // Faults on the peer's own lines: exchange (0 for the first file's),
    // block number within it, and which transmission of that block (1 first).
    std::function<Fault(int exchange, int block, int copy)> fault_out;
    // Faults on the receiver's lines, by their index in the channel's lines.
    std::function<Fault(int index, const std::string& line)> fault_in;
    // Called after each ACK that moved the window, with the block it named.
    // A hook that sets terminated or gave_up ends the sender there.
    std::function<void(SenderPeer& peer, int block)> after_ack;
    // Replaces the header payload of an exchange (for odd or hostile headers).
    std::function<std::string(int exchange)> header_payload;
    // 1: the header carries "G" when the offer asks for it; 0: never.
    int mark_seven_bit = 1;

    // The sender's state.
    int exchange = 0;
    int awaiting_offer = 1;
    int final_exchange = 0;
    int finished = 0;    // the last ACK of the transfer arrived
    int gave_up = 0;     // ten failed tries: sent the terminate packet
    int terminated = 0;  // took the receiver's terminate packet
    int seven_bit_agreed = 0, seven_bit_active = 0;
    int block_no = 0, acked_blocks = 0, outstanding = 0, window_slot = 0, window_size = 4;
    int chunk_size = 91;
    int tries = 10;
    size_t position = 0;
    int file_ended = 0;
    std::string slots[16];
    std::map<std::pair<int, int>, int> copies;  // (exchange, block) -> transmissions

    // What happened, in order: "offer", "header 0", "block 5", "resend 5",
    // "ack 3", "nak 5", "error", "terminate", ...
    std::vector<std::string> events;
    std::vector<std::string> sent;  // every line fed to the receiver, as fed
    int resends = 0;

    // Builds a line in the given coding (not the program's).
    static std::string build(int length, int kind, int block, int seven, const uint8_t* payload);
    // Feeds a line to the receiver as if this sender had sent it.
    void send_raw(const std::string& line);
    std::string line_of_block(int block) const { return slots[block % 16]; }

    void take(const std::string& line, int index);
};

// Installs the peer as the channel's on_line. The peer must outlive the run.
void attach_peer(SenderPeer& peer, MemChannel& ch);

// Decodes one of the receiver's lines in the given coding: the payload
// length, or -1 when the check fails.
int decode_line(const std::string& line, int seven, Packet& packet);

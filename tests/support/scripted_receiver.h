// A receiver that keeps the receiving side's rules to the letter (offer and
// repeated offer, held early blocks, NAKs, cumulative ACKs, the coding switch at
// the header, ten tries per block), run inside the in-memory channel: it reads
// each line the program writes and answers at once, and its ten-second waits
// run on the fake clock. Faults are injected by dropping lines in either
// direction. Also builds single lines for hand-scripted exchanges.
#pragma once
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "packet/packet.h"
#include "support/mem_channel.h"

// One coded line (no CR) of a packet with the given fields, in either coding.
std::string rx_line(uint16_t kind, int block, const std::string& payload, int seven);
inline std::string rx_ack(int block, int seven) { return rx_line(Numbered, block, "A", seven); }
inline std::string rx_nak(int block, int seven) { return rx_line(Numbered, block, "N", seven); }
std::string rx_offer(int window, int flag, int seven);
inline std::string rx_terminate(int seven) { return rx_line(Control, 0, "T", seven); }

// Decodes a line: the payload length, or -1 when it fails its check.
int rx_decode(const std::string& line, int seven, Packet& packet);

struct ReceivedFile {
    std::string name;
    long size = 0;
    char mode = 0;
    int seven = 0;          // its header carried "G"
    std::string data;
    bool complete = false;  // its empty block arrived
};

enum ReceiverEnd { rx_running, rx_finished, rx_terminated, rx_gave_up };

struct ScriptedReceiver {
    MemChannel* ch = nullptr;
    int window_size = 4;
    int offer_flag = 1;  // the "G" value it offers
    int seven_active = 0;
    int block_no = 0;
    int window_slot = 0;
    int tries = 10;
    int32_t deadline = 0;
    bool filled[16] = {};
    Packet slots[16];
    std::string offer;  // the offer line as first sent
    ReceiverEnd end = rx_running;
    std::vector<ReceivedFile> files;
    std::vector<std::string> sent;  // every line it wrote (also those then dropped)
    std::vector<std::string> got;   // every line the program wrote to it (also those dropped)
    std::set<int> drop_in;          // indexes into got that never reach it
    std::set<int> drop_out;         // indexes into sent that never reach the program
    int offers = 0, naks = 0, timeouts = 0;
    int bad_lines = 0;     // lines that reached it and failed its check
    int duplicates = 0;    // blocks it already had, each a try used

    // Becomes the channel's peer (its line reader and its clock) and sends its
    // first offer.
    void attach(MemChannel& channel);
    // Lets seconds pass on the fake clock with the receiver awake, as while the
    // program sits at a prompt.
    void pass(int seconds);

    void on_line(const std::string& line);
    void tick();

    void handshake();
    void await_block();
    void take(Packet& p, int length);
    void hold(Packet& p, int d);
    void fail_reply();
    void count_try();
    void reply(char letter);
    void send(const std::string& line);
};

// Makes read_answer take these answers, each after seconds have passed with
// the receiver awake (a user slow at the prompt); after the last one, the end
// of input. mem_channel_reset puts the ordinary reader back.
void slow_answers(ScriptedReceiver* peer, int seconds, const std::vector<std::string>& answers);

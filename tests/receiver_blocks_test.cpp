// The receiver's block machinery on its own: the offer and its repeats, ACK
// and NAK lines, every outcome of one try, early blocks held and handed out,
// block numbers past 256, the ten-try limit, and the early failure reply when
// the sender's window is full.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/mends.h"
#include "base/options.h"
#include "base/abort.h"
#include "support/mem_channel.h"
#include "support/test_data.h"
#include "support/scripted_sender.h"
#include "transfer/protocol.h"
#include "transfer/receiver.h"
#include "transfer/session.h"
#include "transfer/state.h"
#include "tests/support/abort_point.h"

namespace {

const std::string nak1_six = bytes({0x30, 0x40, 0x34, 0x31, 0x43, 0x55, 0x34});
const std::string nak1_seven = bytes({0x30, 0xA0, 0x50, 0x44, 0xD6, 0xCE, 0xDE});

std::string data_line(int block, const std::string& payload, int seven = 1)
{
    return SenderPeer::build(static_cast<int>(payload.size()), Numbered, block, seven,
                             reinterpret_cast<const uint8_t*>(payload.data()));
}

std::string reply_line(int block, char letter)
{
    const uint8_t l = static_cast<uint8_t>(letter);
    return SenderPeer::build(1, Numbered, block, 1, &l);
}

std::string payload_of(const Packet& packet, int n) { return std::string(reinterpret_cast<const char*>(packet.payload()), static_cast<size_t>(n)); }

struct Blocks : ::testing::Test {
    MemChannel* ch = nullptr;
    Packet packet;

    void SetUp() override
    {
        ch = &mem_channel_reset();
        TransferState& xfer = test_session().xfer;
        xfer.window_size = 4;
        xfer.seven_bit_agreed = 1;
    }
    void TearDown() override
    {
        mem_channel_release();
    }

    // The receiver is past the header of a file and awaits block_no.
    void awaiting(int block_no, int seven = 1)
    {
        TransferState& xfer = test_session().xfer;
        xfer.seven_bit_active = static_cast<uint8_t>(seven);
        receiver_handshake(test_session());
        xfer.block_no = static_cast<int16_t>(block_no);
        ch->lines.clear();
        console_take();
    }

    // Runs receive_block and returns the abort code, or 0 when it returned.
    int receive(int* length = nullptr)
    {
        return run_until_abort(test_session(), [&] {
            int n = receive_block(test_session(), packet);
            if (length)
                *length = n;
        });
    }
};

TEST_F(Blocks, FixedLinesOfTheOfferAndTheReplies)
{
    Session& s = test_session();
    TransferState& xfer = s.xfer;
    receiver_handshake(s);
    xfer.block_no = 1;
    send_reply(s, 'N');
    xfer.block_no = 0;
    send_reply(s, 'A');
    xfer.seven_bit_active = 1;
    receiver_handshake(s);
    xfer.block_no = 1;
    send_reply(s, 'N');
    xfer.block_no = 0;
    send_reply(s, 'A');
    EXPECT_EQ(ch->lines, (std::vector<std::string>{offer_six, nak1_six, ack0_six, offer_seven, nak1_seven, ack0_seven}));
    EXPECT_EQ(ch->tx.back(), '\r');
    EXPECT_EQ(console_text(), "");  // the handshake itself prints nothing
}

TEST_F(Blocks, HandshakeStartsTheExchangeAndDropsHeldBlocks)
{
    Session& s = test_session();
    TransferState& xfer = s.xfer;
    xfer.block_no = 7;
    xfer.window_slot = 9;
    xfer.slot_filled[10] = 1;
    receiver_handshake(s);
    EXPECT_EQ(xfer.block_no, 0);
    EXPECT_EQ(xfer.window_slot, 9);  // the slot numbering runs on across files
    for (int i = 0; i < slot_count; ++i)
        EXPECT_EQ(xfer.slot_filled[i], 0) << i;
}

// One try of each kind while block 5 (or 256) is awaited, then the block itself.
TEST_F(Blocks, EachOutcomeOfOneTry)
{
    Session& s = test_session();
    Options& opt = s.base.opt;
    Mends& mends = s.base.mends;
    enum { none, nak };
    struct Row {
        const char* what;
        int d;           // block distance of the stray packet, or one of the specials below
        int kind;
        std::string text;   // printed after "\r..Block #N" in the text form
        std::string graph;  // printed in the graph form
        int reply;
    };
    enum { timeout = 1000, damaged_line = 1001 };
    const Row rows[] = {
        {"time-out", timeout, Numbered, "..time out\x1b[K\r\n", "T\b", nak},
        {"bad check", damaged_line, Numbered, "..error\x1b[K\r\n", "E\b", nak},
        {"control, not T", 0, Control, "", "", none},
        {"already received", -1, Numbered, "..already received block (-1)\x1b[K\r\n", "", none},
        {"repeated header", -5, Numbered, "..already received block (-5)\x1b[K\r\n", "", none},
        {"half way round", -128, Numbered, "..already received block (-128)\x1b[K\r\n", "", none},
        {"just out of the window", 4, Numbered, "..out of bound(4:4)\x1b[K\r\n", "", nak},
        {"far ahead", 127, Numbered, "..out of bound(4:127)\x1b[K\r\n", "", nak},
        {"unknown kind", 0, 2, "", "", nak},
    };
    for (int block_no : {5, 256}) {
        for (int graph : {0, 1}) {
            for (const Row& row : rows) {
                SCOPED_TRACE(std::string(row.what) + " block " + std::to_string(block_no) + (graph ? " graph" : " text"));
                SetUp();
                opt.graph_progress = graph;
                mends.early_nak = 0;  // a try waits out the whole line wait here
                awaiting(block_no);
                const std::string wanted = data_line(block_no, "five");
                const uint8_t x = 'X';
                if (row.d == damaged_line) {
                    std::string bad = wanted;
                    bad[5] = static_cast<char>(bad[5] ^ 1);
                    ch->feed_line(bad);
                } else if (row.d != timeout) {
                    ch->feed_line(SenderPeer::build(1, row.kind, block_no + row.d, 1, &x));
                }
                if (row.reply == none)
                    ch->feed_line(wanted);
                else
                    ch->on_line = [&](const std::string&) { ch->feed_line(wanted); };
                int n = -1;
                ASSERT_EQ(receive(&n), 0);
                EXPECT_EQ(payload_of(packet, n), "five");
                std::string block_line = "\r..Block #" + std::to_string(block_no);
                EXPECT_EQ(console_take(), graph ? row.graph : block_line + row.text + block_line);
                std::vector<std::string> replies;
                if (row.reply == nak)
                    replies.push_back(reply_line(block_no, 'N'));
                EXPECT_EQ(ch->lines, replies);
            }
        }
    }
}

TEST_F(Blocks, WhileTheHeaderIsAwaitedFailuresRepeatTheOfferNeverANak)
{
    Session& s = test_session();
    receiver_handshake(s);  // six-bit, as for the first file
    for (int i = 0; i < 3; ++i)
        ch->feed_line("garbage");
    int offers_seen = 0;
    ch->on_line = [&](const std::string& line) {
        if (line == offer_six && ++offers_seen == 4)
            ch->feed_line(data_line(0, std::string("A\0" "1\0b", 5), 0));
    };
    ASSERT_EQ(receive(), 0);  // three bad lines, then a time-out, then the header
    EXPECT_EQ(ch->lines, std::vector<std::string>(5, offer_six));
    EXPECT_EQ(packet.block_byte(), 0);
}

TEST_F(Blocks, EarlyBlocksAreHeldAndHandedOutInTurn)
{
    Session& s = test_session();
    Mends& mends = s.base.mends;
    TransferState& xfer = s.xfer;
    mends.fast_recovery = 0;  // this case is about holding, not about asking early
    awaiting(0);
    xfer.window_slot = 14;
    ch->feed_line(data_line(2, "two"));
    ch->feed_line(data_line(3, "three"));
    ch->feed_line(data_line(2, "two again"));  // copied again into the same slot
    ch->on_line = [&](const std::string& line) {
        if (line == offer_seven)
            ch->feed_line(data_line(0, std::string("H\0" "9\0bG", 6)));
    };
    int n = -1;
    ASSERT_EQ(receive(&n), 0);  // the time-out repeats the offer; then the header
    EXPECT_EQ(n, 6);
    EXPECT_EQ(xfer.slot_filled[0], 1);  // block 2 in slot (14 + 2) mod 16
    EXPECT_EQ(xfer.slot_filled[1], 1);  // block 3 in slot 1
    EXPECT_EQ(xfer.window_slot, 15);
    EXPECT_EQ(ch->lines, std::vector<std::string>{offer_seven});  // no NAK before the header
    EXPECT_EQ(console_take(), "\r..Block #0\r..Block #0\r..Block #0\r..Block #0..time out\x1b[K\r\n\r..Block #0");

    // Block 1 comes from the line; 2 and 3 from their slots, without reading it.
    xfer.block_no = 1;
    ch->feed_line(data_line(1, "one"));
    ASSERT_EQ(receive(&n), 0);
    EXPECT_EQ(payload_of(packet, n), "one");
    xfer.block_no = 2;
    ch->feed_line(data_line(9, "never read"));
    ASSERT_EQ(receive(&n), 0);
    EXPECT_EQ(payload_of(packet, n), "two again");
    xfer.block_no = 3;
    ASSERT_EQ(receive(&n), 0);
    EXPECT_EQ(payload_of(packet, n), "three");
    EXPECT_EQ(ch->rx.size(), data_line(9, "never read").size() + 1);
    EXPECT_EQ(console_take(), "\r..Block #1\r..Received #2\r..Received #3");
    EXPECT_EQ(xfer.window_slot, 2);
    EXPECT_EQ(xfer.slot_filled[0] + xfer.slot_filled[1], 0);
}

TEST_F(Blocks, AHeldBlockPrintsNothingInTheGraphForm)
{
    Session& s = test_session();
    Options& opt = s.base.opt;
    TransferState& xfer = s.xfer;
    opt.graph_progress = 1;
    awaiting(1);
    xfer.window_slot = 3;
    ch->feed_line(data_line(2, ""));  // the empty block, early
    ch->feed_line(data_line(1, "one"));
    int n = -1;
    ASSERT_EQ(receive(&n), 0);
    xfer.block_no = 2;
    ASSERT_EQ(receive(&n), 0);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(console_take(), "");
}

TEST_F(Blocks, BlocksPast256AreComparedModulo256)
{
    Session& s = test_session();
    TransferState& xfer = s.xfer;
    awaiting(256);
    xfer.window_slot = 4;
    ch->feed_line(data_line(255, "old"));
    ch->feed_line(data_line(258, "early"));  // byte 2: held, slot 6
    ch->feed_line(data_line(256, "now"));    // byte 0
    int n = -1;
    ASSERT_EQ(receive(&n), 0);
    EXPECT_EQ(payload_of(packet, n), "now");
    EXPECT_EQ(xfer.slot_filled[6], 1);
    EXPECT_NE(console_take().find("..already received block (-1)"), std::string::npos);
}

TEST_F(Blocks, TenCountedTriesGiveUpAndHeldBlocksCountNone)
{
    awaiting(5);
    for (int i = 0; i < 9; ++i) {
        ch->feed_line("bad");
        if (i == 4) {
            ch->feed_line(data_line(6, "six"));
            ch->feed_line(data_line(7, "seven"));
        }
    }
    ch->feed_line(data_line(4, "old"));  // the tenth try
    ch->feed_line(data_line(5, "too late"));
    EXPECT_EQ(receive(), code_errors);
    EXPECT_EQ(ch->lines, std::vector<std::string>(9, reply_line(5, 'N')));
    EXPECT_NE(console_text().find("\r\nToo many errors\a\a\r\n"), std::string::npos);
}

TEST_F(Blocks, TheTerminatePacketEndsTheWaitAndGetsNoAnswer)
{
    for (int block_no : {0, 3}) {
        SetUp();
        awaiting(block_no);
        const uint8_t t = 'T';
        ch->feed_line(SenderPeer::build(1, Control, 0, 1, &t));
        EXPECT_EQ(receive(), code_peer_data);
        EXPECT_TRUE(ch->lines.empty());
        EXPECT_NE(console_text().find("\r\nTransfer terminated\a\a\r\n"), std::string::npos);
    }
    SetUp();
    awaiting(3);
    ch->feed_line(SenderPeer::build(0, Control, 0, 1, nullptr));  // an empty Control packet is no terminate
    ch->feed_line(data_line(3, "three"));
    EXPECT_EQ(receive(), 0);
}

// The sender has the window [5, 8] out and waits; once block 8 (or the empty
// block) is held it can send nothing new, so the NAK goes out at once instead
// of after a line wait.
TEST_F(Blocks, TheNewestBlockOfAFullWindowBringsTheFailureReplyAtOnce)
{
    Session& s = test_session();
    Mends& mends = s.base.mends;
    struct Row {
        int block_no;
        std::vector<int> arriving;  // negative: the empty block with that number; bad: a damaged line
        int fast;
        std::vector<std::string> replies;
        int seconds;  // the fake clock's advance: 10 for a line wait
    };
    const std::string nak5 = reply_line(5, 'N');
    const int bad = 1000;
    const Row rows[] = {
        {5, {6, 7, 8}, 1, {nak5}, 0},
        {5, {8}, 1, {nak5}, 0},
        {5, {8, 8, 6}, 1, {nak5}, 0},   // once per wait
        {5, {6, 7}, 1, {nak5}, 10},     // the window is not known to be full
        {5, {6, -7}, 1, {nak5}, 0},     // the file has ended: nothing more comes
        {5, {-6, 8}, 1, {nak5}, 0},
        {5, {6, 7, 8}, 0, {nak5}, 10},  // turned off
        {5, {-6}, 0, {nak5}, 10},
        {5, {bad, 6, 7, 8}, 1, {nak5}, 0},  // the sender already has a reply to answer
        {5, {bad, 6, -7}, 1, {nak5}, 0},
        {0, {1, 2, 3}, 1, {offer_seven}, 0},
        {0, {1, -2}, 1, {offer_seven}, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << "awaiting " << row.block_no << " fast " << row.fast << " first "
                                        << row.arriving[0]);
        SetUp();
        mends.fast_recovery = row.fast;
        mends.early_nak = 0;  // the line wait is what this reply saves
        awaiting(row.block_no);
        for (int b : row.arriving)
            ch->feed_line(b == bad ? "bad" : b < 0 ? data_line(-b, "") : data_line(b, "early"));
        std::string wanted = data_line(row.block_no, "awaited");
        ch->on_line = [&](const std::string&) { ch->feed_line(wanted); };
        int32_t start = ch->now;
        ASSERT_EQ(receive(), 0);
        EXPECT_EQ(ch->lines, row.replies);
        EXPECT_EQ(ch->now - start, row.seconds);
    }
}

TEST_F(Blocks, TheEarlyReplyCountsAsATry)
{
    awaiting(5);
    ch->feed_line(data_line(8, "newest"));  // its reply is the first try
    for (int i = 0; i < 9; ++i)
        ch->feed_line("bad");
    ch->feed_line(data_line(5, "too late"));
    EXPECT_EQ(receive(), code_errors);
    EXPECT_EQ(ch->lines, std::vector<std::string>(10, reply_line(5, 'N')));
}

}  // namespace

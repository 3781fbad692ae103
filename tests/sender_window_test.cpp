// The sender's handshake, its stored lines and the wait for acknowledgements,
// each reply fed by hand.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/mends.h"
#include "base/options.h"
#include "base/abort.h"
#include "packet/line.h"
#include "support/mem_channel.h"
#include "support/scripted_receiver.h"
#include "transfer/sender.h"
#include "transfer/session.h"
#include "transfer/state.h"
#include "tests/support/abort_point.h"

namespace {

const std::string erase = "\x1b[K";

// An open file for the sender to hold, as a handle of the port (a
// descriptor here); it goes when closed.
int scratch_file()
{
    FILE* f = std::tmpfile();
    const int file = f ? dup(fileno(f)) : -1;
    if (f)
        std::fclose(f);
    return file;
}

struct Window : ::testing::Test {
    MemChannel* ch = nullptr;
    void SetUp() override
    {
        ch = &mem_channel_reset();
    }
    void TearDown() override { mem_channel_release(); }

    // Blocks acked..block_no-1 in flight, slot k holding the text "slotk".
    void in_flight(int acked, int block_no, int seven = 1)
    {
        TransferState& xfer = test_session().xfer;
        SenderState& sender = test_session().sender;
        for (int i = 0; i < 16; ++i)
            std::snprintf(xfer.slot_table[i], slot_bytes, "slot%d", i);
        xfer.acked_blocks = static_cast<int16_t>(acked);
        xfer.block_no = static_cast<int16_t>(block_no);
        xfer.outstanding = static_cast<int16_t>(block_no - acked);
        xfer.window_slot = static_cast<int16_t>(block_no % 16);
        xfer.seven_bit_active = static_cast<uint8_t>(seven);
        sender.acked_any = acked > 0;
    }

    static int16_t attempt(void (*op)(Session&))
    {
        return static_cast<int16_t>(run_until_abort(test_session(), [op] { op(test_session()); }));
    }
};

// ---- sender_handshake ----

TEST_F(Window, OfferItemsSetWindowAndCoding)
{
    Session& s = test_session();
    TransferState& xfer = s.xfer;
    const struct {
        std::string payload;
        int window_before;
        int window_after;
        int agreed_after;
    } table[] = {
        {std::string("W\x04G\x01", 4), 4, 4, 1},
        {std::string("G\x01W\x02", 4), 4, 2, 1},  // any order; a smaller window lowers ours
        {std::string("W\x02", 2), 4, 2, 0},
        {std::string("W\x04", 2), 2, 2, 0},       // a larger one never raises it
        {std::string("G\x00", 2), 4, 4, 0},
        {"", 4, 4, 0},                            // an empty offer changes nothing
        {std::string("xyW", 3), 4, 4, 0},         // a "W" that stands last is skipped
        {std::string("W\x03G", 3), 4, 3, 0},      // and so is a last "G"
        {std::string("WGG\x01", 4), 4, 4, 1},     // "W" takes the "G" as its value (71)
        {std::string("W\x00G\x01", 4), 4, 1, 1},  // window 0: one block at a time
    };
    for (const auto& row : table) {
        ch = &mem_channel_reset();
        xfer.window_size = static_cast<int16_t>(row.window_before);
        xfer.block_no = 7;
        xfer.acked_blocks = 5;
        xfer.outstanding = 2;
        xfer.window_slot = 7;
        ch->feed_line(rx_line(Control, 0, row.payload, 0));
        ASSERT_EQ(attempt(sender_handshake), 0);
        EXPECT_EQ(xfer.window_size, row.window_after) << row.payload;
        EXPECT_EQ(xfer.seven_bit_agreed, row.agreed_after) << row.payload;
        EXPECT_EQ(xfer.block_no, 0);
        EXPECT_EQ(xfer.acked_blocks, 0);
        EXPECT_EQ(xfer.outstanding, 0);
        EXPECT_EQ(xfer.window_slot, 0);
        EXPECT_EQ(ch->tx, "");  // the header is the answer, not the handshake
        EXPECT_EQ(console_text(), "..Hand shaking");
    }
}

TEST_F(Window, HandshakeSkipsWhatIsNotAnOfferAndGivesUpAfterTenTries)
{
    Session& s = test_session();
    TransferState& xfer = s.xfer;
    int& current_file = s.current_file;
    // Nine failed tries: a bad line, Numbered packets, silence; then the offer.
    ch->feed_line("garbage");
    ch->feed_line(rx_ack(0, 0));
    ch->feed_line(rx_line(Numbered, 0, "W\x02G\x01", 0));
    int silent = 0;
    ch->on_idle = [&] {
        ++ch->now;
        if (ch->now % 10 == 0 && ++silent == 6)
            ch->feed_line(rx_offer(2, 1, 0));
    };
    ASSERT_EQ(attempt(sender_handshake), 0);
    EXPECT_EQ(xfer.window_size, 2);
    EXPECT_EQ(console_text(), "..Hand shaking");

    // Ten failed tries: the file is closed and nothing is sent, not even a reply.
    ch = &mem_channel_reset();
    current_file = scratch_file();
    EXPECT_EQ(attempt(sender_handshake), code_errors);
    EXPECT_EQ(current_file, -1);
    EXPECT_EQ(ch->tx, "");
    EXPECT_EQ(console_text(), "..Hand shaking\r\nToo many errors\a\a\r\n");
}

TEST_F(Window, TerminateItemInTheOfferEndsTheRunAfterTheItemsBeforeIt)
{
    Session& s = test_session();
    TransferState& xfer = s.xfer;
    s.current_file = scratch_file();
    ch->feed_line(rx_line(Control, 0, std::string("G\x01W\x02T", 5), 0));
    EXPECT_EQ(attempt(sender_handshake), code_peer_setup);
    EXPECT_EQ(xfer.seven_bit_agreed, 1);
    EXPECT_EQ(xfer.window_size, 2);
    EXPECT_EQ(s.current_file, -1);
    EXPECT_EQ(ch->tx, "");
    EXPECT_EQ(console_text(), "..Hand shaking\r\nTransfer terminated\a\a\r\n");
}

TEST_F(Window, HandshakeConsumesRepeatsOfItsOfferAlreadyReceived)
{
    Session& s = test_session();
    TransferState& xfer = s.xfer;
    const std::string offer = rx_offer(4, 1, 0);
    // Three copies from a receiver kept waiting, then its first reply to the header.
    for (int i = 0; i < 3; ++i)
        ch->feed_line(offer);
    ch->feed_line(rx_ack(0, 1));
    ASSERT_EQ(attempt(sender_handshake), 0);
    xfer.seven_bit_active = 1;
    Packet p;
    EXPECT_EQ(receive_packet(s.link, p, xfer.seven_bit_active), 1);
    EXPECT_EQ(p.payload()[0], 'A');

    // An offer that differs, or a repeat not yet complete, is left for wait_ack.
    ch = &mem_channel_reset();
    ch->feed_line(offer);
    ch->feed_line(rx_offer(2, 1, 0));
    ch->feed(offer.substr(0, 5));
    ASSERT_EQ(attempt(sender_handshake), 0);
    EXPECT_EQ(receive_packet(s.link, p, xfer.seven_bit_active), 4);
    EXPECT_EQ(p.payload()[1], 2);
}

// ---- send_block ----

TEST_F(Window, SendBlockKeepsTheLineItSentInTheNextSlot)
{
    Session& s = test_session();
    TransferState& xfer = s.xfer;
    xfer.window_slot = 15;
    xfer.block_no = 300;
    xfer.outstanding = 1;
    xfer.seven_bit_active = 1;
    Packet p;
    p.payload()[0] = 'x';
    send_block(s, p, 1, Numbered);
    EXPECT_EQ(ch->lines.at(0), rx_line(Numbered, 300, "x", 1));
    EXPECT_EQ(std::string(xfer.slot_table[15]), ch->lines[0]);
    EXPECT_EQ(xfer.window_slot, 0);
    EXPECT_EQ(xfer.block_no, 301);
    EXPECT_EQ(xfer.outstanding, 2);
}

// ---- wait_ack ----

TEST_F(Window, EveryKindOfReply)
{
    Session& s = test_session();
    TransferState& xfer = s.xfer;
    // Blocks 5..8 in flight (block k in slot k); block_no 9; seven-bit coding.
    const struct {
        const char* what;
        std::string reply;
        const char* resent;      // slot text sent again, or ""
        bool returns;            // this reply ends the wait by itself
        int acked, outstanding;  // after the reply
        const char* report;
    } table[] = {
        {"bad check", "garbage", "", false, 5, 4, "error"},
        {"empty Numbered", rx_line(Numbered, 5, "", 1), "", false, 5, 4, ""},
        {"empty Control", rx_line(Control, 0, "", 1), "", false, 5, 4, ""},
        {"repeated offer", rx_offer(4, 1, 1), "slot5", false, 5, 4, ""},
        {"other kind", rx_line(2, 5, "A", 1), "slot5", false, 5, 4, ""},
        {"A already counted", rx_ack(4, 1), "", false, 5, 4, ""},
        {"A for the next block", rx_ack(9, 1), "slot5", false, 5, 4, ""},
        {"A beyond it", rx_ack(12, 1), "slot5", false, 5, 4, ""},
        {"A oldest", rx_ack(5, 1), "", true, 6, 3, ""},
        {"A newest", rx_ack(8, 1), "", true, 9, 0, ""},
        {"N oldest", rx_nak(5, 1), "slot5", false, 5, 4, "NAKed"},
        {"N already counted", rx_nak(3, 1), "", false, 5, 4, "NAKed"},
        {"N inside", rx_nak(7, 1), "slot7", false, 7, 2, "NAKed"},
        {"N beyond the next", rx_nak(10, 1), "slot5", false, 5, 4, "NAKed"},
        {"N for the next block", rx_nak(9, 1), "", true, 9, 0, "NAKed"},
        {"other letter", rx_line(Numbered, 6, "X", 1), "slot5", false, 5, 4, ""},
        {"A with more letters", rx_line(Numbered, 6, "AN", 1), "", true, 7, 2, ""},
    };
    for (const auto& row : table) {
        ch = &mem_channel_reset();
        in_flight(5, 9);
        ch->feed_line(row.reply);
        // A closing ACK for the newest block ends the waits that the reply does not end.
        int closing = row.returns ? 0 : 1;
        if (closing)
            ch->feed_line(rx_ack(8, 1));
        ASSERT_EQ(attempt(wait_ack), 0) << row.what;
        EXPECT_EQ(ch->tx, row.resent[0] ? std::string(row.resent) + "\r" : "") << row.what;
        std::string report = row.report[0] ? ".." + std::string(row.report) + erase + "\r\n..Block #9" : "";
        EXPECT_EQ(console_text(), report) << row.what;
        if (!closing) {
            EXPECT_EQ(xfer.acked_blocks, row.acked) << row.what;
            EXPECT_EQ(xfer.outstanding, row.outstanding) << row.what;
        } else {
            EXPECT_EQ(xfer.acked_blocks, 9) << row.what;
            EXPECT_EQ(xfer.outstanding, 0) << row.what;
        }
        EXPECT_EQ(ch->rx.size(), 0u) << row.what;
    }
}

TEST_F(Window, ReportsInGraphFormAreAMarkAndABackspace)
{
    Session& s = test_session();
    Options& opt = s.base.opt;
    Mends& mends = s.base.mends;
    opt.graph_progress = 1;
    mends.early_resend = 0;  // the time-out is one of the reports
    in_flight(5, 9);
    ch->feed_line("garbage");
    ch->feed_line(rx_nak(5, 1));
    int waits = 0;
    ch->on_idle = [&] {
        ++ch->now;
        if (ch->now % 10 == 0 && ++waits == 1)
            ch->feed_line(rx_ack(8, 1));
    };
    ASSERT_EQ(attempt(wait_ack), 0);
    EXPECT_EQ(console_text(), "E\bN\bT\b");
}

TEST_F(Window, TimeOutIsReportedAndResendsNothing)
{
    in_flight(5, 9);
    ch->on_idle = [&] {
        ++ch->now;
        if (ch->now == 1010)
            ch->feed_line(rx_ack(8, 1));
    };
    ASSERT_EQ(attempt(wait_ack), 0);
    EXPECT_EQ(ch->tx, "");
    EXPECT_EQ(console_text(), "..time out" + erase + "\r\n..Block #9");
}

TEST_F(Window, TenRepliesWithoutAnAcknowledgementGiveUp)
{
    Session& s = test_session();
    TransferState& xfer = s.xfer;
    int& current_file = s.current_file;
    // Nine failures of every sort, NAKs that move the window included, then an ACK.
    in_flight(5, 9);
    const std::vector<std::string> nine = {
        "garbage",        rx_nak(6, 1),     rx_nak(7, 1), rx_ack(3, 1),          rx_offer(4, 1, 1),
        rx_line(Numbered, 5, "", 1), rx_ack(12, 1), rx_line(Numbered, 5, "?", 1), rx_nak(5, 1),
    };
    for (const auto& line : nine)
        ch->feed_line(line);
    ch->feed_line(rx_ack(8, 1));
    ASSERT_EQ(attempt(wait_ack), 0);
    EXPECT_EQ(xfer.outstanding, 0);

    ch = &mem_channel_reset();
    in_flight(5, 9);
    current_file = scratch_file();
    for (const auto& line : nine)
        ch->feed_line(line);
    ch->feed_line(rx_nak(8, 1));
    ch->feed_line(rx_ack(8, 1));  // too late
    EXPECT_EQ(attempt(wait_ack), code_errors);
    EXPECT_EQ(current_file, -1);
    EXPECT_EQ(xfer.acked_blocks, 8);  // what the NAKs acknowledged stays counted

    // Ten silent waits: about a hundred seconds.
    ch = &mem_channel_reset();
    in_flight(0, 1);
    int32_t start = ch->now;
    EXPECT_EQ(attempt(wait_ack), code_errors);
    EXPECT_EQ(ch->now - start, 100);
    EXPECT_EQ(ch->tx, "");
}

TEST_F(Window, TerminatePacketClosesTheFileAndEndsWithoutAReply)
{
    Session& s = test_session();
    int& current_file = s.current_file;
    in_flight(5, 9);
    current_file = scratch_file();
    ch->feed_line(rx_terminate(1));
    EXPECT_EQ(attempt(wait_ack), code_peer_data);
    EXPECT_EQ(current_file, -1);
    EXPECT_EQ(ch->tx, "");
    EXPECT_EQ(console_text(), "\r\nTransfer terminated\a\a\r\n");
}

TEST_F(Window, BlockNumbersWrapAt256)
{
    Session& s = test_session();
    TransferState& xfer = s.xfer;
    in_flight(255, 259);
    ch->feed_line(rx_ack(1, 1));  // block 257
    ASSERT_EQ(attempt(wait_ack), 0);
    EXPECT_EQ(xfer.acked_blocks, 258);
    EXPECT_EQ(xfer.outstanding, 1);

    // The oldest block's slot wraps too: block 255 lies in slot 15.
    in_flight(255, 259);
    ch->feed_line(rx_nak(255, 1));
    ch->feed_line(rx_ack(2, 1));
    ASSERT_EQ(attempt(wait_ack), 0);
    EXPECT_EQ(ch->tx, "slot15\r");
    EXPECT_EQ(xfer.acked_blocks, 259);
}

TEST_F(Window, ResentLineKeepsTheCodingItWasBuiltIn)
{
    Session& s = test_session();
    TransferState& xfer = s.xfer;
    SenderState& sender = s.sender;
    // The header goes out in the six-bit coding; the sender then switches.
    Packet p;
    std::string header("NOTE.TXT\0" "150\0bG", 15);
    std::copy(header.begin(), header.end(), p.payload());
    send_block(s, p, 15, Numbered);
    xfer.seven_bit_active = 1;
    sender.acked_any = 1;  // the mend below is not what is tested here
    ch->feed_line(rx_offer(4, 1, 1));
    ch->feed_line(rx_ack(0, 1));
    ASSERT_EQ(attempt(wait_ack), 0);
    ASSERT_EQ(ch->lines.size(), 2u);
    EXPECT_EQ(ch->lines[1], ch->lines[0]);
    EXPECT_EQ(ch->lines[0], rx_line(Numbered, 0, header, 0));
}

TEST_F(Window, BeforeTheFirstAcknowledgementTheOldCodingIsStillUnderstood)
{
    // The receiver has not taken the header: it repeats its offer in the six-bit
    // coding, which the switched sender reads with the other decoder.
    in_flight(0, 4);
    ch->feed_line(rx_offer(4, 1, 0));
    ch->feed_line(rx_ack(3, 1));
    ASSERT_EQ(attempt(wait_ack), 0);
    EXPECT_EQ(ch->tx, "slot0\r");
    EXPECT_EQ(console_text(), "");

    // Its terminate packet in the old coding ends the run.
    ch = &mem_channel_reset();
    in_flight(0, 4);
    ch->feed_line(rx_terminate(0));
    EXPECT_EQ(attempt(wait_ack), code_peer_data);

    // A line that fails in both codings is an error as before, and so is a
    // six-bit Numbered packet.
    ch = &mem_channel_reset();
    in_flight(0, 4);
    ch->feed_line("garbage");
    ch->feed_line(rx_ack(0, 0));
    ch->feed_line(rx_ack(3, 1));
    ASSERT_EQ(attempt(wait_ack), 0);
    EXPECT_EQ(ch->tx, "");
    EXPECT_EQ(console_text(), "..error" + erase + "\r\n..Block #4..error" + erase + "\r\n..Block #4");

    // Once something is acknowledged, the old coding is not tried any more.
    ch = &mem_channel_reset();
    in_flight(0, 4);
    ch->feed_line(rx_ack(0, 1));
    ch->feed_line(rx_offer(4, 1, 0));
    ch->feed_line(rx_ack(3, 1));
    ASSERT_EQ(attempt(wait_ack), 0);
    ASSERT_EQ(attempt(wait_ack), 0);
    EXPECT_EQ(ch->tx, "");
    EXPECT_EQ(console_text(), "..error" + erase + "\r\n..Block #4");
}

TEST_F(Window, OfferAfterTheEmptyBlockOpensTheNextExchange)
{
    Session& s = test_session();
    TransferState& xfer = s.xfer;
    SenderState& sender = s.sender;
    // Blocks 0..3 sent, the last the empty block; ACK 2 arrived, ACK 3 was lost.
    in_flight(3, 4);
    sender.empty_block_sent = 1;
    const std::string offer = rx_offer(4, 1, 1);
    ch->feed_line(offer);
    ch->feed_line(offer);
    ASSERT_EQ(attempt(wait_ack), 0);
    EXPECT_EQ(xfer.outstanding, 0);
    EXPECT_EQ(xfer.acked_blocks, 4);
    EXPECT_EQ(ch->tx, "");
    EXPECT_EQ(sender.held_offer, 1);

    // The next handshake takes that offer without waiting, and its repeat with it.
    ch->feed_line(rx_ack(0, 1));
    xfer.window_size = 4;
    ASSERT_EQ(attempt(sender_handshake), 0);
    EXPECT_EQ(sender.held_offer, 0);
    EXPECT_EQ(xfer.seven_bit_agreed, 1);
    Packet p;
    EXPECT_EQ(receive_packet(s.link, p, xfer.seven_bit_active), 1);  // the ACK, not the repeat

    // Before the empty block, or before any acknowledgement, an offer is only
    // resent to; with a whole file out, only from the second offer on.
    for (int empty_sent = 0; empty_sent <= 1; ++empty_sent) {
        ch = &mem_channel_reset();
        in_flight(empty_sent ? 0 : 3, 4);
        sender.empty_block_sent = empty_sent;
        ch->feed_line(offer);
        if (empty_sent)
            ch->feed_line(offer);
        ch->feed_line(rx_ack(3, 1));
        ASSERT_EQ(attempt(wait_ack), 0);
        EXPECT_EQ(ch->tx, empty_sent ? "slot0\r" : "slot3\r");
        EXPECT_EQ(sender.held_offer, 0);
    }
}

TEST_F(Window, WaitWithNothingInFlightReturnsAtOnce)
{
    in_flight(4, 4);
    ch->feed_line(rx_ack(3, 1));
    ASSERT_EQ(attempt(wait_ack), 0);
    EXPECT_EQ(ch->rx.size(), rx_ack(3, 1).size() + 1);
    EXPECT_EQ(ch->tx, "");
}

}  // namespace

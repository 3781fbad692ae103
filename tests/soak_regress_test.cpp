// Faults the fault soak found, each as the smallest exchange that shows it.
//
// A line of the file that has just ended can still reach the receiver while
// it awaits the next header: the sender's answer to a NAK that crossed the
// block it asked for, or a line doubled on the way. Taken as an early block
// of the next file it ended that file short or put old data in it; answered
// with the offer it made the sender send its header again, which, once a
// small file had ended, the receiver took for a file of its own. And the
// sender, whose small file was wholly out, answered a single repeated offer
// with its header in the same way.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/mends.h"
#include "base/abort.h"
#include "support/mem_channel.h"
#include "support/scripted_receiver.h"
#include "support/scripted_sender.h"
#include "support/test_data.h"
#include "support/work_dir.h"
#include "transfer/receiver.h"
#include "transfer/sender.h"
#include "transfer/session.h"
#include "transfer/state.h"
#include "tests/support/abort_point.h"

namespace fs = std::filesystem;

namespace {


int offers_in(const std::vector<std::string>& lines, int seven)
{
    int n = 0;
    for (const std::string& line : lines) {
        Packet p;
        if (decode_line(line, seven, p) >= 1 && p.kind() == Control && p.payload()[0] == 'W')
            ++n;
    }
    return n;
}

struct LateLine : ::testing::Test, WorkDir {
    MemChannel* ch = nullptr;
    SenderPeer peer;
    void SetUp() override
    {
        ch = &mem_channel_reset();
        peer = SenderPeer{};
        unsetenv("DOWNDIR");
        ASSERT_TRUE(enter("late_line"));
    }
    void TearDown() override
    {
        leave();
        mem_channel_release();
    }
};

// The first file's block `late` comes once more right behind the receiver's
// offer for the second file, before the second header.
TEST_F(LateLine, ALateLineOfTheLastFileOpensNothingAndFillsNothing)
{
    const struct {
        const char* what;
        size_t first, second;
        int late;     // block of the first file that comes again
        int damaged;  // and it comes damaged
    } rows[] = {
        {"the empty block of an empty file", 0, 2000, 1, 0},
        {"the last data block of a short file", 150, 2000, 2, 0},
        {"the empty block of a short file, then a short file", 150, 50, 3, 0},
        {"a block beyond the window, then a short file", 2000, 50, 20, 0},
        {"a damaged late line, then a short file", 150, 50, 3, 1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        TearDown();
        SetUp();
        peer.files = {{"F0", pattern(row.first, 3)}, {"F1", pattern(row.second, 4)}};
        attach_peer(peer, *ch);
        auto peer_reads = ch->on_line;
        int offers = 0;
        ch->on_line = [&](const std::string& line) {
            Packet p;
            if (decode_line(line, 1, p) >= 0 && p.kind() == Control && ++offers == 1) {
                std::string late = peer.line_of_block(row.late);
                if (row.damaged)
                    late[3] = static_cast<char>(late[3] ^ 0x01);
                ch->feed_line(late);
            }
            peer_reads(line);
        };
        EXPECT_EQ(run_ferry({"r"}), 0);
        EXPECT_TRUE(read_file(root / "F0") == peer.files[0].data);
        EXPECT_TRUE(read_file(root / "F1") == peer.files[1].data);
        std::vector<std::string> names;
        for (auto& e : fs::directory_iterator(root))
            names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{"F0", "F1"}));
        // The offers in the seven-bit coding: the second file's and the end's.
        EXPECT_EQ(offers_in(ch->lines, 1), 2);
        EXPECT_EQ(console_text().find("..time out"), std::string::npos);
    }
}

// After a large file no late block can pass for an early one of the next:
// a second header lost without a trace is made good from the held blocks,
// with no line wait.
TEST_F(LateLine, AfterALargeFileALostHeaderIsStillMadeGoodAtOnce)
{
    peer.files = {{"F0", pattern(2000, 5)}, {"F1", pattern(50, 6)}};
    peer.fault_out = [](int exchange, int block, int copy) {
        return exchange == 1 && block == 0 && copy == 1 ? Fault::drop : Fault::pass;
    };
    attach_peer(peer, *ch);
    EXPECT_EQ(run_ferry({"r"}), 0);
    EXPECT_TRUE(read_file(root / "F1") == peer.files[1].data);
    const std::string console = console_text();
    EXPECT_EQ(console.find("..time out"), std::string::npos);
    EXPECT_NE(console.find("\r..Received #2"), std::string::npos);
}

struct SmallFileOut : ::testing::Test {
    MemChannel* ch = nullptr;
    void SetUp() override
    {
        ch = &mem_channel_reset();
        TransferState& xfer = test_session().xfer;
        SenderState& sender = test_session().sender;
        // Header, one data block and the empty block out, nothing acknowledged.
        for (int i = 0; i < 16; ++i)
            std::snprintf(xfer.slot_table[i], slot_bytes, "slot%d", i);
        xfer.block_no = 3;
        xfer.outstanding = 3;
        xfer.window_slot = 3;
        xfer.window_size = 4;
        xfer.seven_bit_active = 1;
        sender.empty_block_sent = 1;
    }
    void TearDown() override { mem_channel_release(); }
};

TEST_F(SmallFileOut, OneRepeatedOfferBringsNoHeaderTheNextOneDoes)
{
    Session& s = test_session();
    TransferState& xfer = s.xfer;
    SenderState& sender = s.sender;
    const std::string offer = rx_offer(4, 1, 1);
    const struct {
        const char* what;
        std::vector<std::string> replies;
        std::string resent;
    } rows[] = {
        // The receiver has the file: the header again would open a second one.
        {"an offer sent for nothing, then the ACKs", {offer, rx_ack(0, 1), rx_ack(2, 1)}, ""},
        {"the same in the six-bit coding", {rx_offer(4, 1, 0), rx_ack(2, 1)}, ""},
        // The receiver lacks the header and keeps offering.
        {"two offers", {offer, offer, rx_ack(2, 1)}, "slot0\r"},
        {"three offers", {offer, offer, offer, rx_ack(2, 1)}, "slot0\rslot0\r"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        TearDown();
        SetUp();
        for (const std::string& line : row.replies)
            ch->feed_line(line);
        const int code = run_until_abort(s, [&] {
            while (xfer.outstanding > 0)
                wait_ack(s);
        });
        if (code != 0)
            FAIL() << "abort " << code;
        EXPECT_EQ(ch->tx, row.resent);
        EXPECT_EQ(sender.held_offer, 0);
    }
}

}  // namespace

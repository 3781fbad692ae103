// The early request and the early resend against peers of the original
// rules, on lines that lose whole lines at random: the receiver asks for the
// block awaited once the line has gone quiet, the sender sends its oldest
// block again. The peer must never get a line it cannot read, the transfer
// must still complete, and in less time than without.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/mends.h"
#include "app/run.h"
#include "support/mem_channel.h"
#include "support/scripted_receiver.h"
#include "support/scripted_sender.h"
#include "support/test_data.h"
#include "support/work_dir.h"
#include "transfer/session.h"

namespace fs = std::filesystem;

namespace {

// Whether the line with this index is lost, the same for the same seed.
bool lost(unsigned seed, int index, int per_thousand)
{
    unsigned h = seed * 2654435761u ^ static_cast<unsigned>(index) * 40503u;
    h ^= h >> 13;
    h *= 0x5bd1e995u;
    h ^= h >> 15;
    return static_cast<int>(h % 1000) < per_thousand;
}


struct QuietLine : ::testing::Test, WorkDir {
    void SetUp() override
    {
        ASSERT_TRUE(enter("quiet"));
    }
    void TearDown() override
    {
        leave();
        mem_channel_release();
    }
};

const int seeds = 12;
const int loss = 30;  // lines lost in 1000, either way

// ferry receives from the original program's rules.
TEST_F(QuietLine, TheReceiverAsksEarlyOfASenderThatOnlyAnswers)
{
    Session& s = test_session();
    Mends& mends = s.base.mends;
    const std::vector<PeerFile> files = {{"A.DAT", pattern(3000, 1)}, {"B.DAT", pattern(500, 2)}};
    int64_t seconds[2] = {0, 0};
    for (int early : {1, 0}) {
        for (unsigned seed = 1; seed <= seeds; ++seed) {
            SCOPED_TRACE(testing::Message() << "early " << early << " seed " << seed);
            for (auto& e : fs::directory_iterator(root))
                fs::remove_all(e.path());
            MemChannel& ch = mem_channel_reset();
            mends.early_nak = early;
            SenderPeer peer;
            peer.files = files;
            int out = 0;
            peer.fault_out = [&](int, int, int) { return lost(seed, out++, loss) ? Fault::drop : Fault::pass; };
            peer.fault_in = [&](int index, const std::string&) {
                return lost(seed + 1000, index, loss) ? Fault::drop : Fault::pass;
            };
            attach_peer(peer, ch);
            const int32_t began = ch.now;
            const int status = run_ferry({"r"});
            seconds[early] += ch.now - began;
            if (status != 0)
                continue;  // the line's losses can end a run either way; what counts is below
            for (const PeerFile& f : files)
                EXPECT_EQ(read_file(root / f.name), f.data);
            // Nothing is damaged on this line: any line the peer could not
            // read would be ours.
            for (const std::string& e : peer.events)
                EXPECT_NE(e, "error");
        }
    }
    EXPECT_LT(seconds[1], seconds[0]) << seconds[1] << " s with, " << seconds[0] << " s without";
}

// ferry sends to the original program's rules.
TEST_F(QuietLine, TheSenderSendsAgainToAReceiverThatWaitsOutTheLineWait)
{
    Session& s = test_session();
    Mends& mends = s.base.mends;
    const std::string data = pattern(3000, 3);
    int64_t seconds[2] = {0, 0};
    int duplicates = 0;
    for (int early : {1, 0}) {
        for (unsigned seed = 1; seed <= seeds; ++seed) {
            SCOPED_TRACE(testing::Message() << "early " << early << " seed " << seed);
            MemChannel& ch = mem_channel_reset();
            mends.early_resend = early;
            std::ofstream("F", std::ios::binary) << data;
            ScriptedReceiver rx;
            for (int i = 0; i < 400; ++i) {
                if (lost(seed, i, loss))
                    rx.drop_in.insert(i);
                if (lost(seed + 1000, i, loss))
                    rx.drop_out.insert(i);
            }
            rx.attach(ch);
            const int32_t began = ch.now;
            const int status = run_ferry({"s", "F"});
            seconds[early] += ch.now - began;
            // Nothing is damaged on this line. What the receiver cannot read
            // is a copy of the header in the coding it had before it, sent
            // again on a repeated offer as the original rules send it; the
            // early resend never sends the header.
            for (size_t i = 0; i < rx.got.size(); ++i) {
                Packet p;
                if (rx_decode(rx.got[i], 1, p) < 0) {
                    EXPECT_GE(rx_decode(rx.got[i], 0, p), 0) << i;
                    EXPECT_EQ(p.block_byte(), 0) << i;
                }
            }
            if (early)
                duplicates += rx.duplicates;
            if (status != 0)
                continue;
            EXPECT_EQ(rx.end, rx_finished);
            ASSERT_EQ(rx.files.size(), 1u);
            EXPECT_EQ(rx.files[0].data, data);
        }
    }
    EXPECT_LT(seconds[1], seconds[0]) << seconds[1] << " s with, " << seconds[0] << " s without";
    // At most one copy it already had per wait of the receiver's.
    EXPECT_LE(duplicates, seeds);
}

// Once the empty block has gone, the receiver may have the whole file and be
// waiting for the next header: every ACK after the header's lost, and the
// offer that follows them too. A block sent again by itself then reaches a
// receiver whose block numbers have started again, which holds it as an early
// block of the next file and hands it out as that file's data. The sender
// must stay quiet and let the receiver's repeated offer open the exchange.
TEST_F(QuietLine, NothingGoesAgainByItselfOnceTheEmptyBlockHasGone)
{
    struct Case {
        const char* what;
        std::vector<PeerFile> files;
        std::set<int> lost_replies;  // indexes of the receiver's lines that never arrive
    };
    // The receiver's lines: its offer, ACK 0 of the header, an ACK per data
    // block, the ACK of the empty block, the offer of the next exchange.
    const std::vector<Case> cases = {
        {"the ACK of an empty file's empty block", {{"E.DAT", ""}, {"O.DAT", "x"}, {"T.DAT", pattern(150, 4)}}, {2, 3}},
        {"the ACKs of a last window of data",
         {{"A.DAT", pattern(150, 5)}, {"B.DAT", pattern(60, 6)}},
         {2, 3, 4, 5}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (auto& e : fs::directory_iterator(root))
            fs::remove_all(e.path());
        std::vector<std::string> args = {"s"};
        for (const PeerFile& f : c.files) {
            std::ofstream(f.name, std::ios::binary) << f.data;
            args.push_back(f.name);
        }
        MemChannel& ch = mem_channel_reset();
        ScriptedReceiver rx;
        rx.drop_out = c.lost_replies;
        rx.attach(ch);
        EXPECT_EQ(run_ferry(args), 0);
        EXPECT_EQ(rx.end, rx_finished);
        ASSERT_EQ(rx.files.size(), c.files.size());
        for (size_t i = 0; i < c.files.size(); ++i) {
            EXPECT_EQ(rx.files[i].name, c.files[i].name);
            EXPECT_EQ(rx.files[i].data, c.files[i].data) << c.files[i].name;
            EXPECT_TRUE(rx.files[i].complete) << c.files[i].name;
        }
        // No line of ours is lost here, so none needs to go twice (the
        // files' empty blocks have different numbers, so their lines differ).
        std::set<std::string> seen;
        for (size_t i = 0; i < rx.got.size(); ++i)
            EXPECT_TRUE(seen.insert(rx.got[i]).second) << "line " << i << " went again";
    }
}

// A block lost twice (its first copy and the copy sent on the quiet line)
// is asked for only after the receiver's line wait, and the ACKs of the
// blocks held behind it come that much later. Those are no round trips: taken
// as one, the quiet time would stay above the line wait for the rest of the
// file, and a block lost once later on would again cost a whole line wait.
TEST_F(QuietLine, ABlockThatWaitedOutTheLineWaitLeavesTheQuietTimeAsItWas)
{
    const std::string data = pattern(40 * 106, 7);
    std::ofstream("F", std::ios::binary) << data;
    MemChannel& ch = mem_channel_reset();
    ScriptedReceiver rx;
    rx.attach(ch);
    // The copies lost, by block number: block 2 twice, block 20 once.
    std::map<int, int> to_lose = {{2, 2}, {20, 1}};
    auto deliver = ch.on_line;
    ch.on_line = [&](const std::string& line) {
        Packet p;
        if (rx_decode(line, 1, p) >= 0 && p.kind() == Numbered && to_lose[p.block_byte()] > 0) {
            --to_lose[p.block_byte()];
            rx.drop_in.insert(static_cast<int>(rx.got.size()));
        }
        deliver(line);
    };
    ASSERT_EQ(run_ferry({"s", "F"}), 0);
    ASSERT_EQ(rx.files.size(), 1u);
    EXPECT_EQ(rx.files[0].data, data);
    // Block 2's line wait only; block 20 went again on the quiet line.
    EXPECT_EQ(rx.timeouts, 1);
}

}  // namespace

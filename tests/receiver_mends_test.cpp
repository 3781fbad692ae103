// The receiver's mends for a sender that has none, the original program: its
// lost or damaged first header, the lost ACK of its empty block, its blocks
// refused while a header was awaited. Each case runs against the scripted
// sender (the original rules, no mends) with the mend on, where the transfer
// must complete as it should, and with the mend off, where the fault it
// mends must show.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "base/mends.h"
#include "app/run.h"
#include "support/mem_channel.h"
#include "support/scripted_sender.h"
#include "support/test_data.h"
#include "support/work_dir.h"
#include "transfer/session.h"
#include "transfer/state.h"

namespace fs = std::filesystem;

namespace {


// True for the receiver's ACK of the given block (any coding).
bool is_ack(const std::string& line, int block)
{
    Packet p;
    for (int seven : {1, 0})
        if (decode_line(line, seven, p) == 1 && p.kind() == Numbered && p.payload()[0] == 'A' &&
            p.block_byte() == (block & 0xff))
            return true;
    return false;
}

struct Outcome {
    int status = -1;
    std::vector<std::string> files;  // every file in the directory, sorted
    bool intact = false;             // each file the peer sent arrived byte for byte
    bool peer_finished = false;      // the peer got the last ACK of the transfer
    int32_t seconds = 0;             // on the fake clock
    size_t time_outs = 0;
};

struct ReceiverMends : ::testing::Test, WorkDir {
    void SetUp() override
    {
        ASSERT_TRUE(enter("mends"));
    }
    void TearDown() override
    {
        leave();
        mem_channel_release();
    }

    // Receives the files from the scripted sender, with the faults that
    // setup puts on it, and with the given mend on or off.
    Outcome receive(const std::vector<PeerFile>& files, int Mends::*mend, int on,
                    const std::function<void(SenderPeer&)>& setup)
    {
        for (auto& e : fs::directory_iterator(root))
            fs::remove_all(e.path());
        MemChannel& ch = mem_channel_reset();
        test_session().base.mends.*mend = on;
        SenderPeer peer;
        peer.files = files;
        setup(peer);
        attach_peer(peer, ch);
        const int32_t start = ch.now;
        Outcome out;
        out.status = run_ferry({"r"});
        out.seconds = ch.now - start;
        out.time_outs = count_of(console_text(), "..time out");
        out.peer_finished = peer.finished;


        for (auto& e : fs::directory_iterator(root))
            out.files.push_back(e.path().filename().string());
        std::sort(out.files.begin(), out.files.end());
        out.intact = true;
        for (const PeerFile& f : files)
            out.intact = out.intact && fs::exists(root / f.name) && read_file(root / f.name) == f.data;
        return out;
    }
};

std::vector<std::string> names_of(const std::vector<PeerFile>& files)
{
    std::vector<std::string> out;
    for (const PeerFile& f : files)
        out.push_back(f.name);
    std::sort(out.begin(), out.end());
    return out;
}

// The first header goes in the six-bit coding, and the sender switches to
// the seven-bit coding right after it, before anything is acknowledged.
TEST_F(ReceiverMends, TheFirstHeaderLostOrDamaged)
{
    const std::vector<PeerFile> files = {{"A.DAT", pattern(700, 1)}, {"B.DAT", pattern(300, 2)}};
    for (Fault fault : {Fault::drop, Fault::damage}) {
        SCOPED_TRACE(fault == Fault::drop ? "lost" : "damaged");
        auto setup = [&](SenderPeer& peer) {
            peer.fault_out = [fault](int exchange, int block, int copy) {
                return exchange == 0 && block == 0 && copy == 1 ? fault : Fault::pass;
            };
        };
        Outcome with = receive(files, &Mends::lost_first_header, 1, setup);
        EXPECT_EQ(with.status, 0);
        EXPECT_TRUE(with.intact);
        EXPECT_TRUE(with.peer_finished);
        EXPECT_EQ(with.files, names_of(files));
        EXPECT_LE(with.seconds, 10);

        // Without it neither end can read the other any more.
        Outcome without = receive(files, &Mends::lost_first_header, 0, setup);
        EXPECT_EQ(without.status, 255);
        EXPECT_FALSE(without.peer_finished);
    }
}

// The ACK of the first file's empty block is lost: the sender answers the
// next offer with that block again and waits for its ACK.
TEST_F(ReceiverMends, TheLostAckOfTheEmptyBlock)
{
    struct Row {
        const char* what;
        size_t first;    // bytes of the first file
        int empty;       // the number of its empty block
        bool more;       // a second file follows
    };
    const Row rows[] = {
        {"a short file, then another", 150, 3, true},
        {"a file of 10 blocks, then another", 1060, 11, true},
        // Its number a multiple of 256: the empty block's line is the empty
        // header's, and the transfer must not end there.
        {"255 blocks, then another", 255 * 106, 256, true},
        {"255 blocks, the last file", 255 * 106, 256, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        std::vector<PeerFile> files = {{"A.DAT", pattern(row.first, 3)}};
        if (row.more)
            files.push_back({"B.DAT", pattern(500, 4)});
        auto setup = [&](SenderPeer& peer) {
            // The first exchange's ACKs run 0 to the empty block's, once each.
            int acks = 0;
            peer.fault_in = [&row, acks](int, const std::string& line) mutable {
                return is_ack(line, acks) && acks++ == row.empty ? Fault::drop : Fault::pass;
            };
        };
        Outcome with = receive(files, &Mends::lost_empty_ack, 1, setup);
        EXPECT_EQ(with.status, 0);
        EXPECT_TRUE(with.intact);
        EXPECT_TRUE(with.peer_finished);
        EXPECT_EQ(with.files, names_of(files));

        Outcome without = receive(files, &Mends::lost_empty_ack, 0, setup);
        if (row.empty % 256 != 0) {
            // The block is refused while a header is awaited, over and over.
            EXPECT_EQ(without.status, 255);
        } else if (row.more) {
            // Taken for the end of the transfer: the second file never comes.
            EXPECT_EQ(without.status, 0);
            EXPECT_FALSE(without.intact);
        }
        EXPECT_FALSE(without.peer_finished);
    }
}

// A line the cable doubled is no lost ACK: the next header follows it, and
// the receiver must not answer the copy.
TEST_F(ReceiverMends, AnEmptyBlockDoubledOnTheWayIsNotAnswered)
{
    for (size_t first : {size_t(150), size_t(255 * 106)}) {
        SCOPED_TRACE(first);
        const std::vector<PeerFile> files = {{"A.DAT", pattern(first, 5)}, {"B.DAT", pattern(90, 6)}};
        Outcome out = receive(files, &Mends::lost_empty_ack, 1, [&](SenderPeer& peer) {
            peer.after_ack = [](SenderPeer& p, int block) {
                // Right behind the ACK of the empty block, a copy of that block.
                if (p.exchange == 0 && p.file_ended && block == p.block_no - 1)
                    p.send_raw(p.line_of_block(block));
            };
        });
        EXPECT_EQ(out.status, 0);
        EXPECT_TRUE(out.intact);
        EXPECT_TRUE(out.peer_finished);
        EXPECT_EQ(out.files, names_of(files));
    }
}

// The second header is lost after a small file: its blocks come first and
// are refused, as lines of the old file could look the same. Once the header
// is taken, each of them is asked for at once instead of after a line wait.
// (A longer file's next block would bring the request anyway.)
TEST_F(ReceiverMends, BlocksRefusedBeforeTheHeaderAreAskedForAtOnce)
{
    Session& s = test_session();
    Mends& mends = s.base.mends;
    const std::vector<PeerFile> files = {{"A.DAT", pattern(150, 7)}, {"B.DAT", pattern(200, 8)}};
    auto setup = [&](SenderPeer& peer) {
        mends.early_nak = 0;  // the line waits it saves are what is counted here
        peer.fault_out = [](int exchange, int block, int copy) {
            return exchange == 1 && block == 0 && copy == 1 ? Fault::drop : Fault::pass;
        };
    };
    Outcome with = receive(files, &Mends::refused_blocks, 1, setup);
    EXPECT_EQ(with.status, 0);
    EXPECT_TRUE(with.intact);
    // One line wait brings the header again; nothing after it waits.
    EXPECT_EQ(with.time_outs, 1u);

    Outcome without = receive(files, &Mends::refused_blocks, 0, setup);
    EXPECT_EQ(without.status, 0);
    EXPECT_TRUE(without.intact);
    EXPECT_GE(without.time_outs, 3u);
    EXPECT_GE(without.seconds, with.seconds + 20);
}

}  // namespace

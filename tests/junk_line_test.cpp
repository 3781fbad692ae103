// Lines that are no answer to anything while a handshake is awaited: a login
// prompt once a second from a getty at the other end, and what a stopped
// transfer left on the line. With the mends on, they use up the tries no
// faster than silence would (one try a line wait) and the receiver repeats
// its offer no more often than after a time-out; with them off, the tries go
// in seconds.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "base/abort.h"
#include "base/mends.h"
#include "packet/line.h"
#include "support/mem_channel.h"
#include "support/scripted_receiver.h"
#include "support/scripted_sender.h"
#include "support/test_data.h"
#include "support/work_dir.h"
#include "transfer/sender.h"
#include "transfer/session.h"
#include "transfer/state.h"
#include "tests/support/abort_point.h"

namespace fs = std::filesystem;

namespace {

const std::string prompt = "\r\ndebian login: ";

// Seven-bit data lines of blocks first.. of a transfer that was stopped,
// then the cut end of one more.
std::string leftovers(int first, int count)
{
    std::string out;
    for (int b = first; b < first + count; ++b)
        out += rx_line(Numbered, b, pattern(106, static_cast<unsigned>(b)), 1) + "\r";
    const std::string cut = rx_line(Numbered, first + count, pattern(106, 9), 1);
    return out + cut.substr(cut.size() / 2) + "\r";
}

// Moves the fake clock as an idle wait would, with a prompt at every new
// second until stop (fake-clock seconds).
void prompt_every_second(MemChannel& ch, int32_t stop)
{
    ch.on_idle = [&ch, stop] {
        const int32_t before = ch.now;
        ch.advance();
        if (ch.now != before && ch.now < stop)
            ch.feed(prompt);
    };
}

size_t offers_in(const MemChannel& ch)
{
    size_t n = 0;
    for (const std::string& line : ch.lines)
        n += line == offer_six;
    return n;
}

struct JunkLine : ::testing::Test, WorkDir {
    void SetUp() override
    {
        ASSERT_TRUE(enter("junk"));
    }
    void TearDown() override
    {
        leave();
        mem_channel_release();
    }

    static int16_t attempt(void (*op)(Session&))
    {
        return static_cast<int16_t>(run_until_abort(test_session(), [op] { op(test_session()); }));
    }
};

// The receiver with nobody but a getty at the other end: how long until it
// gives up, and how many offers it sends the getty meanwhile.
TEST_F(JunkLine, ReceiverWithAPromptOnceASecond)
{
    Session& s = test_session();
    Mends& mends = s.base.mends;
    struct Case {
        int mend;
        int32_t least_s, most_s;
        size_t most_offers;
    };
    // On: a try and an offer a line wait, as on a silent line (ten tries, the
    // first offer and one after each). Off: every prompt a try and an offer.
    for (const Case& c : {Case{1, 100, 101, 11}, Case{0, 1, 10, 30}}) {
        SCOPED_TRACE(c.mend ? "mend on" : "mend off");
        MemChannel& ch = mem_channel_reset();
        mends.junk_header_wait = c.mend;
        const int32_t start = ch.now;
        prompt_every_second(ch, start + 1000);
        EXPECT_EQ(run_ferry({"r"}), 255);
        const int32_t took = ch.now - start;
        EXPECT_GE(took, c.least_s);
        EXPECT_LE(took, c.most_s);
        EXPECT_LE(offers_in(ch), c.most_offers);
        EXPECT_NE(console_text().find("Too many errors"), std::string::npos);
    }
}

// A burst of leftovers ahead of the sender's header: with the mend the file
// comes; without it the leftovers use up the tries before the header is read.
TEST_F(JunkLine, ReceiverTakesTheHeaderAfterABurstOfLeftovers)
{
    Session& s = test_session();
    Mends& mends = s.base.mends;
    const std::vector<PeerFile> files = {{"A.DAT", pattern(500, 3)}};
    for (int mend : {1, 0}) {
        SCOPED_TRACE(mend ? "mend on" : "mend off");
        for (auto& e : fs::directory_iterator(root))
            fs::remove_all(e.path());
        MemChannel& ch = mem_channel_reset();
        mends.junk_header_wait = mend;
        ch.feed(leftovers(40, 12));
        SenderPeer peer;
        peer.files = files;
        attach_peer(peer, ch);
        const int status = run_ferry({"r"});
        if (mend) {
            EXPECT_EQ(status, 0);
            EXPECT_TRUE(peer.finished);
            std::ifstream in(root / "A.DAT", std::ios::binary);
            std::stringstream got;
            got << in.rdbuf();
            EXPECT_EQ(got.str(), files[0].data);
        } else {
            EXPECT_EQ(status, 255);
            EXPECT_FALSE(fs::exists(root / "A.DAT"));
        }
    }
}

// The sender waiting for the offer, with a getty's prompt once a second and
// the offer only after a minute; or a burst of leftovers before the offer.
TEST_F(JunkLine, SenderHandshakeThroughPromptsAndLeftovers)
{
    Session& s = test_session();
    Mends& mends = s.base.mends;
    TransferState& xfer = s.xfer;
    struct Case {
        const char* name;
        int prompts;  // a prompt once a second for this long, then the offer
        int burst;    // this many leftover lines, then the offer
    };
    for (const Case& c : {Case{"prompts", 60, 0}, Case{"leftovers", 0, 30}}) {
        for (int mend : {1, 0}) {
            SCOPED_TRACE(std::string(c.name) + (mend ? ", mend on" : ", mend off"));
            MemChannel& ch = mem_channel_reset();
            mends.junk_offer_wait = mend;
            const int32_t start = ch.now;
            if (c.burst)
                ch.feed(leftovers(7, c.burst) + rx_offer(4, 1, 0) + "\r");
            ch.on_idle = [&ch, start, c] {
                const int32_t before = ch.now;
                ch.advance();
                if (ch.now != before && ch.now - start < c.prompts)
                    ch.feed(prompt);
                // The receiver's offer, again after each line wait: the first
                // one runs on from the last prompt, which ends in no CR.
                const int32_t since = ch.now - start - c.prompts;
                if (ch.now != before && c.prompts && since >= 0 && since % 10 == 0)
                    ch.feed_line(rx_offer(4, 1, 0));
            };
            EXPECT_EQ(attempt(sender_handshake), mend ? 0 : code_errors);
            EXPECT_EQ(ch.tx, "");  // the handshake sends nothing, whatever comes
            if (mend) {
                EXPECT_EQ(xfer.seven_bit_agreed, 1);
            }
        }
    }
}

// With nothing but prompts the sender still gives up, after as long as ten
// line waits of silence would take.
TEST_F(JunkLine, SenderGivesUpOnEndlessPromptsAfterTenLineWaits)
{
    MemChannel& ch = mem_channel_reset();
    const int32_t start = ch.now;
    prompt_every_second(ch, start + 1000);
    EXPECT_EQ(attempt(sender_handshake), code_errors);
    EXPECT_GE(ch.now - start, 100);
    EXPECT_LE(ch.now - start, 101);
}

}  // namespace

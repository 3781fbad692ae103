// The fast mode's timers keep every wait shorter than the line wait, so the
// ten silent line waits that end the original protocol never come. A peer
// that has gone must still be given up on, after as long as those ten waits
// would take, and not run on for ever.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "packet/fastcode.h"
#include "packet/packet.h"
#include "support/fast_lines.h"
#include "support/mem_channel.h"
#include "transfer/fast.h"
#include "transfer/protocol.h"
#include "transfer/session.h"

namespace {

enum { started_at = 1000, cap_seconds = 400 };

struct GiveUp : ::testing::Test {
    MemChannel* ch = nullptr;
    std::filesystem::path dir, old_cwd;

    void SetUp() override
    {
        ch = &mem_channel_reset();
        old_cwd = std::filesystem::current_path();
        char tmpl[] = "/tmp/ferry-giveup-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        std::filesystem::current_path(dir);
        std::filesystem::create_directory("down");
        std::ofstream("F.BIN", std::ios::binary) << std::string(20000, 'f');
    }
    void TearDown() override
    {
        std::filesystem::current_path(old_cwd);
        std::filesystem::remove_all(dir);
        mem_channel_release();
    }

    // The clock runs as idle waits move it; past the cap the line is lost,
    // so that a run that never gives up still ends.
    void cap_the_clock()
    {
        ch->on_idle = [this] {
            ch->advance();
            if (ch->now - started_at > cap_seconds)
                ch->lost = 1;
        };
    }
    int seconds() const { return ch->now - started_at; }
};

// What our receiver offers first, from the state a run starts with.
std::string fast_offer()
{
    test_session_new();
    return fast_offer_line(0, verdict_none, 0);
}

TEST_F(GiveUp, SenderGivesUpOnAReceiverThatFallsSilent)
{
    Session& s = test_session();
    FastState& fast = s.fast;
    const struct {
        const char* when;
        int answers;  // lines of the sender answered before the silence
        int hold;     // ... and then the line takes nothing more
    } table[] = {
        {"after the header", 0, 0},
        {"after the metadata was taken", 1, 0},
        {"taking nothing after the metadata", 1, 1},
    };
    for (const auto& c : table) {
        SCOPED_TRACE(c.when);
        const std::string offer = fast_offer();
        ch = &mem_channel_reset();
        fast.allowed = 1;
        cap_the_clock();
        int lines = 0;
        ch->on_line = [&](const std::string&) {
            // The header, then the metadata frame, which is answered.
            if (++lines == 2 && c.answers > 0) {
                uint8_t f[32] = {frame_taken};
                put_u32(f + 1, fast.exchange);
                put_u64(f + 5, 0);
                put_u32(f + 13, 0);
                ch->feed_line(fast_frame_line(f, 17));
                ch->hold_writes = c.hold;
            }
        };
        ch->feed_line(offer);
        EXPECT_EQ(run_ferry({"s", "F.BIN"}), 255);
        EXPECT_GE(lines, 2);
        EXPECT_GE(seconds(), 95);
        // A write held for the line wait counts as that much silence; the
        // terminate packet may wait once more.
        EXPECT_LE(seconds(), c.hold ? 120 : 115);
        EXPECT_EQ(ch->writes_given_up > 0, c.hold == 1);
        EXPECT_EQ(console_text().find("Line lost"), std::string::npos) << console_text();
    }
}

std::string meta_line(uint32_t exchange, uint64_t size)
{
    uint8_t f[64] = {frame_meta};
    put_u32(f + 1, exchange);
    f[5] = meta_size;
    f[6] = 8;
    put_u64(f + 7, size);
    return fast_frame_line(f, 15);
}

// After a whole fast file, the next header lost: the metadata that follows
// it gets the offer again at once, and the sender then sends the header again.
TEST_F(GiveUp, ReceiverAnswersMetadataBeforeItsHeaderWithTheOffer)
{
    Session& s = test_session();
    FastState& fast = s.fast;
    ch = &mem_channel_reset();
    fast.allowed = 1;
    cap_the_clock();
    std::vector<int> offer_times;
    ch->on_line = [&](const std::string& line) {
        uint32_t exchange = 0;
        const std::string header = fast_header_for(line, "A.BIN", 32, &exchange);
        if (header.empty())
            return;
        offer_times.push_back(ch->now * 1000 + ch->now_sub_ms);
        if (offer_times.size() == 1) {  // a whole file of 32 bytes
            ch->feed_line(header);
            ch->feed_line(meta_line(exchange, 32));
            uint8_t d[64] = {frame_data};
            put_u32(d + 1, 0);
            std::memset(d + 5, 'a', 32);
            ch->feed_line(fast_frame_line(d, 37));
            uint8_t e[32] = {frame_end};
            put_u32(e + 1, 32);
            put_u64(e + 5, 32);
            put_u32(e + 13, crc32_bytes(d + 5, 32));
            ch->feed_line(fast_frame_line(e, 17));
        } else if (offer_times.size() == 2) {  // its header lost
            ch->feed_line(meta_line(exchange, 32));
        }
    };
    EXPECT_EQ(run_ferry({"r"}), 255);
    ASSERT_GE(offer_times.size(), 3u) << console_text();
    EXPECT_LT(offer_times[2] - offer_times[1], 1000) << "the offer came only after the line wait";
    std::ifstream in("A.BIN", std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), std::string(32, 'a'));
}

// Every file confirmed, and then no answer to the end of the transfer: the
// receiver has gone (it ends one line wait after its answer), and the sender
// ends as done instead of waiting out the give-up.
TEST_F(GiveUp, SenderEndsAsDoneWhenOnlyTheEndGoesUnanswered)
{
    Session& s = test_session();
    FastState& fast = s.fast;
    const std::string offer = fast_offer();
    ch = &mem_channel_reset();
    fast.allowed = 1;
    cap_the_clock();
    int empty_headers = 0;
    ch->on_line = [&](const std::string& line) {
        uint8_t f[fast_frame_limit];
        const int n = fast_decode(line.c_str(), f);
        Packet p;
        if (n < 0 && decode_seven(line.c_str(), p) == 0 && p.kind() == Numbered && p.length() > 0 &&
            p.payload()[0] == '\0') {
            ++empty_headers;  // the end of the transfer: never answered
            return;
        }
        if (n < 5)
            return;
        const uint32_t exchange = get_u32(f + 1);
        if (f[0] == frame_meta) {
            uint8_t h[32] = {frame_taken};
            put_u32(h + 1, exchange);
            ch->feed_line(fast_frame_line(h, 17));
        } else if (f[0] == frame_data) {
            uint8_t a[16] = {frame_ack};
            put_u32(a + 1, get_u32(f + 1) + static_cast<uint32_t>(n - 5));
            a[5] = 0;
            ch->feed_line(fast_frame_line(a, 6));
        } else if (f[0] == frame_end) {
            uint8_t a[16] = {frame_ack};
            std::memcpy(a + 1, f + 1, 4);  // all of it
            a[5] = 0;
            ch->feed_line(fast_frame_line(a, 6));
            uint8_t r[16] = {frame_result};
            put_u32(r + 1, fast.exchange);
            r[5] = verdict_ok;
            ch->feed_line(fast_frame_line(r, 6));
            // The next offer, after an intact file, in the coding it chose.
            ch->feed_line(fast_offer_line(fast.exchange + 1, verdict_ok, 1));
        }
    };
    ch->feed_line(offer);
    EXPECT_EQ(run_ferry({"s", "F.BIN"}), 0) << console_text();
    EXPECT_GE(empty_headers, 2);
    EXPECT_LE(seconds(), 40);
}

TEST_F(GiveUp, ReceiverGivesUpOnASenderThatFallsSilent)
{
    Session& s = test_session();
    FastState& fast = s.fast;
    ch = &mem_channel_reset();
    fast.allowed = 1;
    cap_the_clock();
    int frames = 0;
    ch->on_line = [&](const std::string& line) {
        Packet offer;
        if (frames == 0 && decode_six(line.c_str(), offer) == 0 && offer.kind() == Control) {
            // A fast sender's header, then its metadata and one block: built
            // with the receiver's state put back afterwards.
            FastPeer peer;
            fast_read_offer(offer.payload(), offer.length(), peer);
            ASSERT_TRUE(peer.offered);
            const FastState fast_was = fast;
            fast.exchange = peer.exchange;
            Packet header;
            int length = make_header(header, "F.BIN", 20000, 'b', 1, 0);
            length = fast_header_extension(s, header.payload(), length, max_payload(0));
            char coded[line_bytes];
            build_packet(test_session().base, header, coded, static_cast<uint16_t>(length), Numbered, 0, 0);
            fast = fast_was;
            ch->feed_line(coded);

            uint8_t f[64] = {frame_meta};
            put_u32(f + 1, peer.exchange);
            f[5] = meta_size;
            f[6] = 8;
            put_u64(f + 7, 20000);
            ch->feed_line(fast_frame_line(f, 15));
            uint8_t d[64] = {frame_data};
            put_u32(d + 1, 0);
            std::memset(d + 5, 'f', 32);
            ch->feed_line(fast_frame_line(d, 37));
            ++frames;
        }
    };
    EXPECT_EQ(run_ferry({"r"}), 255);
    EXPECT_EQ(frames, 1);
    EXPECT_GE(seconds(), 95);
    EXPECT_LE(seconds(), 115);
}

}  // namespace

// A file refused alone in the fast mode, each end against a scripted peer of
// ours: the receiver answers the metadata with a refusing F when its sender
// takes one (and ends the run as before when it does not), and sends that F
// again for a copy of the metadata; the sender reports the reason and goes
// on, whether the F came or only the next offer that tells of it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "packet/fastcode.h"
#include "packet/packet.h"
#include "support/fast_lines.h"
#include "support/mem_channel.h"
#include "support/work_dir.h"
#include "transfer/fast.h"
#include "transfer/protocol.h"
#include "transfer/session.h"

namespace {

enum { cap_seconds = 400 };

struct Refusal : ::testing::Test, WorkDir {
    MemChannel* ch = nullptr;

    void SetUp() override
    {
        ASSERT_TRUE(enter("refusal"));
    }
    void TearDown() override
    {
        leave();
        mem_channel_release();
    }

    // A fresh channel with the fast mode on; past the cap the line is lost,
    // so that a run that never ends still does.
    void fresh_channel()
    {
        ch = &mem_channel_reset();
        test_session().fast.allowed = 1;
        const int32_t start = ch->now;
        ch->on_idle = [this, start] {
            ch->advance();
            if (ch->now - start > cap_seconds)
                ch->lost = 1;
        };
    }
};

// The offer of an exchange read out of a line, or -1.
int offered_exchange(const std::string& line, int* verdict = nullptr)
{
    Packet p;
    if ((decode_six(line.c_str(), p) != 0 && decode_seven(line.c_str(), p) != 0) || p.kind() != Control)
        return -1;
    FastPeer peer;
    fast_read_offer(p.payload(), p.length(), peer);
    if (verdict)
        *verdict = peer.previous_verdict;
    return peer.offered ? static_cast<int>(peer.exchange) : -1;
}

// A fast sender's header for the exchange, in the six-bit coding of a first file.
std::string fast_header(uint32_t exchange, const char* name, int32_t size)
{
    Session& s = test_session();
    FastState& fast = s.fast;
    const FastState fast_was = fast;
    fast.exchange = exchange;
    Packet header;
    int length = make_header(header, name, size, 'b', 1, 0);
    length = fast_header_extension(s, header.payload(), length, max_payload(0));
    char coded[line_bytes];
    build_packet(test_session().base, header, coded, static_cast<uint16_t>(length), Numbered, 0, 0);
    fast = fast_was;
    return coded;
}

std::string meta_line(uint32_t exchange, uint64_t size, int takes_refusal)
{
    uint8_t f[64] = {frame_meta};
    put_u32(f + 1, exchange);
    f[5] = meta_size;
    f[6] = 8;
    put_u64(f + 7, size);
    int n = 15;
    if (takes_refusal) {
        f[n++] = meta_refusal;
        f[n++] = 0;
    }
    return fast_frame_line(f, n);
}

// Whether a metadata frame carries the field that says a refusal is taken.
bool says_it_takes_refusal(const uint8_t* f, int n)
{
    for (int i = 5; i + 2 <= n; i += 2 + f[i + 1])
        if (f[i] == meta_refusal && f[i + 1] == 0)
            return true;
    return false;
}

// The receiver, a directory where the file would go: with field 9 it refuses
// the file and opens the next exchange; a copy of the metadata gets the same
// refusal. Without it the run ends as in the original protocol.
TEST_F(Refusal, ReceiverRefusesOnlyASenderThatTakesIt)
{
    for (int takes : {1, 0}) {
        SCOPED_TRACE(takes ? "with field 9" : "an older sender");
        std::filesystem::remove_all("B.BIN");
        std::filesystem::create_directory("B.BIN");
        fresh_channel();
        std::vector<std::string> refusals;
        int next_offers = 0, next_verdict = -1;
        ch->on_line = [&](const std::string& line) {
            int verdict = -1;
            const int exchange = offered_exchange(line, &verdict);
            if (exchange == 0 && refusals.empty()) {
                ch->feed_line(fast_header(0, "B.BIN", 300));
                ch->feed_line(meta_line(0, 300, takes));
                return;
            }
            if (exchange == 1 && ++next_offers == 1) {
                next_verdict = verdict;
                ch->feed_line(meta_line(0, 300, takes));  // as if the refusal were lost
                return;
            }
            uint8_t f[fast_frame_limit];
            const int n = fast_decode(line.c_str(), f);
            if (n >= 6 && f[0] == frame_result)
                refusals.push_back(line);
        };
        const int status = run_ferry({"ro"});
        EXPECT_TRUE(std::filesystem::is_directory("B.BIN"));
        EXPECT_FALSE(std::filesystem::exists("B.BIN.part"));
        if (!takes) {
            EXPECT_EQ(status, 255);
            EXPECT_TRUE(refusals.empty());
            EXPECT_NE(console_text().find("Cannot create the file: it is a directory"), std::string::npos);
            continue;
        }
        ASSERT_EQ(refusals.size(), 2u) << console_text();
        EXPECT_EQ(refusals[0], refusals[1]);
        uint8_t f[fast_frame_limit];
        const int n = fast_decode(refusals[0].c_str(), f);
        EXPECT_EQ(get_u32(f + 1), 0u);
        EXPECT_EQ(f[5], verdict_refused);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(f + 6), static_cast<size_t>(n - 6)), "it is a directory");
        EXPECT_EQ(next_verdict, verdict_refused);
        EXPECT_GE(next_offers, 1);
        EXPECT_EQ(console_text().find("Too many errors\a\a\r\n\r\nCannot"), std::string::npos);
    }
}

// The sender: a refusing F, or only the next offer with verdict 4 when the
// F is lost. Either way nothing of the file goes, the reason (when known) is
// shown, and the run goes on to its end with 251.
TEST_F(Refusal, SenderTakesTheRefusalAndGoesOn)
{
    for (int f_lost : {0, 1}) {
        SCOPED_TRACE(f_lost ? "the F lost" : "the F came");
        fresh_channel();
        std::filesystem::remove("A.BIN");
        {
            FILE* file = std::fopen("A.BIN", "wb");
            ASSERT_NE(file, nullptr);
            std::fputs(std::string(5000, 'a').c_str(), file);
            std::fclose(file);
        }
        int data_frames = 0, meta_with_field = 0;
        ch->on_line = [&](const std::string& line) {
            uint8_t f[fast_frame_limit];
            const int n = fast_decode(line.c_str(), f);
            if (n >= 5 && f[0] == frame_data)
                ++data_frames;
            if (n >= 5 && f[0] == frame_meta && get_u32(f + 1) == 0) {
                meta_with_field += says_it_takes_refusal(f, n);
                if (!f_lost) {
                    uint8_t r[6 + refusal_reason_max + 4];
                    ch->feed_line(fast_frame_line(r, fast_refusal_frame(0, "no room: 10 bytes free, 5000 needed", r)));
                }
                ch->feed_line(fast_offer_line(1, verdict_refused, 1));
            }
        };
        ch->feed_line(fast_offer_line(0, verdict_none, 0));
        EXPECT_EQ(run_ferry({"s", "A.BIN"}), 251) << console_text();
        EXPECT_GE(meta_with_field, 1);
        EXPECT_EQ(data_frames, 0);
        const std::string shown = f_lost ? "\r..Transfer failed: the receiver could not create it\x1b[K\r\n"
                                         : "\r..Transfer failed: the receiver could not create it: no room: 10 bytes "
                                           "free, 5000 needed\x1b[K\r\n";
        EXPECT_NE(console_text().find(shown), std::string::npos) << console_text();
        EXPECT_EQ(console_text().find("Too many errors"), std::string::npos);
    }
}

}  // namespace

// The sending side against a broken or hostile receiver, and a file that
// fails while it is read: overlong lines, garbage and noise between the
// replies, Control packets of every length, a line that closes mid-file. Each
// ends in the transfer made good or in its message and status.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/abort.h"
#include "app/run.h"
#include "packet/line.h"
#include "support/mem_channel.h"
#include "support/test_data.h"
#include "support/scripted_receiver.h"
#include "transfer/sender.h"
#include "transfer/session.h"
#include "transfer/state.h"
#include "tests/support/abort_point.h"

namespace {

struct HostileSender : ::testing::Test {
    MemChannel* ch = nullptr;
    ScriptedReceiver rx;
    std::filesystem::path dir, old_cwd;
    // Runs before the receiver takes the sender's line number index.
    std::function<void(int index)> before_reply;

    void SetUp() override
    {
        ch = &mem_channel_reset();
        old_cwd = std::filesystem::current_path();
        char tmpl[] = "/tmp/ferry-hostile-send-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        std::filesystem::current_path(dir);
    }
    void TearDown() override
    {
        std::filesystem::current_path(old_cwd);
        std::filesystem::remove_all(dir);
        mem_channel_release();
    }
    void fresh()
    {
        TearDown();
        rx = ScriptedReceiver();
        before_reply = nullptr;
        SetUp();
    }

    static void put(const std::string& name, const std::string& data)
    {
        std::ofstream(name, std::ios::binary) << data;
    }

    int run(std::vector<std::string> args)
    {
        rx.attach(*ch);
        ch->on_line = [this](const std::string& line) {
            if (before_reply)
                before_reply(static_cast<int>(ch->lines.size()) - 1);
            rx.on_line(line);
        };
        return run_ferry(std::move(args));
    }
};

// Whatever comes between the replies, the file arrives whole; what cannot be
// read costs one try per line of at most 255 characters.
TEST_F(HostileSender, OverlongLinesGarbageAndNoiseBetweenTheReplies)
{
    const std::string alphabet = range(0x30, 0x6f);
    const std::string outside = " \n" + range(0x70, 0x9f) + range(0xe0, 0xff);  // in neither coding
    struct Row {
        const char* what;
        std::string trouble;
        size_t errors;
    };
    const Row rows[] = {
        {"a line of 300 characters", noise(300, alphabet, 1) + "\r", 2},
        {"a line of 1000 characters", noise(1000, alphabet, 2) + "\r", 4},
        {"a line of 1000 bytes of every value", noise(1000, range(1, 255), 3) + "\r", 4},
        {"six lines of garbage", [] {
             std::string s;
             for (unsigned i = 0; i < 6; ++i)
                 s += noise(20 + 30 * i, range(1, 255), 10 + i) + "\r";
             return s;
         }(), 6},
        {"a CR alone", "\r", 1},
        {"a flood of 3000 NULs", std::string(3000, '\0'), 0},
        {"characters of neither coding before the reply", noise(100, outside, 4), 0},
        {"too many of them: the line is cut", noise(300, outside, 5), 1},
        {"binary noise glued to the reply", noise(40, range(1, 255), 6), 1},
    };
    const std::string data = pattern(2000);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        fresh();
        put("F", data);
        // Line 6 is block 5, well inside the file: the trouble comes just before its ACK.
        before_reply = [&](int index) {
            if (index == 6)
                ch->feed(row.trouble);
        };
        ASSERT_EQ(run({"s", "F"}), 0);
        ASSERT_EQ(rx.files.size(), 1u);
        EXPECT_EQ(rx.files[0].data, data);
        EXPECT_EQ(rx.end, rx_finished);
        EXPECT_EQ(count_of(console_text(), "..error"), row.errors);
        for (const std::string& line : ch->lines)
            EXPECT_LE(line.size(), 255u);
    }
}

// A Control packet of every length the line can carry, at each point where
// the sender reads one: taken as an offer in the handshake, answered with
// the oldest line in the wait (nothing for an empty one), and a "T" ends the
// run at either point.
TEST_F(HostileSender, ControlPacketsOfEveryLength)
{
    Session& s = test_session();
    TransferState& xfer = s.xfer;
    SenderState& sender = s.sender;
    for (int seven = 0; seven <= 1; ++seven) {
        for (int length = 0; length <= max_payload(seven); ++length) {
            SCOPED_TRACE((seven ? "seven-bit, length " : "six-bit, length ") + std::to_string(length));
            // The handshake: filler the offer skips, then a window of 2 in the last two bytes.
            std::string offer(static_cast<size_t>(length), 'x');
            if (length >= 2)
                offer.replace(offer.size() - 2, 2, std::string("W\x02", 2));
            ch = &mem_channel_reset();
            xfer.window_size = 4;
            xfer.seven_bit_active = static_cast<uint8_t>(seven);
            ch->feed_line(rx_line(Control, 0, offer, seven));
            if (const int code = run_until_abort(s, [&] { sender_handshake(s); }))
                ADD_FAILURE() << "abort " << code;
            EXPECT_EQ(xfer.window_size, length >= 2 ? 2 : 4);
            EXPECT_EQ(ch->tx, "");

            if (length >= 1) {
                ch = &mem_channel_reset();
                xfer.seven_bit_active = static_cast<uint8_t>(seven);
                ch->feed_line(rx_line(Control, 0, std::string(static_cast<size_t>(length - 1), 'x') + "T", seven));
                const int code = run_until_abort(s, [&] { sender_handshake(s); });
                EXPECT_EQ(code, code_peer_setup);
                EXPECT_EQ(ch->tx, "");
            }

            // The wait: blocks 5 to 8 in flight, in the coding in force and, before
            // anything of the exchange is acknowledged, in the other one as well.
            for (int acked_any = 0; acked_any <= 1; ++acked_any) {
                const int coding = acked_any ? seven : !seven;
                for (int first : {'x', 'T'}) {
                    if ((first == 'T' && length == 0) || length > max_payload(coding))
                        continue;
                    ch = &mem_channel_reset();
                    for (int i = 0; i < slot_count; ++i)
                        std::snprintf(xfer.slot_table[i], slot_bytes, "slot%d", i);
                    xfer.acked_blocks = 5;
                    xfer.block_no = 9;
                    xfer.outstanding = 4;
                    xfer.window_slot = 9;
                    xfer.seven_bit_active = static_cast<uint8_t>(seven);
                    sender.acked_any = acked_any;
                    std::string payload(static_cast<size_t>(length), 'x');
                    if (length > 0)
                        payload[0] = static_cast<char>(first);
                    ch->feed_line(rx_line(Control, 0, payload, coding));
                    ch->feed_line(rx_ack(8, seven));
                    const int code = run_until_abort(s, [&] { wait_ack(s); });
                    if (first == 'T') {
                        EXPECT_EQ(code, code_peer_data);
                        EXPECT_EQ(ch->tx, "");
                    } else {
                        EXPECT_EQ(code, 0);
                        EXPECT_EQ(ch->tx, length == 0 ? "" : "slot5\r") << "acked_any " << acked_any;
                        EXPECT_EQ(xfer.outstanding, 0);
                    }
                }
            }
        }
    }
}

TEST_F(HostileSender, ALineThatClosesMidFile)
{
    put("F", pattern(2000));
    before_reply = [&](int index) {
        if (index == 8) {
            rx.end = rx_gave_up;  // the receiver is gone, and so is the line
            ch->lost = 1;
        }
    };
    EXPECT_EQ(run({"s", "F"}), 255);
    EXPECT_NE(console_text().find("\r\nLine lost: end of file on the line\r\n\r\nToo many errors\a\a\r\n"),
              std::string::npos)
        << console_text();
    EXPECT_EQ(ch->removes, 1);
}

// The file fails to read part way (here its descriptor is made to name a
// directory). The part must not go out as the whole file: the run ends with
// its message, the terminate packet tells the receiver, which never sees the
// file completed.
TEST_F(HostileSender, AFileThatCannotBeReadMidWay)
{
    Session& s = test_session();
    int& current_file = s.current_file;
    const std::string data = noise(200000, range('a', 'z'), 9);
    for (const char* mode : {"s", "st"}) {
        SCOPED_TRACE(mode);
        fresh();
        put("F", data);
        int directory = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
        ASSERT_GE(directory, 0);
        before_reply = [&](int index) {
            if (index == 10 && current_file >= 0) {
                ASSERT_GE(dup2(directory, current_file), 0);
            }
        };
        EXPECT_EQ(run({mode, "F"}), 254);
        close(directory);
        EXPECT_NE(console_text().find("\r\nDisk read error/ abort transfer\r\n\r\nUser abort\a\a\r\n"), std::string::npos)
            << console_text();
        EXPECT_EQ(current_file, -1);
        EXPECT_EQ(rx.end, rx_terminated);
        ASSERT_EQ(rx.files.size(), 1u);
        EXPECT_FALSE(rx.files[0].complete);
        EXPECT_LT(rx.files[0].data.size(), data.size());
        EXPECT_EQ(rx.files[0].data, data.substr(0, rx.files[0].data.size()));
        EXPECT_EQ(ch->lines.back(), rx_terminate(1));
    }
}

}  // namespace

// Whole sending runs through the main routine: exit statuses, and the
// terminate packet where this end gives up.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "app/run.h"
#include "support/mem_channel.h"
#include "support/scripted_receiver.h"
#include "transfer/sender.h"
#include "transfer/session.h"
#include "transfer/state.h"

namespace {

// Each test gets a reset channel and its own directory holding one small file, which is also the
// current directory while the test runs.
struct SendRun : ::testing::Test {
    MemChannel* ch = nullptr;
    std::filesystem::path dir, old_cwd;

    void SetUp() override
    {
        ch = &mem_channel_reset();
        old_cwd = std::filesystem::current_path();
        char tmpl[] = "/tmp/ferry-run-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        std::filesystem::current_path(dir);
        std::ofstream("NOTE.TXT", std::ios::binary) << std::string(150, 'n');
    }
    void TearDown() override
    {
        // Leave the directory before deleting it, so that the process is never left standing in
        // one that is gone.
        std::filesystem::current_path(old_cwd);
        std::filesystem::remove_all(dir);
        mem_channel_release();
    }

    int run(std::vector<std::string> args)
    {
        return run_ferry(std::move(args));
    }
};

TEST_F(SendRun, EndingsAndWhatGoesBack)
{
    Session& s = test_session();
    int& current_file = s.current_file;
    const struct {
        const char* what;
        std::function<void(MemChannel&, ScriptedReceiver&)> peer;
        int status;
        // Compared with an empty string when the sender wrote no line at all.
        std::string last_line;  // the last line the sender wrote
        const char* message;
    } table[] = {
        {"transfer finished",
         [](MemChannel& ch, ScriptedReceiver& rx) { rx.attach(ch); }, 0, rx_line(Numbered, 0, "", 1), ""},
        {"terminate instead of the offer",
         [](MemChannel& ch, ScriptedReceiver&) { ch.feed_line(rx_terminate(0)); }, 0, "",
         "\r\nTransfer terminated\a\a\r\n"},
        {"terminate once the header is taken",
         [](MemChannel& ch, ScriptedReceiver&) {
             ch.feed_line(rx_offer(4, 1, 0));
             ch.on_line = [&ch](const std::string& line) {
                 // Only the first line sent, the header, triggers the terminate packet; without
                 // the size test every later block would feed another.
                 if (ch.lines.size() == 1 && line.size() > 0)
                     ch.feed_line(rx_terminate(1));
             };
         },
         252, rx_line(Numbered, 3, "", 1), "\r\nTransfer terminated\a\a\r\n"},
        {"terminate before the header is taken, in the old coding",
         [](MemChannel& ch, ScriptedReceiver&) {
             ch.feed_line(rx_offer(4, 1, 0));
             // Queued behind the offer before the run starts. It is no repeat of the offer, so the
             // handshake leaves it to the wait for the header's ACK, where the old coding is still
             // tried.
             ch.feed_line(rx_terminate(0));
         },
         252, rx_line(Numbered, 3, "", 1), "\r\nTransfer terminated\a\a\r\n"},
        {"no offer at all", [](MemChannel&, ScriptedReceiver&) {}, 255, rx_terminate(0),
         "\r\nToo many errors\a\a\r\n"},
        {"no reply to the header",
         [](MemChannel& ch, ScriptedReceiver&) { ch.feed_line(rx_offer(4, 1, 0)); }, 255, rx_terminate(1),
         "\r\nToo many errors\a\a\r\n"},
        {"the ACK of the empty header lost",
         [](MemChannel& ch, ScriptedReceiver& rx) {
             // Counting from 0: the offer, the ACKs of blocks 0 to 3, the second offer, then the
             // ACK of the empty header as 6.
             rx.drop_out = {6};
             rx.attach(ch);
         },
         255, rx_terminate(1), "\r\nToo many errors\a\a\r\n"},
    };
    for (const auto& row : table) {
        // Screen, clock and install counts are checked per row, so each needs a fresh channel.
        ch = &mem_channel_reset();
        ScriptedReceiver rx;
        row.peer(*ch, rx);
        int32_t start = ch->now;
        EXPECT_EQ(run({"s", "NOTE.TXT"}), row.status) << row.what;
        EXPECT_EQ(ch->lines.empty() ? "" : ch->lines.back(), row.last_line) << row.what;
        std::string screen = console_text();
        std::string message = row.message;
        // Compares the screen's tail. The min keeps the start at 0 when the screen is shorter than
        // the message, where a plain subtraction would wrap and make substr throw.
        EXPECT_EQ(screen.substr(screen.size() - std::min(screen.size(), message.size())), message) << row.what;
        EXPECT_EQ(current_file, -1) << row.what;
        // However the run ends, the line is installed once and given back once.
        EXPECT_EQ(ch->installs, 1);
        EXPECT_EQ(ch->removes, 1);
        // Giving up takes ten waits of ten seconds, never more.
        EXPECT_LE(ch->now - start, 100) << row.what;
    }
}

TEST_F(SendRun, OptionLettersReachTheSender)
{
    ScriptedReceiver rx;
    rx.attach(*ch);
    std::ofstream("CRLF.TXT", std::ios::binary) << "a\r\nb\r\n";
    EXPECT_EQ(run({"stgx", "CRLF.TXT"}), 0);
    ASSERT_EQ(rx.files.size(), 1u);
    EXPECT_EQ(rx.files[0].mode, 't');
    // Text mode drops each CR: six bytes on disk arrive as four.
    EXPECT_EQ(rx.files[0].data, "a\nb\n");
    EXPECT_EQ(console_text().find("..Block #"), std::string::npos);
    EXPECT_NE(console_text().find(std::string(78, '-') + "\r"), std::string::npos);
}

}  // namespace

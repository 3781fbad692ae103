// A peer that stops this end with XOFF and then falls silent, through the
// real driver on the simulated PC-9801, at both sides and at the moments
// where a write is due: every run still ends with its message and status
// within the tries and the hold's limit, Ctrl-C ends a held write at once,
// and the driver is removed. Also a line that takes nothing at all.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/abort.h"
#include "app/run.h"
#include "packet/channel.h"
#include "serial/i8251.h"
#include "support/mem_channel.h"
#include "support/pc98_sim.h"
#include "support/scripted_receiver.h"
#include "support/scripted_sender.h"
#include "transfer/session.h"
#include "transfer/state.h"

namespace {

int32_t fake_now = 0;

void receive_text(const std::string& text)
{
    for (char c : text)
        pc98_receive(static_cast<uint8_t>(c));
}

std::string transmitted() { return std::string(pc98.transmitted.begin(), pc98.transmitted.end()); }

size_t lines_transmitted()
{
    size_t n = 0;
    for (uint8_t c : pc98.transmitted)
        n += c == '\r';
    return n;
}

struct XoffPeer : ::testing::Test {
    std::filesystem::path dir, old_cwd;
    int32_t xoff_at = -1;  // the fake time the XOFF came
    // The peer's part, run on every wait of this end.
    std::function<void()> peer;

    void SetUp() override
    {
        xoff_at = -1;
        peer = nullptr;
        mem_channel_reset();  // program state and the console capture
        pc98_reset();
        use_channel(test_session().link, &i8251::channel);
        fake_now = 1000;
        use_test_clock([] { return fake_now; }, nullptr);
        pc98.on_idle = [this] {
            ++fake_now;
            if (peer)
                peer();
            if (pc98.idles > 100000)
                pc98.lost = 1;  // a hang: end it so the test can fail
        };
        old_cwd = std::filesystem::current_path();
        char tmpl[] = "/tmp/ferry-xoff-XXXXXX";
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

    void xoff()
    {
        xoff_at = fake_now;
        pc98_receive(i8251::XOFF);
    }

    int run(std::vector<std::string> args)
    {
        const i8251::Vector boot = pc98.vectors[i8251::serial_vector];
        const int status = run_ferry(std::move(args));
        EXPECT_EQ(pc98.vectors[i8251::serial_vector], boot) << "the driver was not removed";
        EXPECT_EQ(pc98.lost, 0) << "the run did not end by itself";
        return status;
    }
};

TEST_F(XoffPeer, TheSenderGivesUpOnceTheHoldHasRunOut)
{
    struct Row {
        const char* what;
        size_t lines_before;  // the XOFF comes once the sender has sent this many lines
    };
    for (const Row& row : {Row{"before the header", 0}, Row{"with the window full", 4}}) {
        SCOPED_TRACE(row.what);
        TearDown();
        SetUp();
        std::ofstream("NOTE.TXT", std::ios::binary) << std::string(150, 'n');
        bool offered = false;
        peer = [&] {
            if (!offered) {
                offered = true;
                receive_text(rx_offer(4, 1, 0) + "\r");
                if (row.lines_before == 0)
                    xoff();
            } else if (xoff_at < 0 && lines_transmitted() == row.lines_before) {
                xoff();
            }
        };
        EXPECT_EQ(run({"s", "NOTE.TXT"}), 255);
        // The header and blocks, held for the line wait at most, then ten
        // silent waits, then the terminate packet.
        EXPECT_GE(fake_now - xoff_at, 100 + 9);
        EXPECT_LE(fake_now - xoff_at, 100 + 10 + 2);
        EXPECT_EQ(lines_transmitted(), 5u);
        EXPECT_EQ(transmitted().substr(transmitted().size() - 8), rx_terminate(1) + "\r");
        const std::string screen = console_text(), message = "\r\nToo many errors\a\a\r\n";
        EXPECT_EQ(screen.substr(screen.size() - message.size()), message);
    }
}

TEST_F(XoffPeer, CtrlCEndsAHeldWriteAtOnce)
{
    std::ofstream("NOTE.TXT", std::ios::binary) << std::string(150, 'n');
    int32_t interrupted_at = -1;
    peer = [&] {
        if (pc98.idles == 1) {
            receive_text(rx_offer(4, 1, 0) + "\r");
            xoff();
        } else if (pc98.idles == 4) {
            interrupted_at = fake_now;
            note_interrupt();
        }
    };
    EXPECT_EQ(run({"s", "NOTE.TXT"}), 254);
    // Nothing of the header went out; the terminate packet waits for the hold
    // to run out, as any write does, and then goes.
    EXPECT_EQ(transmitted(), rx_terminate(0) + "\r");
    EXPECT_LE(fake_now - interrupted_at, 10 + 1);
    EXPECT_NE(console_text().find("\r\nUser abort\a\a\r\n"), std::string::npos);
    EXPECT_EQ(console_text().find("Too many errors"), std::string::npos);
}

TEST_F(XoffPeer, TheReceiverGivesUpOnceTheHoldHasRunOut)
{
    setenv("DOWNDIR", dir.c_str(), 1);
    const std::string header = std::string("NOTE.TXT") + '\0' + "150" + '\0' + "b";  // six-bit throughout
    peer = [&] {
        if (pc98.idles == 1 && lines_transmitted() == 1) {
            receive_text(SenderPeer::build(static_cast<int>(header.size()), Numbered, 0, 0,
                                           reinterpret_cast<const uint8_t*>(header.data())) +
                         "\r");
            xoff();
        }
    };
    EXPECT_EQ(run({"r"}), 255);
    unsetenv("DOWNDIR");
    // ACK 0 waits out the hold; then ten silent waits, each with its NAK.
    EXPECT_GE(fake_now - xoff_at, 100 + 9);
    EXPECT_LE(fake_now - xoff_at, 100 + 10 + 2);
    const std::string sent = transmitted();
    EXPECT_NE(sent.find(rx_ack(0, 0) + "\r"), std::string::npos);
    EXPECT_EQ(lines_transmitted(), 1u + 1u + 10u + 1u);
    EXPECT_EQ(sent.substr(sent.size() - 8), rx_terminate(0) + "\r");
    // No data came, so nothing is left behind.
    EXPECT_FALSE(std::filesystem::exists(dir / "NOTE.TXT"));
    EXPECT_FALSE(std::filesystem::exists(dir / "NOTE.TXT.part"));
}

// A transmitter that takes nothing (no XOFF: the line itself has no room,
// as a host's full buffer to a peer that stopped reading): each write gives
// up after the line wait and counts as the time-out it was, so the run ends
// by the tries in about the time of ten silent waits, not never.
TEST_F(XoffPeer, AWriteTheLineTakesNothingOfEndsAsSilence)
{
    struct Row {
        const char* what;
        std::vector<std::string> args;
        size_t lines_before;  // the line stops taking once this many lines went
    };
    const std::string header = std::string("NOTE.TXT") + '\0' + "150" + '\0' + "b";
    for (const Row& row : {Row{"the sender, before the header", {"s", "NOTE.TXT"}, 0},
                           Row{"the sender, with the window full", {"s", "NOTE.TXT"}, 4},
                           Row{"the receiver, at its first ACK", {"r"}, 1}}) {
        SCOPED_TRACE(row.what);
        TearDown();
        SetUp();
        setenv("DOWNDIR", dir.c_str(), 1);
        if (row.args[0] == "s")
            std::ofstream("NOTE.TXT", std::ios::binary) << std::string(150, 'n');
        int32_t stopped_at = -1;
        bool started = false;
        peer = [&] {
            if (!started && row.args[0] == "s") {
                receive_text(rx_offer(4, 1, 0) + "\r");
            } else if (!started) {
                receive_text(SenderPeer::build(static_cast<int>(header.size()), Numbered, 0, 0,
                                               reinterpret_cast<const uint8_t*>(header.data())) +
                             "\r");
            }
            started = true;
            if (stopped_at < 0 && lines_transmitted() >= row.lines_before) {
                stopped_at = fake_now;
                pc98.tx_ready = false;
            }
        };
        EXPECT_EQ(run(row.args), 255);
        unsetenv("DOWNDIR");
        // Ten tries of the line wait each, and the terminate packet's own.
        EXPECT_GE(fake_now - stopped_at, 100);
        EXPECT_LE(fake_now - stopped_at, 100 + 10 + 2) << console_text();
        EXPECT_EQ(lines_transmitted(), row.lines_before);
        const std::string screen = console_text(), message = "\r\nToo many errors\a\a\r\n";
        EXPECT_EQ(screen.substr(screen.size() - message.size()), message);
        EXPECT_EQ(screen.find("Line lost"), std::string::npos);
    }
}

}  // namespace

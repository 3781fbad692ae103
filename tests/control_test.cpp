// The main routine: arguments, option letters, the abort codes, the terminate
// packet and the exit status.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "base/abort.h"
#include "base/options.h"
#include "app/run.h"
#include "packet/packet.h"
#include "support/mem_channel.h"
#include "transfer/protocol.h"
#include "transfer/session.h"
#include "transfer/state.h"
#include "tests/support/abort_point.h"

namespace {

// Checks how a run ends: the status it returns, the characters left on the in-memory channel and
// the text on the console. Each fixture test starts from a reset channel, reached through ch, and
// either goes through run_ferry with an argument list or works on the shared test session with
// abort codes and routines. Tests that loop over a table reset the channel or session, or drain
// the console, between rows, because that state outlives a row.
struct Run : ::testing::Test {
    MemChannel* ch = nullptr;
    void SetUp() override { ch = &mem_channel_reset(); }
    void TearDown() override { mem_channel_release(); }

    int run(std::vector<std::string> args, OpenLineFn open_line = nullptr)
    {
        return run_ferry(std::move(args), open_line);
    }
};

TEST_F(Run, NoArgumentPrintsUsageAndExits250)
{
    testing::internal::CaptureStderr();
    int status = run({});
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "ferry <r[o][g]|s[t][g] {<path-name>}>\n");
    EXPECT_EQ(status, 250);
    EXPECT_EQ(ch->tx, "");
    EXPECT_EQ(console_text(), "");
    EXPECT_EQ(ch->installs, 1);
    EXPECT_EQ(ch->removes, 1);
}

TEST_F(Run, OtherModeLettersDoNothingAndExit0)
{
    for (const char* first : {"x", "", "S", "R", "help"}) {
        ch = &mem_channel_reset();
        int opened = 0;
        // A lambda without captures can still use a static, so the count is reached through this
        // pointer, set again each pass because opened is a new variable each time.
        static int* opened_ptr;
        opened_ptr = &opened;
        int status = run({first, "file"}, [](KeepLineFn, Link&) { ++*opened_ptr; return 0; });
        EXPECT_EQ(status, 0) << first;
        EXPECT_EQ(opened, 0) << first;  // no line is needed
        EXPECT_EQ(ch->tx, "") << first;
        EXPECT_EQ(console_text(), "") << first;
        EXPECT_EQ(ch->removes, 1) << first;
    }
}

TEST_F(Run, ALineThatCannotBeOpenedEndsWithItsOwnStatus)
{
    EXPECT_EQ(run({"s", "file"}, [](KeepLineFn, Link&) { return static_cast<int>(exit_line_error); }), 253);
    // Opening the line comes before installing the channel, so a failed open leaves nothing to
    // remove.
    EXPECT_EQ(ch->installs, 0);
    EXPECT_EQ(ch->removes, 0);
}

TEST(Options, LettersAfterTheModeLetter)
{
    Session& s = test_session();
    Options& opt = s.base.opt;
    // Letters add up ("tgo" sets all three), a repeat changes nothing, and unknown letters,
    // capitals included, are passed over.
    const struct {
        const char* letters;
        char mode;
        int graph, overwrite;
    } table[] = {
        {"", 'b', 0, 0}, {"t", 't', 0, 0}, {"g", 'b', 1, 0}, {"o", 'b', 0, 1}, {"gx", 'b', 1, 0},
        {"tgo", 't', 1, 1}, {"tt", 't', 0, 0}, {"GOT", 'b', 0, 0}, {"?-z ", 'b', 0, 0},
    };
    for (const auto& row : table) {
        test_session_new();
        apply_option_letters(opt, row.letters);
        EXPECT_EQ(opt.transfer_mode, row.mode) << row.letters;
        EXPECT_EQ(opt.graph_progress, row.graph) << row.letters;
        EXPECT_EQ(opt.overwrite_existing, row.overwrite) << row.letters;
    }
}

// The expected line comes from build_terminate itself, without the CR, so it can't show a wrong
// encoding; the literal wire forms checked after the table do that.
std::string terminate_line(int seven)
{
    Packet p;
    char line[line_bytes];
    build_terminate(test_session().base, p, line, seven);
    return line;
}

TEST_F(Run, AbortCodesDecideTheTerminatePacketAndTheStatus)
{
    Session& s = test_session();
    TransferState& xfer = s.xfer;
    // Only the codes raised at this end send a terminate packet; the peer's codes send nothing,
    // and a peer's refusal at setup even ends with status 0.
    const struct {
        int16_t code;
        int seven;
        int16_t final_code;
        int status;
        bool terminate;
    } table[] = {
        {code_errors, 0, -1, 255, true}, {code_errors, 1, -1, 255, true}, {code_user, 0, -2, 254, true},
        {code_user, 1, -2, 254, true},   {code_peer_setup, 1, 0, 0, false}, {code_peer_data, 0, -4, 252, false},
        {0, 0, 0, 0, false},
    };
    for (const auto& row : table) {
        ch = &mem_channel_reset();
        std::string expected = row.terminate ? terminate_line(row.seven) + "\r" : "";
        xfer.seven_bit_active = static_cast<uint8_t>(row.seven);
        int16_t final_code = finish_run(s, row.code);
        EXPECT_EQ(final_code, row.final_code) << row.code;
        // The exit status is the low byte of the negative code: -1 gives 255, -2 gives 254, -4
        // gives 252.
        EXPECT_EQ(final_code & 0xff, row.status) << row.code;
        EXPECT_EQ(ch->tx, expected) << row.code;
    }
    // The wire forms themselves.
    EXPECT_EQ(terminate_line(0), "0@00E5D");
    // Decoded, both lines hold length 1, kind 0, block 0 and payload 0x54, then the sum 0x55 or
    // the CRC 0x6CC5. The literal is split because \xa0 would otherwise take in the hex digits 05.
    EXPECT_EQ(terminate_line(1), "0\xa0" "05Sc:");
}

TEST_F(Run, SecondInterruptWhileTheTerminatePacketIsHeldCutsItShort)
{
    Session& s = test_session();
    // The peer holds us with XOFF; the user presses Ctrl-C again.
    ch->hold_writes = 1;
    ch->on_idle = [&] {
        ++ch->now;
        if (ch->idles == 3)
            note_interrupt();
    };
    // The second interrupt changes the message only: the code that began the ending is still the
    // one returned.
    EXPECT_EQ(finish_run(s, code_errors), code_errors);
    EXPECT_EQ(ch->tx, "");
    EXPECT_EQ(console_text(), "\r\nUser abort\a\a\r\n");
}

TEST_F(Run, AbortRoutinesPrintTheirMessageAndCarryTheirCode)
{
    Session& s = test_session();
    const struct {
        void (*routine)(Base&);
        const char* message;
        int16_t code;
    } table[] = {
        {abort_user, "\r\nUser abort\a\a\r\n", -2},
        {abort_errors, "\r\nToo many errors\a\a\r\n", -1},
        {abort_peer_setup, "\r\nTransfer terminated\a\a\r\n", -3},
        {abort_peer_data, "\r\nTransfer terminated\a\a\r\n", -4},
    };
    for (const auto& row : table) {
        // Drops earlier output, so the check below sees this row's message alone.
        console_take();
        EXPECT_EQ(run_until_abort(s, [&] { row.routine(s.base); }), row.code);
        EXPECT_EQ(console_take(), row.message);
    }
}

}  // namespace

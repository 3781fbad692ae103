// Whole lines in and out over the channel, with the 10-second limit per refill.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "base/abort.h"
#include "base/console.h"
#include "packet/channel.h"
#include "packet/line.h"
#include "support/mem_channel.h"
#include "transfer/progress.h"
#include "transfer/protocol.h"
#include "tests/support/abort_point.h"
#include "transfer/state.h"
#include "transfer/session.h"

namespace {

struct Line : ::testing::Test {
    MemChannel* ch = nullptr;
    void SetUp() override { ch = &mem_channel_reset(); }
    void TearDown() override { mem_channel_release(); }

    std::string read(int16_t limit = 255, int16_t* result = nullptr)
    {
        char buf[1100];
        int16_t r = receive_line(test_session().link, buf, limit);
        if (result)
            *result = r;
        return r == 0 ? std::string(buf) : std::string("<") + std::to_string(r) + ">";
    }
};

TEST_F(Line, SendLineAddsOneCr)
{
    Session& s = test_session();
    send_line(s.link, "hello", 0);
    send_line(s.link, "", 0);
    EXPECT_EQ(ch->tx, "hello\r\r");
}

TEST_F(Line, TwoLinesTogetherTheSecondComesFromStagingWithoutPolling)
{
    ch->feed("first\rsecond\r");
    EXPECT_EQ(read(), "first");
    int polls = ch->key_polls;
    int32_t clock = ch->now;
    EXPECT_EQ(read(), "second");
    EXPECT_EQ(ch->key_polls, polls);
    EXPECT_EQ(ch->now, clock);
}

TEST_F(Line, NulsAreDroppedAndDoNotCountTowardsTheLimit)
{
    ch->feed(std::string("a\0b\0\0c\r", 7));
    EXPECT_EQ(read(3), "abc");
    // The CR is still there: the next line is empty.
    EXPECT_EQ(read(), "");
}

TEST_F(Line, LoneCrGivesAnEmptyLine)
{
    ch->feed("\r");
    EXPECT_EQ(read(), "");
}

TEST_F(Line, ExactlyTheLimitLeavesTheCrForAnEmptyNextLine)
{
    ch->feed(std::string(255, 'x') + "\r");
    EXPECT_EQ(read(), std::string(255, 'x'));
    EXPECT_EQ(read(), "");
}

TEST_F(Line, OverlongLineIsCutAndTheRestIsTheNextLine)
{
    ch->feed(std::string(255, 'a') + std::string(45, 'b') + "\r");
    EXPECT_EQ(read(), std::string(255, 'a'));
    EXPECT_EQ(read(), std::string(45, 'b'));
}

TEST_F(Line, LimitZeroReturnsAtOnce)
{
    Session& s = test_session();
    ch->feed("x\r");
    int16_t r = 1;
    char buf[4] = "zz";
    r = receive_line(s.link, buf, 0);
    EXPECT_EQ(r, 0);
    EXPECT_EQ(ch->rx.size(), 2u);
}

TEST_F(Line, SilenceTimesOutAfterTheWait)
{
    int32_t start = ch->now;
    EXPECT_EQ(read(), "<-2>");
    // The deadline is ten clock seconds from the start second.
    EXPECT_EQ(ch->now - start, 10);
}

TEST_F(Line, TimeoutInTheMiddleLosesThePartAlreadyStored)
{
    ch->feed("abc");
    EXPECT_EQ(read(), "<-2>");
    ch->feed("def\r");
    EXPECT_EQ(read(), "def");
}

TEST_F(Line, CharactersWithGapsShorterThanTheWaitNeverTimeOut)
{
    // One character arrives every 9 seconds; the line takes 45 s but each refill is in time.
    std::string text = "hello\r";
    size_t i = 0;
    int idle_seconds = 0;
    ch->on_idle = [&] {
        ++ch->now;
        if (++idle_seconds == 9 && i < text.size()) {
            idle_seconds = 0;
            ch->rx.push_back(static_cast<uint8_t>(text[i++]));
        }
    };
    EXPECT_EQ(read(), "hello");
}

TEST_F(Line, OtherKeysAreConsumedCtrlCAborts)
{
    Session& s = test_session();
    ch->keys = {'x', 'y'};
    ch->feed("ok\r");
    EXPECT_EQ(read(), "ok");
    EXPECT_EQ(ch->keys.size(), 1u);  // one key polled per call, also with characters waiting
    ch->keys = {3};
    ch->feed("never\r");
    EXPECT_NE(run_until_abort(s, [&] { read(); }), 0);
}

TEST_F(Line, CtrlCDuringStagedLinesIsNoticedAtTheNextWait)
{
    Session& s = test_session();
    ch->feed("one\rtwo\r");
    EXPECT_EQ(read(), "one");
    ch->keys = {3};
    EXPECT_EQ(read(), "two");  // from staging: no poll
    EXPECT_EQ(run_until_abort(s, [&] { read(); }), code_user);
}

TEST_F(Line, InterruptSignalIsTakenByTheWait)
{
    Session& s = test_session();
    ch->on_idle = [&] {
        ++ch->now;
        if (ch->now == 1003)
            note_interrupt();
    };
    EXPECT_EQ(run_until_abort(s, [&] { read(); }), code_user);
    EXPECT_EQ(ch->now, 1003);
    EXPECT_EQ(console_text(), "\r\nUser abort\a\a\r\n");
}

TEST_F(Line, LostLineEndsWithTooManyErrorsAfterWhatIsPending)
{
    Session& s = test_session();
    ch->feed("last\r");
    ch->lost = 1;
    EXPECT_EQ(read(), "last");
    EXPECT_EQ(run_until_abort(s, [&] { read(); }), code_errors);
    EXPECT_EQ(console_text(), "\r\nLine lost: end of file on the line\r\n\r\nToo many errors\a\a\r\n");
}

TEST_F(Line, ReceivePacketResultsAndCoding)
{
    Session& s = test_session();
    Packet p;
    char line[line_bytes];
    build_reply(test_session().base, p, line, 'A', 0, 0);
    ch->feed_line(line);
    ch->feed_line("garbage");
    ch->feed(std::string(1000, '\0'));  // a NUL flood between lines changes nothing
    ch->feed_line(line);
    Packet in;
    EXPECT_EQ(receive_packet(s.link, in, 0), 1);
    EXPECT_EQ(in.payload()[0], 'A');
    EXPECT_EQ(receive_packet(s.link, in, 0), -1);
    EXPECT_STREQ(last_line(s.link), "garbage");
    EXPECT_EQ(receive_packet(s.link, in, 0), 1);
    // A six-bit line is normally refused while the seven-bit coding is in force.
    ch->feed_line(line);
    EXPECT_EQ(receive_packet(s.link, in, 1), -1);
    EXPECT_EQ(receive_packet(s.link, in, 1), -2);
}

TEST_F(Line, ShortDecodedLineIsABadCheck)
{
    Session& s = test_session();
    // First byte announces 200 payload bytes; the line holds far fewer.
    ch->feed_line("o0000000");
    Packet in;
    EXPECT_EQ(receive_packet(s.link, in, 0), -1);
}

// The first line wait that passes in silence names the line. It goes below
// what the screen's line shows ("..Hand shaking" on the screen or still held,
// the bar), so nothing shown is lost, and after a whole line or a typed
// answer it adds no empty line.
TEST_F(Line, WaitingNoteGoesBelowWhatTheLineShows)
{
    const std::string note = "\r..Waiting on COM9 (speed not known): nothing from the other end yet\x1b[K\r\n";
    const std::string bar = std::string(bar_marks, '-') + "\r";
    struct Case {
        const char* name;
        void (*before)(Session&);
        void (*after)(Session&);
        std::string screen;
    };
    const auto nothing = [](Session&) {};
    const auto hand_shaking = [](Session& s) { show_progress(s, "..Hand shaking"); };
    const Case cases[] = {
        {"nothing shown", nothing, nothing, note},
        {"hand shaking shown", hand_shaking, nothing, "..Hand shaking\r\n" + note},
        {"hand shaking held", [](Session& s) { con_hold(s.base, "..Hand shaking", 14); }, nothing,
         "..Hand shaking\r\n" + note},
        {"a block line", [](Session& s) { show_block_line(s, 1); }, nothing, "\r..Block #1\r\n" + note},
        {"the bar",
         [](Session& s) {
             s.base.opt.graph_progress = 1;
             FileProgress fp;
             progress_begin(s, fp, 100);
         },
         nothing, bar + "\r\n" + note},
        {"a whole line", [](Session& s) { show_file_line(s.base, "F", 'b', 1); }, nothing,
         "\r\"F\" (binary:1bytes)\x1b[K\r\n" + note},
        {"an answered prompt",
         [](Session& s) {
             con_printf(s.base, "Skip this file ? (y/n*)");
             char answer[8];
             read_answer(s.base, answer, sizeof answer);
         },
         nothing, "Skip this file ? (y/n*)" + note},
        {"hand shaking after the note", nothing, hand_shaking, note + "..Hand shaking"},
    };
    for (const Case& c : cases) {
        ch = &mem_channel_reset();
        Session& s = test_session();
        std::snprintf(s.link.line.name, sizeof s.link.line.name, "COM9");
        queue_answers({"n"});
        c.before(s);
        Packet in;
        EXPECT_EQ(receive_packet(s.link, in, 0), timed_out) << c.name;
        c.after(s);
        con_release(s.base);
        EXPECT_EQ(console_text(), c.screen) << c.name;
        EXPECT_EQ(ch->tx, "") << c.name;
    }
}

}  // namespace

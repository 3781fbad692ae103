// Taking a line that is already there, without waiting.
#include <gtest/gtest.h>

#include <string>

#include "packet/line.h"
#include "support/mem_channel.h"
#include "transfer/session.h"
#include "transfer/state.h"

namespace {

// Feeds a fake channel, tries to take a line with take_waiting_line, then reads on with
// receive_line, so a test sees both what the take returned and what it left behind. Both calls
// work on the same session's link, so characters one of them has staged are there for the other.
struct Peek : ::testing::Test {
    MemChannel* ch = nullptr;
    void SetUp() override { ch = &mem_channel_reset(); }
    void TearDown() override { mem_channel_release(); }

    // Any result but 0 comes back as "<timeout>", so a failed read can't pass for an empty line.
    std::string read()
    {
        char buf[256];
        return receive_line(test_session().link, buf, 255) == 0 ? std::string(buf) : "<timeout>";
    }
};

TEST_F(Peek, TakesOnlyAWholeLineEqualToTheText)
{
    Session& s = test_session();
    const struct {
        std::string waiting;
        const char* text;
        int taken;
        const char* next_line;  // what the line reader then returns
    } table[] = {
        {"offer\rnext\r", "offer", 1, "next"},
        {std::string("of\0fer\0\rnext\r", 13), "offer", 1, "next"},  // NULs are dropped, as the reader drops them
        {"other\roffer\r", "offer", 0, "other"},
        {"offerX\rnext\r", "offer", 0, "offerX"},
        {"offe\rnext\r", "offer", 0, "offe"},
        {"\rnext\r", "", 1, "next"},
        {"\rnext\r", "offer", 0, ""},
    };
    for (const auto& row : table) {
        // A row leaves lines such as "next" unread; without the reset they would run into the
        // following row.
        ch = &mem_channel_reset();
        ch->feed(row.waiting);
        EXPECT_EQ(take_waiting_line(s.link, row.text), row.taken) << row.text;
        EXPECT_EQ(read(), row.next_line) << row.text;
    }
}

TEST_F(Peek, NeverWaitsNorPolls)
{
    Session& s = test_session();
    ch->feed("offe");
    EXPECT_EQ(take_waiting_line(s.link, "offer"), 0);  // not complete yet
    EXPECT_EQ(take_waiting_line(s.link, "offer"), 0);
    EXPECT_EQ(ch->key_polls, 0);
    EXPECT_EQ(ch->idles, 0);
    // The fake clock still stands where the reset put it, so neither call spent any time.
    EXPECT_EQ(ch->now, 1000);
    // The part already taken in stays and completes into the line.
    ch->feed("r\rnext\r");
    EXPECT_EQ(read(), "offer");
    EXPECT_EQ(read(), "next");
    EXPECT_EQ(take_waiting_line(s.link, "x"), 0);
    EXPECT_EQ(ch->idles, 0);
}

TEST_F(Peek, ReachesPastStagingIntoTheChannelInOrder)
{
    Session& s = test_session();
    ch->feed("a\rrep\r");
    EXPECT_EQ(read(), "a");  // "rep\r" is left in staging, past its start
    ch->feed("rep\rrep\rtail\r");
    EXPECT_EQ(take_waiting_line(s.link, "rep"), 1);
    EXPECT_EQ(take_waiting_line(s.link, "rep"), 1);
    EXPECT_EQ(take_waiting_line(s.link, "rep"), 1);
    // One "rep" came from staging and two from the channel; this fourth take meets "tail" and must
    // leave it.
    EXPECT_EQ(take_waiting_line(s.link, "rep"), 0);
    EXPECT_EQ(read(), "tail");
}

TEST_F(Peek, FullStagingIsReadAsItStands)
{
    Session& s = test_session();
    // Six lines of 102 characters: more than staging holds at once.
    const std::string rep(101, 'r');
    // 6 x 102 = 612 characters, so staging has to be refilled between the takes.
    for (int i = 0; i < 6; ++i)
        ch->feed_line(rep);
    ch->feed_line("tail");
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(take_waiting_line(s.link, rep.c_str()), 1) << i;
    EXPECT_EQ(read(), "tail");
    EXPECT_TRUE(ch->rx.empty());
}

TEST_F(Peek, TextTheReaderWouldCutIsNeverMatched)
{
    Session& s = test_session();
    // At the limit of 255 the reader stops before the CR, which then reads as an empty line. A
    // take that matched here would swallow that CR too.
    std::string longest(255, 'x');
    ch->feed_line(longest);
    EXPECT_EQ(take_waiting_line(s.link, longest.c_str()), 0);
    EXPECT_EQ(read(), longest);
    EXPECT_EQ(read(), "");
}

}  // namespace

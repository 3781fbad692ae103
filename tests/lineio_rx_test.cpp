// The line's shared filter (lineio/rx.h), which both platforms' lines run
// every received character through: the flow control's levels as a script
// of receives and takes with what each leaves owed, the hold and its limit
// on a clock the test sets, what has been sent, and the lines kept from
// before the run.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/base.h"
#include "base/services.h"
#include "lineio/rx.h"

namespace {

using namespace lineio;

std::string owed(Rx& r)
{
    std::string s(reinterpret_cast<char*>(r.owed), static_cast<size_t>(r.owed_len));
    rx_paid(r, r.owed_len);
    return s;
}

const uint8_t* u(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

TEST(LineioRx, TheFlowControlsLevels)
{
    // One step: receive (n > 0) or take (-n) characters; then what is owed
    // and how many wait.
    struct Step {
        int n;
        std::string owed;
        int count;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {"below the XOFF level nothing is owed", {{511, "", 511}}},
        {"XOFF once 512 wait", {{511, "", 511}, {1, "\x13", 512}, {100, "", 612}}},
        {"XON once a take leaves 341", {{600, "\x13", 600}, {-258, "", 342}, {-1, "\x11", 341}, {-1, "", 340}}},
        {"a take below the level without an XOFF owes nothing", {{400, "", 400}, {-100, "", 300}}},
        {"stopped again after going on", {{512, "\x13", 512}, {-200, "\x11", 312}, {200, "\x13", 512}}},
        {"the ring full to its room", {{rx_room, "\x13", rx_room}, {-rx_room, "\x11", 0}}},
    };
    for (const Case& c : cases) {
        Rx r;
        for (size_t i = 0; i < c.steps.size(); ++i) {
            const Step& s = c.steps[i];
            std::string buf(static_cast<size_t>(s.n > 0 ? s.n : -s.n), 'a');
            if (s.n > 0)
                rx_receive(r, u(buf), s.n, 0);
            else
                EXPECT_EQ(rx_take(r, reinterpret_cast<uint8_t*>(&buf[0]), -s.n), s.owed.empty() ? 0 : 1)
                    << c.name << ", step " << i;
            EXPECT_EQ(owed(r), s.owed) << c.name << ", step " << i;
            EXPECT_EQ(r.count, s.count) << c.name << ", step " << i;
        }
    }
}

TEST(LineioRx, ReceivedFlowControlIsNotDataAndHolds)
{
    struct Case {
        std::string in;
        std::string data;   // what goes into the ring
        int held;           // after it
        int64_t lines;      // CRs seen
    };
    const Case cases[] = {
        {"ab\x11" "c", "abc", 0, 0},
        {"ab\x13", "ab", 1, 0},
        {"\x13z", "z", 0, 0},             // anything after the XOFF ends the hold
        {"\x13\x11", "", 0, 0},           // so does an XON
        {"a\rb\x13\r", "a\rb\r", 0, 2},
    };
    for (const Case& c : cases) {
        Rx r;
        rx_receive(r, u(c.in), static_cast<int>(c.in.size()), 7);
        std::string got(static_cast<size_t>(r.count), '\0');
        rx_take(r, reinterpret_cast<uint8_t*>(&got[0]), r.count);
        EXPECT_EQ(got, c.data) << c.in;
        EXPECT_EQ(r.held, c.held) << c.in;
        EXPECT_EQ(r.lines_in, c.lines) << c.in;
    }
}

TEST(LineioRx, AHoldEndsAtItsLimitFromWhenItOrTheWriteBegan)
{
    struct Case {
        int64_t xoff_at, write_at, now;
        int holding;
        int64_t left;
    };
    const Case cases[] = {
        {1000, 1000, 1500, 1, 500},
        {1000, 1000, 1999, 1, 1},
        {1000, 1000, 2000, 0, 0},
        {1000, 5000, 5500, 1, 500},  // an old hold counts from the write that meets it
        {5000, 1000, 5999, 1, 1},
    };
    for (const Case& c : cases) {
        Rx r;
        const uint8_t xoff = XOFF;
        rx_receive(r, &xoff, 1, c.xoff_at);
        EXPECT_EQ(rx_hold_left(r, c.now, c.write_at, 1000), c.left) << c.xoff_at << " " << c.write_at << " " << c.now;
        EXPECT_EQ(rx_holding(r, c.now, c.write_at, 1000), c.holding) << c.xoff_at << " " << c.write_at << " " << c.now;
        EXPECT_EQ(r.held, c.holding);
    }
}

// A write that finds no room waits the line wait from when the line last
// took anything, no longer than the run's end allows, and while the peer
// holds, no longer than the hold may last; then it gives up (0).
TEST(LineioRx, AWriteWaitsTheLineWaitCutByTheEndAndTheHold)
{
    struct Case {
        const char* name;
        int64_t xoff_at;  // -1: no hold
        int64_t moved, now, ending_until;
        int64_t wait;
    };
    const Case cases[] = {
        {"the line wait from the last move", -1, 1000, 1400, -1, 600},
        {"the line wait over", -1, 1000, 2000, -1, 0},
        {"the run's end comes first", -1, 1000, 1400, 1500, 100},
        {"the run's end past", -1, 1000, 1400, 1400, 0},
        {"the line wait before the run's end", -1, 1000, 1400, 5000, 600},
        {"the hold ends first", 1000, 1000, 1200, -1, 300},
        {"a hold at its end still waits a little", 1000, 1000, 1500, -1, 1},
    };
    for (const Case& c : cases) {
        Rx r;
        if (c.xoff_at >= 0) {
            const uint8_t xoff = XOFF;
            rx_receive(r, &xoff, 1, c.xoff_at);
        }
        EXPECT_EQ(rx_write_wait(r, c.now, 1000, c.moved, 1000, c.ending_until, 500), c.wait) << c.name;
    }
}

TEST(LineioRx, WhatWasSentEndsALineOrStopsInsideADoubledIac)
{
    struct Case {
        std::vector<std::string> writes;
        int telnet;
        int mid_line, split_pair;
    };
    const std::string iac(1, '\xff');
    const Case cases[] = {
        {{"abc"}, 0, 1, 0},
        {{"abc\r"}, 0, 0, 0},
        {{"abc\r\x13"}, 0, 0, 0},          // flow control after the CR leaves the line ended
        {{"abc\r", "\x11"}, 0, 0, 0},
        {{"a" + iac}, 1, 1, 1},
        {{"a" + iac + iac}, 1, 1, 0},
        {{"a" + iac, iac}, 1, 1, 0},        // the pair's second half in the next write
        {{"a" + iac}, 0, 1, 0},             // no telnet: nothing is doubled
    };
    for (const Case& c : cases) {
        Sent s;
        for (const std::string& w : c.writes)
            note_sent(s, u(w), static_cast<int>(w.size()), c.telnet);
        EXPECT_EQ(s.mid_line, c.mid_line) << c.writes[0];
        EXPECT_EQ(s.split_pair, c.split_pair) << c.writes[0];
    }
}

int is_offer(const char* line) { return std::strncmp(line, "OFFER", 5) == 0; }

TEST(LineioRx, OnlyTheLinesKeptAndTheStartOfOneArrivingStay)
{
    struct Case {
        std::string in, kept;
    };
    const Case cases[] = {
        {"T\rjunk\rOFFER\rhalf", "OFFER\rhalf"},
        {std::string("OFF\0ER\r", 7), std::string("OFF\0ER\r", 7)},  // the NULs the reader drops hide no offer
        {"T\r", ""},
        {"", ""},
        {"OFFER" + std::string(300, 'x') + "\rOFFER\r", "OFFER\r"},  // a line longer than the reader takes is none
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> out(c.in.size() + 1);
        const int n = keep_lines(u(c.in), static_cast<int>(c.in.size()), is_offer, out.data());
        EXPECT_EQ(std::string(reinterpret_cast<char*>(out.data()), static_cast<size_t>(n)), c.kept) << c.in;
    }
}

// The read both platforms' lines run over the ring: what the platform's
// fill hands over is taken as it comes, an XON a take makes owed is paid at
// once, and nothing for the wait, or a lost line, pads the rest with NUL,
// on a clock the waits move.
struct FakeLine {
    Rx rx;
    std::vector<std::string> arrivals;  // one a fill
    size_t next = 0;
    int lost_when_dry = 0;
    int64_t now = 0;
    std::vector<int64_t> waits;
    std::string paid;
};

TEST(LineioRx, AReadTakesWhatComesAndPadsWhatCannot)
{
    struct Case {
        const char* name;
        std::vector<std::string> arrivals;
        int lost;
        int n;
        std::string got;
        std::vector<int64_t> waits;  // the milliseconds each wait was given
    };
    const Case cases[] = {
        {"all there at once", {"abcdef"}, 0, 4, "abcd", {}},
        {"in pieces with waits between", {"ab", "", "cd"}, 0, 4, "abcd", {1000}},
        {"nothing for the wait", {"ab"}, 0, 4, std::string("ab\0\0", 4), {1000, 1000, 500}},
        {"a lost line at once", {"a"}, 1, 3, std::string("a\0\0", 3), {}},
    };
    for (const Case& c : cases) {
        FakeLine line;
        line.arrivals = c.arrivals;
        line.lost_when_dry = c.lost;
        const ClockService clock = {&line, [](void*) { return int32_t(0); },
                                    [](void* ctx) { return static_cast<FakeLine*>(ctx)->now; }};
        Base base;
        base_start(base);
        base.services.clock = &clock;
        const ReadCalls calls = {
            &line,
            [](void* ctx) {
                FakeLine& l = *static_cast<FakeLine*>(ctx);
                if (l.next < l.arrivals.size()) {
                    const std::string& a = l.arrivals[l.next++];
                    rx_receive(l.rx, u(a), static_cast<int>(a.size()), l.now);
                }
            },
            [](void* ctx) {
                FakeLine& l = *static_cast<FakeLine*>(ctx);
                return l.lost_when_dry && l.next >= l.arrivals.size() ? 1 : 0;
            },
            [](void* ctx) {
                FakeLine& l = *static_cast<FakeLine*>(ctx);
                l.paid += owed(l.rx);
            },
            [](void* ctx, int64_t ms) {
                FakeLine& l = *static_cast<FakeLine*>(ctx);
                l.waits.push_back(ms);
                l.now += ms;
            },
        };
        std::string got(static_cast<size_t>(c.n), 'z');
        rx_read(line.rx, base, calls, reinterpret_cast<uint8_t*>(&got[0]), c.n, 2500);
        EXPECT_EQ(got, c.got) << c.name;
        EXPECT_EQ(line.waits, c.waits) << c.name;
        EXPECT_EQ(line.paid, "") << c.name;
    }
}

TEST(LineioRx, AReadThatBringsTheRingBelowXonPaysItAtOnce)
{
    FakeLine line;
    const ClockService clock = {&line, [](void*) { return int32_t(0); }, [](void*) { return int64_t(0); }};
    Base base;
    base_start(base);
    base.services.clock = &clock;
    const std::string many(xoff_level, 'x');
    rx_receive(line.rx, u(many), xoff_level, 0);
    ASSERT_EQ(owed(line.rx), std::string(1, char(XOFF)));
    const ReadCalls calls = {
        &line, [](void*) {}, [](void*) { return 0; },
        [](void* ctx) {
            FakeLine& l = *static_cast<FakeLine*>(ctx);
            l.paid += owed(l.rx);
        },
        [](void*, int64_t) {},
    };
    uint8_t buf[xoff_level];
    rx_read(line.rx, base, calls, buf, xoff_level - xon_level, 1000);
    EXPECT_EQ(line.paid, std::string(1, char(XON)));
}

}  // namespace

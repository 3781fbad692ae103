// The fast sender against a scripted fast receiver on the in-memory line,
// with a fake clock: what it sends again when many gaps are open, how long a
// lost H costs it, when it gives up on a receiver that takes nothing new,
// and how much it keeps for a receiver that claims to hold what it has not.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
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
#include "transfer/state.h"

namespace {

enum { started_at = 1000, cap_seconds = 400 };

// What a receiver holds: merged ranges of stream bytes.
struct Held {
    std::map<uint64_t, uint64_t> ranges;  // start -> end
    bool has(uint64_t start, uint64_t end) const
    {
        auto it = ranges.upper_bound(start);
        return it != ranges.begin() && (--it)->second >= end;
    }
    void add(uint64_t start, uint64_t end)
    {
        auto it = ranges.upper_bound(start);
        if (it != ranges.begin() && std::prev(it)->second >= start)
            --it;
        while (it != ranges.end() && it->first <= end) {
            start = std::min(start, it->first);
            end = std::max(end, it->second);
            it = ranges.erase(it);
        }
        ranges[start] = end;
    }
    uint64_t upto() const { return !ranges.empty() && ranges.begin()->first == 0 ? ranges.begin()->second : 0; }
};

// A fast receiver as ours behaves, in the small: H for the metadata, an
// ACK for each block with the lowest four ranges beyond the gap, the result
// for the end, the next offer, and Y for the end of the transfer. Each hook
// may change what it does; its lines go out at once, or at a time of the
// fake clock (`later`).
struct Receiver {
    MemChannel* ch = nullptr;
    uint32_t exchange = 0;
    Held held;
    int64_t step_ms = 0;  // the most the clock moves at a time, when set
    int quiet_acks = 0;   // an ACK with the quiet flag when the line stays quiet
    int64_t last_line_ms = 0, quiet_ms = ack_quiet_least_ms;
    int metas = 0, blocks = 0, duplicates = 0;
    std::vector<int64_t> meta_ms;  // when each metadata came
    uint64_t sent_end = 0;         // the furthest byte the sender has sent
    // Hooks: whether to answer the n-th metadata; whether to lose a block
    // (the n-th offset a block has begun at, the times it came before); what
    // to do instead of the plain answer to a block or to the end (true when
    // done).
    std::function<bool(int)> answer_meta = [](int) { return true; };
    std::function<bool(int, int)> lose = [](int, int) { return false; };
    std::map<uint64_t, std::pair<int, int>> seen;  // a block's offset: its place among them, the times it came
    std::function<bool(uint64_t, uint64_t)> on_block;
    std::function<bool()> on_end;
    std::multimap<int64_t, std::string> later;  // lines at a time of the fake clock
    std::function<void(int64_t)> on_tick;        // called as the clock moves

    int64_t now() const { return int64_t(ch->now) * 1000 + ch->now_sub_ms; }
    int seconds() const { return ch->now - started_at; }
    void send(const std::string& line) { ch->feed_line(line); }
    void send_frame(const uint8_t* f, int n) { send(fast_frame_line(f, n)); }
    void ack(uint64_t upto, int count_bits = 0)
    {
        uint8_t a[64] = {frame_ack};
        put_u32(a + 1, static_cast<uint32_t>(upto));
        int count = 0;
        for (const auto& [start, end] : held.ranges) {
            if (start == 0 || count == 4)
                continue;
            put_u32(a + 6 + 8 * count, static_cast<uint32_t>(start));
            put_u32(a + 10 + 8 * count, static_cast<uint32_t>(end));
            ++count;
        }
        a[5] = static_cast<uint8_t>(count | count_bits);
        send_frame(a, 6 + 8 * count);
    }
    void taken()
    {
        uint8_t h[32] = {frame_taken};
        put_u32(h + 1, exchange);
        send_frame(h, 17);
    }

    void on_line(const std::string& line)
    {
        last_line_ms = now();
        quiet_ms = ack_quiet_least_ms;
        uint8_t f[fast_frame_limit];
        const int n = fast_decode(line.c_str(), f);
        if (n < 0) {
            Packet p;
            // The end of the transfer: an empty header of the next exchange.
            if (decode_seven(line.c_str(), p) == 0 && p.kind() == Numbered && p.length() > 0 && p.payload()[0] == 0) {
                uint8_t y[16] = {frame_done};
                put_u32(y + 1, exchange);
                ch->feed_line(fast_frame_line(y, 5));
            }
            return;
        }
        if (f[0] == frame_meta && n >= 5) {
            meta_ms.push_back(now());
            if (answer_meta(metas++))
                taken();
        } else if (f[0] == frame_data && n > 5) {
            const uint64_t start = get_u32(f + 1), end = start + static_cast<uint64_t>(n - 5);
            sent_end = std::max(sent_end, end);
            if (on_block && on_block(start, end))
                return;
            auto [place, times] = seen.emplace(start, std::make_pair(static_cast<int>(seen.size()), 0)).first->second;
            ++seen[start].second;
            if (lose(place, times))
                return;
            ++blocks;
            if (held.has(start, end))
                ++duplicates;
            held.add(start, end);
            ack(held.upto());
        } else if (f[0] == frame_end && n >= 17) {
            if (on_end && on_end())
                return;
            ack(held.upto());
            uint8_t r[16] = {frame_result};
            put_u32(r + 1, exchange);
            r[5] = held.upto() == get_u32(f + 1) ? verdict_ok : verdict_damaged;
            send_frame(r, 6);
            send(fast_offer_line(exchange + 1, r[5], 1));
            ++exchange;
        }
    }

    // The clock moves to the next whole second, the program's deadline or
    // the next line due, whichever comes first; past the cap the line is
    // lost, so that a run that never ends still does.
    void on_idle()
    {
        if (!ch->rx.empty())
            return;
        const int64_t at = now();
        int64_t to = (int64_t(ch->now) + 1) * 1000;
        if (ch->wake_ms > at && ch->wake_ms < to)
            to = ch->wake_ms;
        if (step_ms > 0)
            to = std::min(to, at + step_ms);
        if (!later.empty() && later.begin()->first > at && later.begin()->first < to)
            to = later.begin()->first;
        ch->now = static_cast<int32_t>(to / 1000);
        ch->now_sub_ms = static_cast<int32_t>(to % 1000);
        while (!later.empty() && later.begin()->first <= to) {
            ch->feed_line(later.begin()->second);
            later.erase(later.begin());
        }
        if (quiet_acks && to - last_line_ms >= quiet_ms) {
            // As ours: 0.2 s, doubled each time in a row, 8 s at most.
            last_line_ms = to;
            quiet_ms = std::min<int64_t>(2 * quiet_ms, 8000);
            ack(held.upto(), ack_quiet_flag);
        }
        if (on_tick)
            on_tick(to);
        if (seconds() > cap_seconds)
            ch->lost = 1;
    }
};

struct FastSend : ::testing::Test, WorkDir {
    MemChannel* ch = nullptr;
    Receiver rx;
    std::string content;

    void SetUp() override
    {
        ASSERT_TRUE(enter("fastsend"));
    }
    void TearDown() override
    {
        leave();
        mem_channel_release();
    }
    // A file of random bytes, and the line set up for the receiver.
    void prepare(size_t size)
    {
        std::mt19937 rng(7);
        content.resize(size);
        for (char& c : content)
            c = static_cast<char>(rng());
        std::ofstream("F.BIN", std::ios::binary) << content;
        test_session_new();
        const std::string offer = fast_offer_line(0, verdict_none, 0);
        ch = &mem_channel_reset();
        test_session().fast.allowed = 1;
        rx.ch = ch;
        ch->on_line = [this](const std::string& line) { rx.on_line(line); };
        ch->on_idle = [this] { rx.on_idle(); };
        ch->feed_line(offer);
    }
    int send() { return run_ferry({"s", "F.BIN"}); }
};

// Every other block lost on its first five ways: more than four gaps open
// at once, so the ACKs name only the lowest four ranges. What lies beyond them may well have come, and
// goes again only when something shows it lost.
TEST_F(FastSend, ManyGapsOpenSendNothingTheReceiverHolds)
{
    prepare(120000);
    rx.lose = [](int place, int times) { return place < 200 && place % 2 == 0 && times < 5; };
    rx.quiet_acks = 1;
    rx.step_ms = ack_quiet_least_ms;
    EXPECT_EQ(send(), 0) << console_text();
    EXPECT_EQ(rx.duplicates, 0) << "of " << rx.blocks << " blocks";
    EXPECT_EQ(rx.held.upto(), rx.sent_end);
}

// The receiver's H lost, and whatever comes from the receiver meanwhile, the
// metadata goes again within the sender's own retransmission time (3 s
// before any round trip, doubled for each expiry in a row).
TEST_F(FastSend, LostTakenCostsNoMoreThanTheRetransmissionTime)
{
    const struct {
        const char* what;
        int answered_from;  // the first metadata answered
        int quiet_acks;     // the receiver, past its H, says what has come as the line stays quiet
        int noise;          // a damaged line every half second
        int64_t most_ms;    // from the first metadata to the one answered
    } table[] = {
        {"a silent receiver", 1, 0, 0, 3000},
        {"quiet ACKs, which show H lost", 1, 1, 0, 400},
        {"quiet ACKs, the metadata sent again lost too", 2, 1, 0, 1000},
        {"damaged lines", 1, 0, 1, 3000},
        {"damaged lines, the metadata sent again lost too", 2, 0, 1, 9000},
    };
    for (const auto& c : table) {
        SCOPED_TRACE(c.what);
        rx = Receiver{};
        prepare(3000);
        rx.answer_meta = [&](int n) {
            if (n >= c.answered_from) {
                rx.later.clear();
                return true;
            }
            if (n > 0)
                return false;
            const int64_t now = rx.now();
            // The receiver, past its H, says what has come each time the
            // line stays quiet, at doubling intervals.
            uint8_t a[8] = {frame_ack, 0, 0, 0, 0, ack_quiet_flag};
            for (int64_t at = 200, step = 200; c.quiet_acks && at < 60000; step *= 2, at += step)
                rx.later.emplace(now + at, fast_frame_line(a, 6));
            for (int64_t at = 500; c.noise && at < 60000; at += 500)
                rx.later.emplace(now + at, std::string(40, 'x'));
            return false;
        };
        EXPECT_EQ(send(), 0) << console_text();
        ASSERT_GT(static_cast<int>(rx.meta_ms.size()), c.answered_from);
        EXPECT_LE(rx.meta_ms[c.answered_from] - rx.meta_ms[0], c.most_ms);
    }
}

// The first blocks lost, and lines from the receiver more often than the
// shortest retransmission time (0.5 s) that say nothing new: the oldest block goes again within the
// retransmission time all the same.
TEST_F(FastSend, LostBlockGoesAgainWithinTheRetransmissionTime)
{
    const struct {
        const char* what;
        int acks;  // ACKs at offset 0 for the damaged lines it got; else damaged lines
    } table[] = {
        {"ACKs that say nothing new", 1},
        {"damaged lines", 0},
    };
    for (const auto& c : table) {
        SCOPED_TRACE(c.what);
        rx = Receiver{};
        prepare(3000);
        std::vector<int64_t> first_block_ms;
        rx.lose = [&](int place, int times) {
            if (place == 0)
                first_block_ms.push_back(rx.now());
            if (place == 0 && times > 0)
                rx.later.clear();
            if (place > 1 || times != 0)
                return false;
            if (place == 1)
                return true;  // lost too, so that nothing shows the first lost
            uint8_t a[8] = {frame_ack, 0, 0, 0, 0, ack_damaged_flag};
            for (int64_t at = 300; at < 60000; at += 300)
                rx.later.emplace(rx.now() + at, c.acks ? fast_frame_line(a, 6) : std::string(40, 'x'));
            return true;
        };
        EXPECT_EQ(send(), 0) << console_text();
        ASSERT_GE(first_block_ms.size(), 2u);
        EXPECT_LE(first_block_ms[1] - first_block_ms[0], 3000);
    }
}

// A receiver that takes nothing new, whatever it sends, is given up on after
// as long as ten line waits: "Too many errors", status 255.
TEST_F(FastSend, NoProgressForTheGiveUpTimeEndsTheRun)
{
    const struct {
        const char* what;
        int stop_at;   // 0: at the metadata; 1: at the first block; 2: at the end
        int acks;      // it says again what has come; else damaged lines
    } table[] = {
        {"damaged lines while H is awaited", 0, 0},
        {"damaged lines during the data", 1, 0},
        {"ACKs that never move during the data", 1, 1},
        {"damaged lines while the result is awaited", 2, 0},
        {"ACKs that never move while the result is awaited", 2, 1},
    };
    for (const auto& c : table) {
        SCOPED_TRACE(c.what);
        rx = Receiver{};
        prepare(3000);
        bool stopped = false;
        rx.answer_meta = [&](int) {
            stopped = stopped || c.stop_at == 0;
            return !stopped;
        };
        rx.on_block = [&](uint64_t, uint64_t) {
            stopped = stopped || c.stop_at == 1;
            return stopped;
        };
        rx.on_end = [&] {
            stopped = true;
            return true;
        };
        rx.on_tick = [&](int64_t now) {
            if (!stopped)
                return;
            if (c.acks)
                rx.ack(rx.held.upto());  // as the clock moves: a second at most
            else if (rx.later.empty())
                rx.later.emplace(now + 500, std::string(40, 'x'));
        };
        EXPECT_EQ(send(), 255) << console_text();
        EXPECT_GE(rx.seconds(), 95);
        EXPECT_LE(rx.seconds(), 115);
    }
}

// A receiver that says it holds what it cannot: the sender keeps no more
// than its window, and takes no range beyond what it sent.
TEST_F(FastSend, HeldRangesKeepTheSenderWithinItsWindow)
{
    const struct {
        const char* what;
        uint64_t range_end;  // 0: up to the last byte sent
    } table[] = {
        {"everything sent after the first block held", 0},
        {"a range far beyond what was sent", 0x7fff0000},
    };
    for (const auto& c : table) {
        SCOPED_TRACE(c.what);
        rx = Receiver{};
        prepare(600000);
        uint64_t first_end = 0;
        rx.on_block = [&](uint64_t start, uint64_t end) {
            if (start == 0)
                first_end = std::max(first_end, end);
            uint8_t a[16] = {frame_ack};
            put_u32(a + 1, 0);
            a[5] = 1;
            put_u32(a + 6, static_cast<uint32_t>(first_end));
            put_u32(a + 10, static_cast<uint32_t>(c.range_end ? c.range_end : rx.sent_end));
            if (rx.sent_end > first_end)
                rx.send_frame(a, 14);
            return true;
        };
        rx.on_tick = [&](int64_t) {
            if (rx.seconds() > 60)
                ch->lost = 1;
        };
        send();
        EXPECT_LE(rx.sent_end, static_cast<uint64_t>(fast_window_default));
    }
}

}  // namespace

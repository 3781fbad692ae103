// What the screen shows while a file moves, on the fake clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <string>
#include <vector>

#include "base/console.h"
#include "base/options.h"
#include "base/services.h"
#include "support/mem_channel.h"
#include "transfer/progress.h"
#include "transfer/session.h"
#include "transfer/state.h"

namespace {

const std::string erase = "\x1b[K";

struct Progress : ::testing::Test {
    MemChannel* ch = nullptr;
    void SetUp() override { ch = &mem_channel_reset(); }
    void TearDown() override { mem_channel_release(); }
};

TEST_F(Progress, FileLineAndBlockLine)
{
    Session& s = test_session();
    Options& opt = s.base.opt;
    show_file_line(test_session().base, "NOTE.TXT", 'b', 150);
    show_file_line(test_session().base, "dir/a.txt", 't', 0);
    show_file_line(test_session().base, "x", 'q', -1);
    show_block_line(s, 7);
    opt.graph_progress = 1;
    show_block_line(s, 8);
    EXPECT_EQ(console_text(), "\r\"NOTE.TXT\" (binary:150bytes)" + erase + "\r\n" + "\r\"dir/a.txt\" (text:0bytes)" +
                                  erase + "\r\n" + "\r\"x\" (binary:-1bytes)" + erase + "\r\n" + "\r..Block #7");
}

TEST_F(Progress, BarMarksForEverySize)
{
    Session& s = test_session();
    Options& opt = s.base.opt;
    opt.graph_progress = 1;
    const struct {
        int32_t size;
        int32_t sent;  // bytes counted, in blocks of 106 and a rest
        int marks;
    } table[] = {
        {1, 1, 0},       {77, 77, 0},     {78, 78, 77},   {156, 156, 77}, {78 * 106, 78 * 106, 77},
        {79, 79, 78},    {781, 781, 78},  {150, 150, 78}, {781, 391, 39}, {10000, 0, 0},
        {0, 5000, 0},    {-50, 5000, 0},  {INT32_MAX, INT32_MAX, 78},
    };
    for (const auto& row : table) {
        ch = &mem_channel_reset();
        opt.graph_progress = 1;
        FileProgress fp;
        progress_begin(s, fp, row.size);
        ASSERT_EQ(console_take(), std::string(78, '-') + "\r") << row.size;
        for (int32_t left = row.sent; left > 0;) {
            int32_t n = std::min<int32_t>(left, row.size == INT32_MAX ? INT32_MAX / 3 : 106);
            progress_block(s, fp, n);
            left -= n;
        }
        EXPECT_EQ(console_take(), std::string(static_cast<size_t>(row.marks), '#')) << row.size << "/" << row.sent;
        EXPECT_EQ(ch->now, 1000);  // the bar reads no clock
    }
}

TEST_F(Progress, TextFormEstimatesOncePerSecond)
{
    Session& s = test_session();
    FileProgress fp;
    progress_begin(s, fp, 10000);
    EXPECT_EQ(console_take(), "");
    ch->now += 4;
    progress_block(s, fp, 2000);
    EXPECT_EQ(console_take(), "..8000bytes/17sec. remains" + erase);
    // Same second: the new byte count with the old estimate.
    progress_block(s, fp, 3000);
    EXPECT_EQ(console_take(), "..5000bytes/17sec. remains" + erase);
    ch->now += 1;
    progress_block(s, fp, 1000);  // 4000 to go * 5 s / 6000 + 1
    EXPECT_EQ(console_take(), "..4000bytes/4sec. remains" + erase);
}

// What reaches the screen, one string for each write the console makes.
std::vector<std::string>* screen_writes = nullptr;

void note_write(void*, const char* text, size_t n) { screen_writes->emplace_back(text, n); }

// The status line reaches the screen at most every 100 ms, but whole and in
// order: what the redraws between wrote goes with the next one shown, or
// ahead of anything else on the screen.
TEST_F(Progress, RedrawsReachTheScreenAtMostEvery100ms)
{
    Session& s = test_session();
    std::vector<std::string> writes;
    screen_writes = &writes;
    const ConsoleService* const kept = test_session().base.services.console;
    const ConsoleService screen = {nullptr, note_write, kept->write_error, kept->read_answer};
    test_session().base.services.console = &screen;
    ch->now += 1;  // well past any redraw of an earlier test
    FileProgress fp;
    progress_begin(s, fp, 1000);
    show_block_line(s, 1);
    EXPECT_EQ(writes, std::vector<std::string>{"\r..Block #1"});
    progress_block(s, fp, 100);
    show_block_line(s, 2);
    ch->now_sub_ms += 99;
    progress_block(s, fp, 100);
    EXPECT_EQ(writes.size(), 1u);
    ch->now_sub_ms += 1;
    show_block_line(s, 3);
    EXPECT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes.back(), "..900bytes/10sec. remains" + erase + "\r..Block #2..800bytes/10sec. remains" + erase +
                                 "\r..Block #3");
    progress_block(s, fp, 100);
    show_progress(s, "..out of bound(4:9)%s\r\n", erase.c_str());  // a line of its own shows at once
    EXPECT_EQ(writes.size(), 3u);
    EXPECT_EQ(writes.back(), "..700bytes/10sec. remains" + erase + "..out of bound(4:9)" + erase + "\r\n");
    show_block_line(s, 4);
    TransferTotals totals{};
    progress_end_file(s, fp, totals);
    EXPECT_EQ(writes.size(), 4u);
    EXPECT_EQ(writes.back().rfind("\r..Block #4\r..Transfer succeeded", 0), 0u);
    test_session().base.services.console = kept;
    screen_writes = nullptr;
}

TEST_F(Progress, FirstBlockInTheStartSecondCountsOneSecond)
{
    Session& s = test_session();
    FileProgress fp;
    progress_begin(s, fp, 1000);
    progress_block(s, fp, 100);
    EXPECT_EQ(console_take(), "..900bytes/10sec. remains" + erase);
}

// Past 2 GiB and past 32 bits of seconds the figures stay true.
TEST_F(Progress, FiguresPast32BitsAreShownAsTheyAre)
{
    Session& s = test_session();
    FileProgress fp;
    progress_begin(s, fp, INT32_MAX);
    ch->now += 100000;
    progress_block(s, fp, 1);
    EXPECT_EQ(console_take(), "..2147483646bytes/214748364600001sec. remains" + erase);

    const int64_t five_gib = INT64_C(5) << 30;
    progress_begin(s, fp, five_gib);
    for (int i = 0; i < 5 * 1024; ++i)
        progress_block(s, fp, 1 << 20);
    console_take();
    ch->now += 10;
    TransferTotals totals = {0, 0};
    progress_end_file(s, fp, totals);
    EXPECT_EQ(console_take(), "\r..Transfer succeeded (10sec.- 536870912bytes/sec.)" + erase + "\r\n");
    progress_end_file(s, fp, totals);
    console_take();
    progress_end_transfer(test_session().base, totals);
    EXPECT_EQ(console_take(), "\rEnd of Transfer (Total 20sec.- 536870912bytes/sec.)" + erase + "\r\n\a\a");
}

TEST_F(Progress, TextModeFileCanEndWithBytesToGo)
{
    Session& s = test_session();
    FileProgress fp;
    TransferTotals totals = {0, 0};
    progress_begin(s, fp, 120);
    progress_block(s, fp, 100);
    progress_end_file(s, fp, totals);
    EXPECT_EQ(console_take(), "..20bytes/1sec. remains" + erase + "\r..Transfer succeeded (1sec.- 100bytes/sec.)" +
                                  erase + "\r\n");
    EXPECT_EQ(totals.total_bytes, 100);
}

TEST_F(Progress, ResultLinesAndTotals)
{
    Session& s = test_session();
    TransferTotals totals = {0, 0};
    // A file within one second counts one second, at its byte count per second.
    FileProgress a;
    progress_begin(s, a, 500);
    progress_block(s, a, 500);
    progress_end_file(s, a, totals);
    // An empty file: no blocks, still a second, 0 bytes per second.
    FileProgress b;
    progress_begin(s, b, 0);
    progress_end_file(s, b, totals);
    // Seven seconds for 7001 bytes.
    FileProgress c;
    progress_begin(s, c, 7001);
    ch->now += 7;
    progress_block(s, c, 7001);
    progress_end_file(s, c, totals);
    console_take();
    EXPECT_EQ(totals.total_seconds, 9);
    EXPECT_EQ(totals.total_bytes, 7501);
    progress_end_transfer(test_session().base, totals);
    EXPECT_EQ(console_take(), "\rEnd of Transfer (Total 9sec.- 833bytes/sec.)" + erase + "\r\n\a\a");

    ch = &mem_channel_reset();
    b = FileProgress{};
    progress_begin(s, b, 0);
    TransferTotals one = {0, 0};
    progress_end_file(s, b, one);
    EXPECT_EQ(console_take(), "\r..Transfer succeeded (1sec.- 0bytes/sec.)" + erase + "\r\n");

    TransferTotals none = {0, 0};
    progress_end_transfer(test_session().base, none);
    EXPECT_EQ(console_take(), "\rEnd of Transfer (Total 0sec.- 0bytes/sec.)" + erase + "\r\n\a\a");
}

TEST_F(Progress, GraphFormResultOverwritesTheBar)
{
    Session& s = test_session();
    Options& opt = s.base.opt;
    opt.graph_progress = 1;
    FileProgress fp;
    TransferTotals totals = {0, 0};
    progress_begin(s, fp, 780);
    progress_block(s, fp, 106);
    ch->now += 2;
    progress_end_file(s, fp, totals);
    EXPECT_EQ(console_text(), std::string(78, '-') + "\r" + std::string(10, '#') +
                                  "\r..Transfer succeeded (2sec.- 53bytes/sec.)" + erase + "\r\n");
}

// The fast mode's result line says what compression gave: the file's bytes
// over their records' bytes, rounded to tenths; nothing when no record of
// the file went compressed, and each file counts its own records only.
TEST_F(Progress, ResultLineSaysWhatCompressionGave)
{
    Session& s = test_session();
    const struct {
        const char* what;
        int records;     // records of the file, each of the sizes below
        int file_bytes;  // file bytes in each
        int on_line;     // its bytes on the line
        int compressed;  // whether each went compressed
        const char* note;
    } table[] = {
        {"none compressed", 3, 4091, 4096, 0, ""},
        {"a quarter", 2, 4000, 1000, 1, "..compressed 4.0:1"},
        {"rounded up", 4, 2750, 1000, 1, "..compressed 2.8:1"},
        {"rounded down", 1, 1049, 1000, 1, "..compressed 1.0:1"},
        {"large ratio", 1, 4096, 40, 1, "..compressed 102.4:1"},
    };
    for (const auto& row : table) {
        ch = &mem_channel_reset();
        TransferTotals totals = {0, 0};
        FileProgress fp;
        // What the file before it sent must not count.
        progress_record(s, 4096, 10, 1);
        progress_begin(s, fp, int64_t(row.records) * row.file_bytes);
        for (int i = 0; i < row.records; ++i) {
            progress_record(s, row.file_bytes, row.on_line, row.compressed);
            progress_block(s, fp, row.file_bytes);
        }
        console_take();
        progress_end_file(s, fp, totals);
        EXPECT_EQ(console_take(), std::string("\r..Transfer succeeded (1sec.- ") +
                                      std::to_string(row.records * row.file_bytes) + "bytes/sec.)" + row.note + erase +
                                      "\r\n")
            << row.what;
    }
}

// A text line that is the whole status line (the fast mode's receiver has
// no block line for it to follow) begins with CR; one after a block line
// does not, so the block line stays before it.
TEST_F(Progress, TextLineBeginsWithCrWhenItIsTheWholeLine)
{
    Session& s = test_session();
    for (int whole : {0, 1}) {
        ch = &mem_channel_reset();
        FileProgress fp;
        progress_begin(s, fp, 300);
        fp.starts_line = static_cast<int16_t>(whole);
        progress_block(s, fp, 100);
        progress_block(s, fp, 100);
        const std::string start = whole ? "\r" : "";
        EXPECT_EQ(console_take(), start + "..200bytes/3sec. remains" + erase + start + "..100bytes/3sec. remains" + erase)
            << whole;
    }
}

// Past the product's 64 bits the estimate is worked in integers the way
// double arithmetic rounded it, so a machine without an FPU shows what the
// others always have. The figures are what the double code printed; at
// these edges the exact quotient differs from it.
TEST_F(Progress, EstimatePastSixtyFourBitsRoundsAsDoublesDid)
{
    const struct {
        int64_t to_go, elapsed, done, shown;
    } table[] = {
        // Exact quotients (N - 1 + 1 = N) the double fell just below.
        {222863799698877929, 2027377, 3042578158153506613, 148502},
        {23415610010655010, 243107964, 2163199142212895160, 2631529},
        {3483368360116362, 876497719, 839675781616507986, 3636123},
        // 2^53 + 1 rounds to the even 2^53; 2^53 + 3 up to 2^53 + 4.
        {(INT64_C(1) << 53) + 1, INT64_C(1) << 22, INT64_C(1) << 22, INT64_C(1) << 53},
        {(INT64_C(1) << 53) + 3, INT64_C(1) << 22, INT64_C(1) << 22, (INT64_C(1) << 53) + 4},
        // Results the exact sum would carry past 2^53, and a quotient below 1.
        {252002957944998019, 4566602, 18947020, 60737636407073192},
        {15490507922, 480133142, 25, 297500249590630016},
        {INT64_C(1) << 40, INT64_C(1) << 22, INT64_C(1) << 62, 2},
        // Overshoot (done past the size): 1 less a small part, toward zero.
        {-(INT64_C(1) << 41), 10, INT64_C(1) << 60, 0},
        {-121, 704196237, 3037309208424052, 0},
        {-4697784132367475630, 50, 1899, -123690998745852432},
        // Held at +-9e18, as the cast was.
        {INT64_C(1) << 62, INT32_MAX, 1, INT64_MAX},
        {-(INT64_C(1) << 62), INT32_MAX, 1, INT64_MIN},
        {INT64_MAX, INT32_MAX, INT64_MAX, 2147483648},
        // A zero to go, and no byte done yet (taken as one).
        {0, INT64_C(1) << 30, 77, 1},
        {INT64_C(1) << 41, 3, 0, (INT64_C(3) << 41) + 1},
    };
    for (const auto& row : table)
        EXPECT_EQ(progress_estimate(row.to_go, row.elapsed, row.done), row.shown)
            << row.to_go << " x " << row.elapsed << " / " << row.done;
}

// The same against the host's doubles, over operands of every width.
TEST_F(Progress, EstimateAgreesWithDoublesOverManySizes)
{
    uint64_t seed = 0x9e3779b97f4a7c15u;
    auto next = [&seed] {
        seed ^= seed << 13;
        seed ^= seed >> 7;
        seed ^= seed << 17;
        return seed;
    };
    for (int i = 0; i < 20000; ++i) {
        const uint64_t widths = next();
        int64_t to_go = static_cast<int64_t>(next() >> (1 + widths % 63));
        if (widths & 0x100)
            to_go = -to_go;
        const int64_t elapsed = static_cast<int64_t>(next() >> (33 + (widths >> 12) % 31));
        const int64_t done = static_cast<int64_t>(next() >> (1 + (widths >> 20) % 63));
        const double e = static_cast<double>(to_go) * static_cast<double>(elapsed) / static_cast<double>(done ? done : 1) + 1;
        const int64_t before = to_go > -(INT64_C(1) << 40) && to_go < (INT64_C(1) << 40) && elapsed < (INT64_C(1) << 22)
                                   ? to_go * elapsed / (done ? done : 1) + 1
                                   : e > 9e18 ? INT64_MAX : e < -9e18 ? INT64_MIN : static_cast<int64_t>(e);
        ASSERT_EQ(progress_estimate(to_go, elapsed, done), before) << to_go << " x " << elapsed << " / " << done;
    }
}

}  // namespace

// The sender's file loop against a receiver that keeps the receiving side's
// rules, over the in-memory channel with the fake clock.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/mends.h"
#include "base/options.h"
#include "base/abort.h"
#include "support/mem_channel.h"
#include "support/scripted_receiver.h"
#include "transfer/files.h"
#include "transfer/sender.h"
#include "transfer/session.h"
#include "transfer/state.h"
#include "tests/support/abort_point.h"

namespace {

const std::string erase = "\x1b[K";

std::string bytes_of(const char* hex)
{
    std::string out;
    for (const char* p = hex; *p;) {
        out.push_back(static_cast<char>(std::strtol(p, const_cast<char**>(&p), 16)));
        while (*p == ' ')
            ++p;
    }
    return out;
}

std::string pattern(size_t n, unsigned seed = 1)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>((i * 131 + seed * 7 + (i >> 8)) & 0xff);
    return s;
}

struct Files : ::testing::Test {
    MemChannel* ch = nullptr;
    ScriptedReceiver rx;
    std::filesystem::path dir, old_cwd;
    int max_fresh_in_flight = 0;  // blocks in flight once a new block is out

    void SetUp() override
    {
        ch = &mem_channel_reset();
        unsetenv("UPDIR");
        old_cwd = std::filesystem::current_path();
        char tmpl[] = "/tmp/ferry-send-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        std::filesystem::current_path(dir);
    }
    void TearDown() override
    {
        std::filesystem::current_path(old_cwd);
        std::filesystem::remove_all(dir);
        unsetenv("UPDIR");
        mem_channel_release();
    }

    static void put(const std::string& name, const std::string& data)
    {
        std::ofstream(name, std::ios::binary) << data;
    }

    void start()
    {
        rx.attach(*ch);
        ch->on_line = [this](const std::string& line) {
            // send_block writes the slot it has just filled; a resend writes an older one.
            const TransferState& xfer = test_session().xfer;
            if (line == xfer.slot_table[xfer.window_slot] && xfer.outstanding + 1 > max_fresh_in_flight)
                max_fresh_in_flight = xfer.outstanding + 1;
            rx.on_line(line);
        };
    }

    int16_t send(std::vector<std::string> names)
    {
        std::vector<char*> argv;
        for (auto& n : names)
            argv.push_back(&n[0]);
        return static_cast<int16_t>(
            run_until_abort(test_session(), [&] { send_files(test_session(), static_cast<int>(argv.size()), argv.data()); }));
    }

    // Each line the sender wrote, as "block:length" (decoded in either coding).
    std::vector<std::string> blocks() const
    {
        std::vector<std::string> out;
        for (const auto& line : ch->lines) {
            Packet p;
            int r = rx_decode(line, 1, p);
            if (r < 0)
                r = rx_decode(line, 0, p);
            out.push_back(r < 0 ? "?" : std::to_string(p.block_byte()) + ":" + std::to_string(r));
        }
        return out;
    }
};

// The text-form screen of one small file sent without trouble.
std::string text_screen(const std::string& name, const char* mode, long size, const std::vector<long>& chunks)
{
    std::string s = "..Hand shaking\r\"" + name + "\" (" + mode + ":" + std::to_string(size) + "bytes)" + erase + "\r\n";
    long left = size;
    int block = 1;
    for (long n : chunks) {
        left -= n;
        s += "\r..Block #" + std::to_string(block++) + ".." + std::to_string(left) + "bytes/1sec. remains" + erase;
    }
    s += "\r..Block #" + std::to_string(block) + "\r..Transfer succeeded (1sec.- " + std::to_string(size) +
         "bytes/sec.)" + erase + "\r\n";
    return s;
}

TEST_F(Files, NoteTxtDialogueLineByLine)
{
    Session& s = test_session();
    int& current_file = s.current_file;
    const std::string data = pattern(150);
    put("NOTE.TXT", data);
    start();
    ASSERT_EQ(send({"NOTE.TXT"}), 0);

    const std::string header = bytes_of("4E 4F 54 45 2E 54 58 54 00 31 35 30 00 62 47");
    const std::vector<std::string> sender_lines = {
        rx_line(Numbered, 0, header, 0),  // the first header in the six-bit coding
        rx_line(Numbered, 1, data.substr(0, 106), 1),
        rx_line(Numbered, 2, data.substr(106), 1),
        rx_line(Numbered, 3, "", 1),
        bytes_of("30 30 50 33 49 A4"),  // the empty header, seven-bit
    };
    EXPECT_EQ(ch->lines, sender_lines);
    EXPECT_EQ(ch->partial, "");
    EXPECT_EQ(ch->lines[1].size(), 127u);
    const std::vector<std::string> receiver_lines = {
        bytes_of("31 30 30 30 45 60 41 37 30 4A 4C"),
        bytes_of("30 A0 50 34 38 C5 A2"),
        rx_ack(1, 1),
        rx_ack(2, 1),
        rx_ack(3, 1),
        bytes_of("32 30 30 35 68 41 3E 31 BE BA A0"),
        bytes_of("30 A0 50 34 38 C5 A2"),
    };
    EXPECT_EQ(rx.sent, receiver_lines);
    EXPECT_EQ(rx.end, rx_finished);
    ASSERT_EQ(rx.files.size(), 1u);
    EXPECT_EQ(rx.files[0].data, data);
    EXPECT_EQ(max_fresh_in_flight, 4);

    EXPECT_EQ(console_text(), text_screen("NOTE.TXT", "binary", 150, {106, 44}) + "..Hand shaking" +
                                  "\rEnd of Transfer (Total 1sec.- 150bytes/sec.)" + erase + "\r\n\a\a");
    EXPECT_EQ(current_file, -1);
}

TEST_F(Files, NoteTxtInGraphForm)
{
    Session& s = test_session();
    Options& opt = s.base.opt;
    opt.graph_progress = 1;
    put("NOTE.TXT", pattern(150));
    start();
    ASSERT_EQ(send({"NOTE.TXT"}), 0);
    // A step of 150 / 78 = 1 byte: the first block already passes all 78 marks.
    EXPECT_EQ(console_text(), "..Hand shaking\r\"NOTE.TXT\" (binary:150bytes)" + erase + "\r\n" +
                                  std::string(78, '-') + "\r" + std::string(78, '#') +
                                  "\r..Transfer succeeded (1sec.- 150bytes/sec.)" + erase + "\r\n" +
                                  "..Hand shaking\rEnd of Transfer (Total 1sec.- 150bytes/sec.)" + erase +
                                  "\r\n\a\a");
}

TEST_F(Files, SizesAtTheChunkBoundaries)
{
    const struct {
        size_t size;
        std::vector<std::string> blocks;
    } table[] = {
        {0, {"0:6", "1:0", "0:0"}},
        {106, {"0:8", "1:106", "2:0", "0:0"}},
        {107, {"0:8", "1:106", "2:1", "3:0", "0:0"}},
        {212, {"0:8", "1:106", "2:106", "3:0", "0:0"}},
    };
    for (const auto& row : table) {
        ch = &mem_channel_reset();
        rx = ScriptedReceiver();
        put("F", pattern(row.size));
        start();
        ASSERT_EQ(send({"F"}), 0) << row.size;
        EXPECT_EQ(blocks(), row.blocks) << row.size;
        ASSERT_EQ(rx.files.size(), 1u);
        EXPECT_EQ(rx.files[0].data, pattern(row.size));
        EXPECT_EQ(rx.files[0].size, static_cast<long>(row.size));
        EXPECT_TRUE(rx.files[0].complete);
    }
    // An empty file's screen: the block line of its empty block, at least a second, 0 bytes/s.
    EXPECT_NE(text_screen("F", "binary", 0, {}).find("\r..Block #1\r..Transfer succeeded (1sec.- 0bytes/sec.)"),
              std::string::npos);
}

TEST_F(Files, LaterHeadersAndTheEndGoInTheSevenBitCoding)
{
    put("A", pattern(10, 1));
    put("B", pattern(20, 2));
    start();
    ASSERT_EQ(send({"A", "B"}), 0);
    ASSERT_EQ(ch->lines.size(), 7u);
    Packet p;
    EXPECT_EQ(rx_decode(ch->lines[0], 0, p), 7);  // A's header
    EXPECT_EQ(rx_decode(ch->lines[3], 1, p), 7);  // B's header
    EXPECT_EQ(rx_decode(ch->lines[6], 1, p), 0);  // the empty header
    ASSERT_EQ(rx.files.size(), 2u);
    EXPECT_EQ(rx.files[1].data, pattern(20, 2));
    EXPECT_EQ(rx.end, rx_finished);
}

TEST_F(Files, NoNamesGoesStraightToTheEndInTheSixBitCoding)
{
    start();
    ASSERT_EQ(send({}), 0);
    EXPECT_EQ(ch->lines, std::vector<std::string>{bytes_of("30 30 34 30 30 40")});
    EXPECT_EQ(rx.sent.back(), bytes_of("30 40 34 30 40 44 3C"));
    EXPECT_EQ(rx.end, rx_finished);
    EXPECT_EQ(console_text(), "..Hand shaking\rEnd of Transfer (Total 0sec.- 0bytes/sec.)" + erase + "\r\n\a\a");
}

// Against a receiver of the original rules, which asks only after its line
// wait: the sender sends the oldest block again once the line has gone quiet;
// without that it waits for the NAK.
TEST_F(Files, LostDataBlockIsSentAgainOnTheNakOrOnceTheLineIsQuiet)
{
    Session& s = test_session();
    Mends& mends = s.base.mends;
    const std::string data = pattern(10 * 106);
    for (int early : {1, 0}) {
        SCOPED_TRACE(early ? "sent again early" : "on the NAK");
        ch = &mem_channel_reset();
        rx = ScriptedReceiver();
        mends.early_resend = early;
        put("F", data);
        rx.drop_in = {5};  // block 5's first copy
        start();
        const int32_t began = ch->now;
        ASSERT_EQ(send({"F"}), 0);
        const std::vector<std::string> expected = {"0:9", "1:106", "2:106", "3:106", "4:106", "5:106", "6:106", "7:106",
                                                   "8:106", "5:106", "9:106", "10:106", "11:0", "0:0"};
        EXPECT_EQ(blocks(), expected);
        EXPECT_EQ(rx.files.at(0).data, data);
        EXPECT_EQ(max_fresh_in_flight, 4);
        if (early) {
            EXPECT_EQ(rx.naks, 0);
            EXPECT_EQ(rx.timeouts, 0);
            EXPECT_LT(ch->now - began, 5);
            continue;
        }
        EXPECT_EQ(rx.naks, 1);
        // Both ends wait ten seconds; the sender's wait ends first, then the NAK arrives.
        EXPECT_NE(console_text().find("\r..Block #9..time out" + erase + "\r\n..Block #9..NAKed" + erase +
                                      "\r\n..Block #9"),
                  std::string::npos);
    }
}

TEST_F(Files, LostAckIsCoveredByTheNextOne)
{
    const std::string data = pattern(6 * 106);
    put("F", data);
    rx.drop_out = {2, 3};  // ACK 1 and ACK 2
    start();
    ASSERT_EQ(send({"F"}), 0);
    EXPECT_EQ(blocks(), (std::vector<std::string>{"0:8", "1:106", "2:106", "3:106", "4:106", "5:106", "6:106",
                                                  "7:0", "0:0"}));
    EXPECT_EQ(rx.files.at(0).data, data);
}

TEST_F(Files, RepeatedOfferWhileWaitingResendsTheHeader)
{
    // The second file's header is lost; the receiver holds blocks 1 to 3,
    // repeats its offer after its wait in the coding both ends now share, and
    // the header goes again; the held blocks then need no resend.
    put("A", pattern(10));
    put("B", pattern(300, 3));
    rx.drop_in = {3};
    start();
    ASSERT_EQ(send({"A", "B"}), 0);
    const std::vector<std::string> b = blocks();
    EXPECT_EQ(std::vector<std::string>(b.begin() + 3, b.end()),
              (std::vector<std::string>{"0:8", "1:106", "2:106", "3:88", "0:8", "4:0", "0:0"}));
    ASSERT_EQ(rx.files.size(), 2u);
    EXPECT_EQ(rx.files[1].data, pattern(300, 3));
    EXPECT_EQ(rx.end, rx_finished);
}

TEST_F(Files, BlockNumbersWrapPast256)
{
    const std::string data = pattern(300 * 106 + 5);
    put("BIG", data);
    start();
    ASSERT_EQ(send({"BIG"}), 0);
    const std::vector<std::string> b = blocks();
    EXPECT_EQ(b[255], "255:106");
    EXPECT_EQ(b[256], "0:106");
    EXPECT_EQ(b[301], "45:5");
    EXPECT_EQ(b[302], "46:0");
    EXPECT_EQ(rx.files.at(0).data, data);
    EXPECT_EQ(rx.end, rx_finished);
}

TEST_F(Files, SmallerOfferedWindowHoldsFewerBlocksInFlight)
{
    const struct {
        int offered;
        int in_flight;
    } table[] = {{2, 2}, {1, 1}, {0, 1}};
    for (const auto& row : table) {
        ch = &mem_channel_reset();
        rx = ScriptedReceiver();
        max_fresh_in_flight = 0;
        rx.window_size = row.offered;
        put("F", pattern(800));
        put("G", pattern(200, 2));
        start();
        ASSERT_EQ(send({"F", "G"}), 0) << row.offered;
        EXPECT_EQ(max_fresh_in_flight, row.in_flight) << row.offered;
        EXPECT_EQ(rx.files.at(1).data, pattern(200, 2)) << row.offered;
        EXPECT_EQ(rx.naks + rx.timeouts, 0) << row.offered;
    }
}

TEST_F(Files, OfferWithoutTheSevenBitCodingKeepsTheSixBitCoding)
{
    rx.offer_flag = 0;
    put("A", pattern(200));
    put("B", pattern(91, 2));
    start();
    ASSERT_EQ(send({"A", "B"}), 0);
    for (const auto& line : ch->lines) {
        Packet p;
        EXPECT_GE(rx_decode(line, 0, p), 0) << line;
        EXPECT_LE(line.size(), 127u);
    }
    EXPECT_EQ(blocks(), (std::vector<std::string>{"0:7", "1:91", "2:91", "3:18", "4:0", "0:6", "1:91", "2:0",
                                                  "0:0"}));
    ASSERT_EQ(rx.files.size(), 2u);
    EXPECT_EQ(rx.files[0].seven, 0);
    EXPECT_EQ(rx.files[0].data, pattern(200));
    EXPECT_EQ(rx.files[1].data, pattern(91, 2));
}

TEST_F(Files, NameIsSentUnderItsBaseName)
{
    std::filesystem::create_directories("docs/sub");
    put("docs/sub/NOTE.TXT", "hello");
    start();
    ASSERT_EQ(send({"docs/sub/NOTE.TXT"}), 0);
    EXPECT_EQ(rx.files.at(0).name, "NOTE.TXT");
    EXPECT_NE(console_text().find("\"NOTE.TXT\" (binary:5bytes)"), std::string::npos);
}

TEST_F(Files, UpdirIsTriedForPlainNames)
{
    // The joining character is always "/"; a directory that ends in a
    // separator is joined as it stands.
    const struct {
        const char* updir;
        const char* path;  // where the file lies
    } table[] = {
        {"B:\\UP", "B:\\UP/NOTE.TXT"},
        {"B:\\UP\\", "B:\\UP\\NOTE.TXT"},  // one file name on this system
        {"up/", "up/NOTE.TXT"},
    };
    for (const auto& row : table) {
        ch = &mem_channel_reset();
        rx = ScriptedReceiver();
        std::filesystem::remove_all(dir / "B:\\UP");
        std::filesystem::remove_all(dir / "up");
        std::filesystem::remove(dir / "B:\\UP\\NOTE.TXT");
        std::filesystem::path file(row.path);
        if (file.has_parent_path())
            std::filesystem::create_directories(file.parent_path());
        put(row.path, "up there");
        setenv("UPDIR", row.updir, 1);
        start();
        ASSERT_EQ(send({"NOTE.TXT"}), 0) << row.updir;
        ASSERT_EQ(rx.files.size(), 1u) << row.updir;
        // The name as the file has it here, with what a DOS receiver cannot
        // keep replaced.
        const std::string base = std::filesystem::path(row.path).filename().string();
        EXPECT_EQ(rx.files[0].name, base == "B:\\UP\\NOTE.TXT" ? "B__UP_NOTE.TXT" : "NOTE.TXT");
        EXPECT_EQ(rx.files[0].data, "up there");
        EXPECT_EQ(console_text().find("Cannot open"), std::string::npos);
    }
}

TEST_F(Files, UpdirIsNotTriedForNamesWithADirectoryOrWhenEmpty)
{
    std::filesystem::create_directories("up/sub");
    put("up/sub/NOTE.TXT", "x");
    put("up/NOTE.TXT", "x");
    for (const char* updir : {"up", ""}) {
        ch = &mem_channel_reset();
        rx = ScriptedReceiver();
        setenv("UPDIR", updir, 1);
        queue_answers({"y"});
        start();
        ASSERT_EQ(send({updir[0] ? "sub/NOTE.TXT" : "NOTE.TXT"}), 0);
        EXPECT_TRUE(rx.files.empty());
    }
}

TEST_F(Files, PromptsWhenAFileCannotBeOpened)
{
    put("two.txt", "second");
    setenv("UPDIR", "nowhere", 1);
    // "Y" is not "y"; empty names are asked again; the typed name is opened.
    queue_answers({"Y", "", "", "two.txt", "y"});
    start();
    ASSERT_EQ(send({"missing.txt", "gone.txt", "two.txt"}), 0);
    ASSERT_EQ(rx.files.size(), 2u);
    EXPECT_EQ(rx.files[0].name, "two.txt");
    EXPECT_EQ(rx.files[1].name, "two.txt");
    const std::string screen = console_text();
    const std::string asked =
        "Cannot open \"missing.txt\"..Skip this file ? (y/n*) Enter file name ? Enter file name ? Enter file name ? "
        "..Hand shaking\r\"two.txt\"";
    EXPECT_EQ(screen.substr(0, asked.size()), asked);
    EXPECT_NE(screen.find("\r\nCannot open \"gone.txt\"..Skip this file ? (y/n*) ..Hand shaking"), std::string::npos);
    EXPECT_EQ(answers_left(), 0);
}

TEST_F(Files, TypedNameThatCannotBeOpenedIsShownAsTyped)
{
    setenv("UPDIR", "up", 1);
    std::filesystem::create_directories("up");
    put("up/found", "via updir");
    queue_answers({"n", "typo", "n", "dir/found", "n", "found"});
    start();
    ASSERT_EQ(send({"first"}), 0);
    EXPECT_EQ(rx.files.at(0).name, "found");
    EXPECT_EQ(rx.files.at(0).data, "via updir");
    const std::string screen = console_text();
    EXPECT_NE(screen.find("Cannot open \"typo\"..Skip"), std::string::npos);
    EXPECT_NE(screen.find("Cannot open \"dir/found\"..Skip"), std::string::npos);
    EXPECT_EQ(screen.find("up/"), std::string::npos);
}

TEST_F(Files, EndOfInputAtEitherPromptSkipsTheName)
{
    put("b", "bee");
    for (int answered = 0; answered <= 1; ++answered) {
        ch = &mem_channel_reset();
        rx = ScriptedReceiver();
        queue_answers(answered ? std::vector<std::string>{"n"} : std::vector<std::string>{});
        start();
        ASSERT_EQ(send({"a", "b"}), 0);
        ASSERT_EQ(rx.files.size(), 1u);
        EXPECT_EQ(rx.files[0].name, "b");
        std::string prompt = answered ? "Cannot open \"a\"..Skip this file ? (y/n*) Enter file name ? \r\n"
                                      : "Cannot open \"a\"..Skip this file ? (y/n*) \r\n";
        EXPECT_EQ(console_text().substr(0, prompt.size() + 14), prompt + "..Hand shaking");
    }
}

TEST_F(Files, NamesThatCannotBeSentAreRefused)
{
    std::filesystem::create_directories("adir");
    put(std::string(182, 'n'), "z");  // 182 + "1" + 4 = 187 bytes: the six-bit limit
    put(std::string(183, 'm'), "z");
    put(std::string(210, 'k'), "later");  // fits the seven-bit limit of 218
    put("colon:", "a colon is part of a name here");
    queue_answers({"y", "y"});
    start();
    ASSERT_EQ(send({"adir", std::string(183, 'm'), "colon:", std::string(182, 'n'), std::string(210, 'k'),
                    std::string(300, 'x')}),
              0);
    ASSERT_EQ(rx.files.size(), 3u);
    EXPECT_EQ(rx.files[0].name, "colon_");
    EXPECT_EQ(rx.files[1].name, std::string(182, 'n'));
    EXPECT_EQ(rx.files[2].name, std::string(210, 'k'));
    for (const auto& line : ch->lines)
        EXPECT_LE(line.size(), 255u);
    const std::string screen = console_text();
    EXPECT_NE(screen.find("\r\"adir\" is a directory" + erase + "\r\nCannot open \"adir\"..Skip this file ? (y/n*) "),
              std::string::npos);
    EXPECT_NE(screen.find("\r\"" + std::string(183, 'm') + "\": name too long to send" + erase + "\r\nCannot open"),
              std::string::npos);
    EXPECT_NE(screen.find("\r\"colon_\" (binary:30bytes)" + erase + "\r\n..\"colon:\" goes as \"colon_\"" + erase + "\r\n"),
              std::string::npos);
    // A name longer than any path: refused, and at the end of input skipped.
    EXPECT_NE(screen.find("\r..name too long" + erase + "\r\nCannot open \"" + std::string(300, 'x') +
                          "\"..Skip this file ? (y/n*) \r\n"),
              std::string::npos);
}

TEST_F(Files, OverlongAnswersAndJoinedPathsAreRefusedWithoutOverrun)
{
    put("NOTE.TXT", "found");
    // UPDIR joined with the name would pass 255 characters: that path cannot be opened.
    setenv("UPDIR", std::string(250, 'd').c_str(), 1);
    queue_answers({"n", std::string(300, 'x'), "", "NOTE.TXT"});
    start();
    ASSERT_EQ(send({"LOST.TXT"}), 0);
    EXPECT_EQ(rx.files.at(0).name, "NOTE.TXT");
    EXPECT_NE(console_text().find("Enter file name ? \r..name too long" + erase + "\r\nEnter file name ? Enter file name ? "),
              std::string::npos);
}

// A receiver of the original protocol takes sizes up to 2 GiB only: a larger
// file is refused after the handshake, and the offer opens the next file.
TEST_F(Files, FileLargerThanA32BitSizeIsRefusedByTheOriginalProtocol)
{
    Session& s = test_session();
    {
        std::ofstream("HUGE");
    }
    std::error_code error;
    std::filesystem::resize_file("HUGE", 0x80000000ull, error);  // sparse: no disk space used
    if (error)
        GTEST_SKIP() << "no sparse file here: " << error.message();
    put("small", "after it");
    start();
    char huge[] = "HUGE", small[] = "small";
    char* names[] = {huge, small};
    EXPECT_EQ(send_files(s, 2, names), 1);  // one of the named files did not go
    ASSERT_EQ(rx.files.size(), 1u);
    EXPECT_EQ(rx.files[0].name, "small");
    EXPECT_EQ(rx.files[0].data, "after it");
    EXPECT_EQ(rx.offers, 2);  // the first one served the second file
    EXPECT_NE(console_text().find("\r\"HUGE\" is too large to send (over 2147483647 bytes)" + erase + "\r\n"),
              std::string::npos);
    std::filesystem::resize_file("HUGE", 0x7fffffffull);
    EXPECT_EQ(open_for_send(s, "HUGE"), 0x7fffffff);
    close_current(s);
}

TEST_F(Files, TextModeSendsLfLineEndsAndStopsAtCtrlZ)
{
    Session& s = test_session();
    Options& opt = s.base.opt;
    opt.transfer_mode = 't';
    const std::string file = std::string("one\r\ntwo\rthree\n\r\n") + "\x1a" + "after the end\r\n";
    put("T.TXT", file);
    start();
    ASSERT_EQ(send({"T.TXT"}), 0);
    ASSERT_EQ(rx.files.size(), 1u);
    EXPECT_EQ(rx.files[0].data, "one\ntwo\rthree\n\n");
    EXPECT_EQ(rx.files[0].mode, 't');
    EXPECT_EQ(rx.files[0].size, static_cast<long>(file.size()));
    // The bytes to go count the bytes sent, so they stay above 0.
    const std::string size = std::to_string(file.size());
    EXPECT_NE(console_text().find("\"T.TXT\" (text:" + size + "bytes)"), std::string::npos);
    EXPECT_NE(console_text().find("\r..Block #1..18bytes/2sec. remains" + erase + "\r..Block #2\r..Transfer"),
              std::string::npos);
}

TEST_F(Files, ReadChunkInTextMode)
{
    Session& s = test_session();
    Options& opt = s.base.opt;
    int& current_file = s.current_file;
    opt.transfer_mode = 't';
    put("T", "a\r\nb\r\r\n\r");
    ASSERT_EQ(open_for_send(s, "T"), 8);
    uint8_t buf[8];
    std::string got;
    int n;
    while ((n = read_chunk(s, buf, 1)) > 0)  // a pair split by the chunk size is still one LF
        got.append(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
    EXPECT_EQ(got, "a\nb\r\n\r");
    close_current(s);

    opt.transfer_mode = 'b';
    ASSERT_EQ(open_for_send(s, "T"), 8);
    EXPECT_EQ(read_chunk(s, buf, 5), 5);
    EXPECT_EQ(read_chunk(s, buf, 5), 3);
    EXPECT_EQ(read_chunk(s, buf, 5), 0);
    close_current(s);
    EXPECT_EQ(open_for_send(s, "absent"), -1);
    EXPECT_EQ(current_file, -1);
}

// A file of a tree is opened from its directory's descriptor: a link put in
// its place is not followed, and a FIFO is not waited on.
TEST_F(Files, AFileOfATreeIsOpenedWithNoLinkFollowed)
{
    Session& s = test_session();
    int& current_file = s.current_file;
    SenderState& sender = s.sender;
    put("REAL", "data");
    ASSERT_EQ(symlink("REAL", "LINK"), 0);
    ASSERT_EQ(mkfifo("PIPE", 0600), 0);
    ASSERT_EQ(mkdir("DIR", 0777), 0);
    const int here = open(".", O_RDONLY | O_DIRECTORY);
    ASSERT_GE(here, 0);
    struct Case {
        const char* name;
        int64_t want;
    } cases[] = {{"REAL", 4}, {"LINK", -1}, {"PIPE", -1}, {"DIR", -1}, {"absent", -1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(open_for_send_at(s, here, c.name), c.want);
        EXPECT_EQ(current_file >= 0, c.want >= 0);
        if (c.want >= 0) {
            uint8_t buf[8];
            EXPECT_EQ(read_chunk(s, buf, 8), 4);
        } else {
            EXPECT_NE(sender.open_error, 0);
        }
        close_current(s);
    }
    close(here);
}

// ---- the mends ----

TEST_F(Files, OffersRepeatedDuringASlowPromptDoNotMakeADuplicateFile)
{
    // The second file is found only after the user has typed its name, 25 s per
    // answer; the receiver meanwhile repeats its offer after each time-out.
    put("one.bin", pattern(150, 1));
    put("two.bin", pattern(200, 2));
    put("three.bin", pattern(50, 3));
    slow_answers(&rx, 25, {"n", "two.bin"});
    start();
    ASSERT_EQ(send({"one.bin", "two", "three.bin"}), 0);
    EXPECT_GE(rx.offers, 5 + 3);  // five repeats piled up
    ASSERT_EQ(rx.files.size(), 3u);
    EXPECT_EQ(rx.files[0].data, pattern(150, 1));
    EXPECT_EQ(rx.files[1].name, "two.bin");
    EXPECT_EQ(rx.files[1].data, pattern(200, 2));
    EXPECT_EQ(rx.files[2].name, "three.bin");
    EXPECT_EQ(rx.files[2].data, pattern(50, 3));
    EXPECT_EQ(rx.end, rx_finished);
    // No header went out twice.
    EXPECT_EQ(blocks(), (std::vector<std::string>{"0:14", "1:106", "2:44", "3:0", "0:14", "1:106", "2:94", "3:0",
                                                  "0:15", "1:50", "2:0", "0:0"}));
}

TEST_F(Files, LostFirstHeaderIsSentAgainAndTheTransferCompletes)
{
    const std::string data = pattern(500);
    put("NOTE.TXT", data);
    put("B", pattern(40, 2));
    rx.drop_in = {0};
    start();
    ASSERT_EQ(send({"NOTE.TXT", "B"}), 0);
    ASSERT_EQ(rx.files.size(), 2u);
    EXPECT_EQ(rx.files[0].data, data);
    EXPECT_EQ(rx.files[1].data, pattern(40, 2));
    EXPECT_EQ(rx.end, rx_finished);
    EXPECT_EQ(ch->lines[4], ch->lines[0]);  // the header again, in the six-bit coding
}

TEST_F(Files, LostAckOfTheEmptyBlockDoesNotEndTheTransfer)
{
    // NOTE.TXT: the receiver sends offer, ACK 0..3; ACK 3 (index 4) is lost.
    // A big file ends with the empty block 256, whose block byte is 0.
    const struct {
        size_t size;
        int lost;
    } table[] = {{150, 4}, {255 * 106, 1 + 256}};
    for (const auto& row : table) {
        ch = &mem_channel_reset();
        rx = ScriptedReceiver();
        put("F", pattern(row.size));
        put("G", pattern(30, 2));
        rx.drop_out = {row.lost};
        start();
        ASSERT_EQ(send({"F", "G"}), 0) << row.size;
        ASSERT_EQ(rx.sent.size() > static_cast<size_t>(row.lost), true);
        EXPECT_EQ(rx.sent[static_cast<size_t>(row.lost)], rx_ack(row.size == 150 ? 3 : 256, 1));
        ASSERT_EQ(rx.files.size(), 2u) << row.size;
        EXPECT_EQ(rx.files[0].data, pattern(row.size));
        EXPECT_EQ(rx.files[1].data, pattern(30, 2));
        EXPECT_EQ(rx.end, rx_finished);
        EXPECT_EQ(rx.timeouts, 0);
        // Nothing was sent again.
        std::vector<std::string> b = blocks();
        EXPECT_EQ(b.size(), ((row.size + 105) / 106 + 2) + 3 + 1) << row.size;
    }
}

}  // namespace

// The receiving side as a whole, against a scripted sender over the in-memory
// channel: the dialogue of one small file line by line and byte by byte,
// faults on the line, the overwrite question, DOWNDIR, hostile names, odd
// headers, the exit statuses, and a disk that fills up.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/abort.h"
#include "base/mends.h"
#include "app/run.h"
#include "packet/log.h"
#include "support/mem_channel.h"
#include "support/test_data.h"
#include "support/scripted_sender.h"
#include "transfer/receiver.h"
#include "transfer/state.h"
#include "tests/support/abort_point.h"
#include "transfer/session.h"

namespace fs = std::filesystem;

namespace {

// Runs the whole receiving program in this process against a scripted sender and checks what it
// leaves behind. A test fills in the peer's files and fault hooks, run() attaches the peer to the
// in-memory channel and calls ferry_run, and the checks read the receiver's lines, the console
// text and the files. The fixture works in a temporary directory that is also the current one.
// Tests with several cases call fresh() before each, and must do so before they write files, set
// variables or queue answers. The last test calls write_chunk directly instead.
const std::string terminate_six = bytes({0x30, 0x40, 0x30, 0x30, 0x45, 0x35, 0x44});
const std::string terminate_seven = bytes({0x30, 0xA0, 0x30, 0x35, 0x53, 0x63, 0x3A});
// A header with no payload is the sender's answer to an offer once it has no file left. The
// receiver acknowledges it and ends.
const std::string empty_header_seven = bytes({0x30, 0x30, 0x50, 0x33, 0x49, 0xA4});

// The letter is the whole payload, one byte. Seven-bit is the default because a header with the
// mark G switches the receiver's replies from its ACK 0 onwards.
std::string reply_line(int block, char letter, int seven = 1)
{
    const uint8_t l = static_cast<uint8_t>(letter);
    return SenderPeer::build(1, Numbered, block, seven, &l);
}

// An empty payload gives the block that ends a file, numbered one past the last data block.
std::string block_line(int block, const std::string& payload, int seven = 1)
{
    return SenderPeer::build(static_cast<int>(payload.size()), Numbered, block, seven,
                             reinterpret_cast<const uint8_t*>(payload.data()));
}

// Bytes that are not text, so nothing in the path can change them unseen.
std::string binary_data(size_t n, unsigned seed = 7)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) {
        // Unsigned arithmetic wraps, so the same seed yields the same bytes on each run. Files of
        // one test get different seeds, so a block of one cannot pass for a block of another.
        seed = seed * 1103515245u + 12345u;
        // The low bits of such a generator repeat after short cycles, so bits 16 to 23 are taken.
        s[i] = static_cast<char>(seed >> 16);
    }
    return s;
}

// A file that cannot be opened reads as an empty string, so where absence matters the tests ask
// fs::exists or tree() instead.
std::string read_file(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The stream is a temporary, so the data is flushed and the file closed before the next statement,
// which may already start a run that looks at it.
void write_file(const fs::path& p, const std::string& data) { std::ofstream(p, std::ios::binary) << data; }

// The receiver's lines as "offer", "A3", "N5", "T", in whichever coding they came.
std::vector<std::string> tokens(const std::vector<std::string>& lines)
{
    std::vector<std::string> out;
    for (const std::string& line : lines) {
        Packet p;
        int r = decode_line(line, 1, p);
        // A negative result means the line does not decode in the seven-bit coding. The first
        // offer of a run is in the six-bit one, so that is tried next, and a line neither can read
        // becomes "?".
        if (r < 0)
            r = decode_line(line, 0, p);
        if (r < 0)
            out.push_back("?");
        else if (p.kind() == Control)
            out.push_back(r >= 1 && p.payload()[0] == 'T' ? "T" : "offer");
        else
            out.push_back(std::string(1, static_cast<char>(p.payload()[0])) + std::to_string(p.block_byte()));
    }
    return out;
}

// Each exchange's ACKs run 0, 1, 2, ... with none twice and none left out.
void expect_acks_in_order(const std::vector<std::string>& lines)
{
    // An offer starts a new exchange and sets the count back to 0. NAKs and the terminate packet
    // are passed over, so a repeated or skipped ACK is what breaks the sequence.
    int expected = 0;
    for (const std::string& t : tokens(lines)) {
        if (t == "offer") {
            expected = 0;
        } else if (t[0] == 'A') {
            // The token holds the block byte, so after A255 comes A0, while expected itself counts
            // on.
            EXPECT_EQ(t, "A" + std::to_string(expected & 0xff));
            ++expected;
        }
    }
}

struct Receive : ::testing::Test {
    MemChannel* ch = nullptr;
    SenderPeer peer;
    fs::path root, old_cwd;

    void SetUp() override
    {
        ch = &mem_channel_reset();
        // gtest builds a new fixture per test, but fresh() runs SetUp again on the same object,
        // where the files and hooks of the last case would otherwise still be set.
        peer = SenderPeer{};
        // A DOWNDIR from the environment the tests were started in would send the received files
        // elsewhere.
        unsetenv("DOWNDIR");
        std::string templ = (fs::temp_directory_path() / "ferry_receiver_XXXXXX").string();
        // mkdtemp overwrites the six X in place, so it needs the string's own writable buffer.
        ASSERT_NE(mkdtemp(&templ[0]), nullptr);
        root = templ;
        old_cwd = fs::current_path();
        fs::current_path(root);
    }
    void TearDown() override
    {
        // The working directory goes back first, so that the process does not stand in a directory
        // that is being removed.
        fs::current_path(old_cwd);
        fs::remove_all(root);
        unsetenv("DOWNDIR");
        mem_channel_release();
    }
    // TearDown must come first: SetUp overwrites old_cwd and root, so the other order would save
    // the old temporary directory as the one to return to and never remove it. Anything written
    // below root before this call is gone, and ch points to the channel as reset.
    void fresh()
    {
        TearDown();
        SetUp();
    }

    // The argument is the command letter followed by its options, such as "rg" or "ro". It is
    // taken by value because argv needs a writable string.
    int run(std::string first = "r")
    {
        // Attaching happens here rather than in SetUp, so a test can fill in the peer first.
        attach_peer(peer, *ch);
        static char name[] = "ferry";
        char* argv[] = {name, &first[0], nullptr};
        return ferry_run(test_session(), 2, argv, nullptr);
    }

    // Every file below root, as paths relative to it.
    std::vector<std::string> tree()
    {
        std::vector<std::string> out;
        for (auto& e : fs::recursive_directory_iterator(root))
            out.push_back(fs::relative(e.path(), root).string());
        // Directory iteration has no fixed order, so the list is sorted before it is compared.
        // Directories are listed too: a file in down/ gives both "down" and "down/x".
        std::sort(out.begin(), out.end());
        return out;
    }
};

TEST_F(Receive, NoteTxtLineByLineAndOnTheConsole)
{
    const std::string note = binary_data(150);
    for (int graph : {0, 1}) {
        SCOPED_TRACE(graph ? "graph form" : "text form");
        fresh();
        peer.files = {{"NOTE.TXT", note}};
        ASSERT_EQ(run(graph ? "rg" : "r"), 0);

        // The first offer goes in the six-bit coding. The header it brings carries the mark G, so
        // ACK 0 is already in the seven-bit one, and so is the offer for the next file. The second
        // ACK 0 answers the empty header that ends the run.
        EXPECT_EQ(ch->lines, (std::vector<std::string>{offer_six, ack0_seven, reply_line(1, 'A'), reply_line(2, 'A'),
                                                       reply_line(3, 'A'), offer_seven, ack0_seven}));
        const std::string header = bytes({0x4E, 0x4F, 0x54, 0x45, 0x2E, 0x54, 0x58, 0x54, 0x00, 0x31, 0x35, 0x30, 0x00, 0x62, 0x47});
        // A block holds up to 106 data bytes, so 150 bytes travel as 106 + 44 in blocks 1 and 2,
        // and block 3 is the empty one. The header itself is still in the six-bit coding.
        EXPECT_EQ(peer.sent, (std::vector<std::string>{block_line(0, header, 0), block_line(1, note.substr(0, 106)),
                                                       block_line(2, note.substr(106)), block_line(3, ""),
                                                       empty_header_seven}));
        EXPECT_EQ(read_file(root / "NOTE.TXT"), note);

        const std::string file_line = "\r\"NOTE.TXT\" (binary:150bytes)\x1b[K\r\n";
        const std::string result = "\r..Transfer succeeded (1sec.- 150bytes/sec.)\x1b[K\r\n";
        const std::string totals = "\rEnd of Transfer (Total 1sec.- 150bytes/sec.)\x1b[K\r\n\a\a";
        // The text form counts down what is left: 150 - 106 = 44 after block 1 and 0 after block
        // 2. The graph form draws 78 dashes, returns to the start of the line and covers them with
        // 78 hash signs by the end of the file.
        if (graph)
            EXPECT_EQ(console_text(), "..Hand shaking" + file_line + std::string(78, '-') + "\r" + std::string(78, '#') +
                                          result + totals);
        else
            EXPECT_EQ(console_text(), "..Hand shaking\r..Block #0" + file_line +
                                          "\r..Block #1..44bytes/1sec. remains\x1b[K"
                                          "\r..Block #2..0bytes/1sec. remains\x1b[K"
                                          "\r..Block #3" +
                                          result + "\r..Block #0" + totals);
    }
}

TEST_F(Receive, NoFilesAtAllIsOneExchangeInTheSixBitCoding)
{
    ASSERT_EQ(run(), 0);
    // An empty header has no room for the mark G, so the coding does not switch and ACK 0 stays in
    // six bits. No second offer follows.
    EXPECT_EQ(ch->lines, (std::vector<std::string>{offer_six, ack0_six}));
    EXPECT_EQ(console_text(), "..Hand shaking\r..Block #0\rEnd of Transfer (Total 0sec.- 0bytes/sec.)\x1b[K\r\n\a\a");
}

TEST_F(Receive, SeveralFilesArriveByteForByte)
{
    // The sizes sit on the edges: no data at all, exactly one block of 106 bytes, and 31923 bytes,
    // which make 302 data blocks and the empty block 303. The text file mixes bare LF, CR LF and
    // the byte 0x1a, which have to arrive unchanged here.
    peer.files = {
        {"NOTE.TXT", binary_data(150, 1)},
        {"EMPTY", ""},
        {"BIG.BIN", binary_data(301 * 106 + 17, 2)},  // block numbers run past 256
        {"EXACT", binary_data(106, 3)},
        {"LINES.TXT", "one\ntwo\r\nthree\r\n\x1a tail", 't'},
    };
    ASSERT_EQ(run(), 0);
    for (const PeerFile& f : peer.files)
        EXPECT_EQ(read_file(root / f.name), f.data) << f.name;
    expect_acks_in_order(ch->lines);
    const std::string console = console_text();
    EXPECT_NE(console.find("\r\"EMPTY\" (binary:0bytes)"), std::string::npos);
    EXPECT_NE(console.find("\r\"LINES.TXT\" (text:" + std::to_string(peer.files[4].data.size()) + "bytes)"),
              std::string::npos);
    // The console shows the full block number, whereas the ACK on the line carries it modulo 256.
    EXPECT_NE(console.find("\r..Block #300"), std::string::npos);
    EXPECT_EQ(count_of(console, "..Transfer succeeded"), 5u);
    // NOTE.TXT accounts for the first five lines, the offer and ACKs 0 to 3, so the exchange of
    // EMPTY is entries 5 to 7.
    std::vector<std::string> t = tokens(ch->lines);
    // The empty file: header and empty block 1, acknowledged with 0 and 1.
    std::vector<std::string> second(t.begin() + 5, t.begin() + 8);
    EXPECT_EQ(second, (std::vector<std::string>{"offer", "A0", "A1"}));
}

// A platform whose text files end lines with CR LF (MS-DOS) gets a CR before
// each LF that comes alone, a CR the last block ended with included; binary
// files stay byte for byte.
TEST_F(Receive, TextOnAPlatformOfCrLfLinesGetsItsCrs)
{
    // Set after SetUp has reset the channel and before run(). The peer's data stays as given, so a
    // file kept with added CRs is longer than the size its header announces.
    test_session().xfer.text_cr_lf = 1;
    // 105 letters and the CR fill the 106 bytes of block 1. The writer has to remember that last
    // byte, or the LF opening block 2 would get a second CR.
    std::string across(105, 'a');  // a CR ends block 1, its LF begins block 2
    across += "\r\nb\n";
    std::string expected_across(105, 'a');
    expected_across += "\r\nb\r\n";
    std::string many(300, '\n');  // more than the writer's own buffer
    // A CR that stands alone is kept as it is: "a\rb\n\n" becomes "a\rb\r\n\r\n", with a CR added
    // before each LF only.
    const struct {
        const char* name;
        std::string data, kept;
        char mode;
    } rows[] = {
        {"LINES.TXT", "one\ntwo\n", "one\r\ntwo\r\n", 't'},
        {"HASCR.TXT", "a\r\nb\nc", "a\r\nb\r\nc", 't'},
        {"LONECR.TXT", "a\rb\n\n", "a\rb\r\n\r\n", 't'},
        {"ACROSS.TXT", across, expected_across, 't'},
        {"MANY.TXT", many, [&] {
             std::string r;
             for (int i = 0; i < 300; ++i)
                 r += "\r\n";
             return r;
         }(), 't'},
        {"BINARY.BIN", "one\ntwo\n", "one\ntwo\n", 'b'},
    };
    for (const auto& row : rows)
        peer.files.push_back({row.name, row.data, row.mode});
    ASSERT_EQ(run(), 0);
    for (const auto& row : rows)
        EXPECT_EQ(read_file(root / row.name), row.kept) << row.name;
}

TEST_F(Receive, FaultsOnTheLineAreMadeGood)
{
    Session& s = test_session();
    Mends& mends = s.base.mends;
    // A row gives the file sizes, a fault hook for each direction and the number of line waits
    // that must remain. The out hook is asked with exchange, block number and copy, the in hook
    // with the index and text of a receiver's line.
    struct Row {
        const char* what;
        std::vector<size_t> sizes;
        std::function<Fault(int, int, int)> out;
        std::function<Fault(int, const std::string&)> in;
        size_t timeouts;
        const char* shown;  // on the console, when not null
        // Rows that leave this field out run with the early reply on. The two that end in 0 turn
        // it off, to show the line wait it saves.
        int fast = 1;
    };
    // Builds a hook that applies the fault when exchange, block and copy all match. Exchanges
    // count from 0 and copies from 1, so (0, {4}, {1, 2, 3}) spoils the first three copies of
    // block 4 of the first file. The lists are captured by value because the hook outlives this
    // call.
    auto on_blocks = [](int exchange, std::vector<int> blocks, std::vector<int> copies, Fault f) {
        return [=](int e, int b, int c) {
            if (e != exchange)
                return Fault::pass;
            for (int x : blocks)
                for (int y : copies)
                    if (x == b && y == c)
                        return f;
            return Fault::pass;
        };
    };
    // "Received" instead of "Block" on the console means the block came from the held slots. In
    // the 150-byte file whose block 2 is lost, block 3 is the empty one, arrives early and is
    // shown as "Received #3". Where blocks 2 and 3 are both lost nothing arrives to set off the
    // early reply, and two line waits remain.
    const Row rows[] = {
        {"a block lost, the window behind it full", {2000}, on_blocks(0, {2}, {1}, Fault::drop), nullptr, 0, nullptr},
        {"the last data block lost", {150}, on_blocks(0, {2}, {1}, Fault::drop), nullptr, 0, "\r..Received #3"},
        {"the last data block and the empty block lost", {150}, on_blocks(0, {2, 3}, {1}, Fault::drop), nullptr, 2,
         nullptr},
        {"a damaged block", {2000}, on_blocks(0, {3}, {1}, Fault::damage), nullptr, 0, "..error"},
        {"three damaged blocks of one window", {2000}, on_blocks(0, {5, 6, 7}, {1}, Fault::damage), nullptr, 0, nullptr},
        {"the same, without the early reply", {2000}, on_blocks(0, {5, 6, 7}, {1}, Fault::damage), nullptr, 2, nullptr, 0},
        // One copy of the damaged block comes back, not two: the second would
        // come after the end of the file.
        {"a damaged block before the held end of the file, then a file", {150, 300},
         on_blocks(0, {1}, {1}, Fault::damage), nullptr, 0, nullptr},
        {"a damaged block before a full window, then a file", {2000, 300}, on_blocks(0, {14}, {1}, Fault::damage),
         nullptr, 0, nullptr},
        {"the same with the NAK damaged: only a line wait helps", {150, 300}, on_blocks(0, {1}, {1}, Fault::damage),
         [naks = 0](int, const std::string& line) mutable {
             // The count goes up only on NAKs for block 1, so the first of them is damaged and the
             // next passes. The counter lives in the closure, which is why the lambda is mutable.
             return line == reply_line(1, 'N') && ++naks == 1 ? Fault::damage : Fault::pass;
         },
         1, nullptr},
        {"one block damaged three times", {2000}, on_blocks(0, {4}, {1, 2, 3}, Fault::damage), nullptr, 0, nullptr},
        {"two lost in a row", {2000}, on_blocks(0, {6, 7}, {1}, Fault::drop), nullptr, 0, nullptr},
        {"a lost ACK", {2000}, nullptr,
         [](int, const std::string& line) { return line == reply_line(2, 'A') ? Fault::drop : Fault::pass; }, 0, nullptr},
        {"a damaged NAK", {2000}, on_blocks(0, {3}, {1}, Fault::damage),
         [naks = 0](int, const std::string& line) mutable {
             // As above for block 3: the first NAK is spoiled, a later one gets through.
             return line == reply_line(3, 'N') && ++naks == 1 ? Fault::damage : Fault::pass;
         },
         1, nullptr},  // the reply it needed is lost: only the line wait brings another
        {"the second header lost", {2000, 2000}, on_blocks(1, {0}, {1}, Fault::drop), nullptr, 0, nullptr},
        {"the second header lost, a short file", {2000, 50}, on_blocks(1, {0}, {1}, Fault::drop), nullptr, 0,
         "\r..Received #2"},
        {"the second header lost, an empty file", {2000, 0}, on_blocks(1, {0}, {1}, Fault::drop), nullptr, 0,
         "\r..Received #1"},
        {"the second header lost, no early reply", {2000, 50}, on_blocks(1, {0}, {1}, Fault::drop), nullptr, 1,
         "\r..Received #2", 0},
        {"the second header damaged, a short file", {300, 50}, on_blocks(1, {0}, {1}, Fault::damage), nullptr, 0,
         "\r..Received #2"},
        {"the second header damaged", {300, 2000}, on_blocks(1, {0}, {1}, Fault::damage), nullptr, 0, "..error"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        fresh();
        mends.fast_recovery = row.fast;
        mends.early_nak = 0;  // these cases count the line waits that remain
        for (size_t i = 0; i < row.sizes.size(); ++i)
            peer.files.push_back({"F" + std::to_string(i), binary_data(row.sizes[i], static_cast<unsigned>(i + 9))});
        peer.fault_out = row.out;
        peer.fault_in = row.in;
        ASSERT_EQ(run(), 0);
        for (const PeerFile& f : peer.files)
            EXPECT_EQ(read_file(root / f.name), f.data) << f.name;
        const std::string console = console_text();
        // The count has to match exactly. Files that arrive whole do not prove much alone, since a
        // line wait would repair most of these faults too, just later.
        EXPECT_EQ(count_of(console, "..time out"), row.timeouts);
        if (row.shown) {
            EXPECT_NE(console.find(row.shown), std::string::npos);
        }
        expect_acks_in_order(ch->lines);
        // A header that has not arrived is asked for with the offer, never a NAK.
        std::vector<std::string> t = tokens(ch->lines);
        // The bound is written as i + 1 < size so that an empty list does not wrap the unsigned
        // subtraction. NAKs never follow an offer directly, since block 0 has no NAK.
        for (size_t i = 0; i + 1 < t.size(); ++i) {
            if (t[i] == "offer") {
                EXPECT_TRUE(t[i + 1] == "offer" || t[i + 1] == "A0") << i << " " << t[i + 1];
            }
        }
    }
}

TEST_F(Receive, ADuplicateOfAnAcknowledgedBlockIsNotAcknowledgedAgain)
{
    peer.files = {{"F", binary_data(2000)}};
    // When block 6 is acknowledged the peer sends block 5 once more, so the receiver gets a number
    // behind the one it awaits. A second A5 in its replies would break the ascending order checked
    // below.
    peer.after_ack = [](SenderPeer& p, int block) {
        if (block == 6)
            p.send_raw(p.line_of_block(5));
    };
    ASSERT_EQ(run(), 0);
    EXPECT_EQ(read_file(root / "F"), peer.files[0].data);
    EXPECT_NE(console_text().find("..already received block (-"), std::string::npos);
    expect_acks_in_order(ch->lines);
}

TEST_F(Receive, ExitStatusesAndTheTerminatePacket)
{
    // The sender gives up during the data: 252, nothing sent back.
    peer.files = {{"F", binary_data(2000)}};
    // The hook runs as ACK 2 reaches the peer, with blocks up to three past it already sent. The
    // receiver therefore still takes blocks 3, 4 and 5 before it meets the terminate packet, and 5
    // * 106 = 530 bytes are written.
    peer.after_ack = [](SenderPeer& p, int block) {
        if (block == 2) {
            const uint8_t t = 'T';
            p.send_raw(SenderPeer::build(1, Control, 0, 1, &t));
        }
    };
    EXPECT_EQ(run(), 252);
    // Blocks 3 to 5 were on the line before it and are taken first.
    EXPECT_EQ(ch->lines.back(), reply_line(5, 'A'));
    EXPECT_NE(console_text().find("\r\nTransfer terminated\a\a\r\n"), std::string::npos);
    EXPECT_EQ(read_file(root / "F.part"), peer.files[0].data.substr(0, 5 * 106));  // what was written stays

    // Ten failed tries: 255, and the terminate packet in the coding in force.
    fresh();
    peer.files = {{"F", binary_data(2000)}};
    // No copy of block 2 or a later one ever arrives, so just the 106 bytes of block 1 are written
    // and each try for block 2 runs into the line wait.
    peer.fault_out = [](int, int block, int) { return block >= 2 ? Fault::drop : Fault::pass; };
    EXPECT_EQ(run(), 255);
    std::vector<std::string> expected(10, reply_line(2, 'N'));
    expected.push_back(terminate_seven);
    // Ten NAKs and the terminate packet are the last eleven lines. The run uses the seven-bit
    // coding by then, so the terminate packet does too.
    EXPECT_EQ(std::vector<std::string>(ch->lines.end() - 11, ch->lines.end()), expected);
    EXPECT_EQ(count_of(console_text(), "..time out"), 10u);
    EXPECT_NE(console_text().find("\r\nToo many errors\a\a\r\n"), std::string::npos);
    EXPECT_EQ(read_file(root / "F.part"), peer.files[0].data.substr(0, 106));
    EXPECT_FALSE(fs::exists(root / "F"));
    EXPECT_EQ(ch->removes, 1);
}

TEST_F(Receive, TheOverwriteQuestion)
{
    const std::string question = "File already exists!\a Over-write ?(y*/n)\a";
    // Both sizes, and the time of the file here (the original protocol
    // carries no time of the sender's), before the question.
    const std::string asked = "..Here: 3 bytes 2001-02-03 04:05:06 UTC; coming: 3 bytes; s skips it\r\n" + question;
    const std::string prompt = "Enter new name ? ";
    const std::string file_line = "\r\"NOTE.TXT\" (binary:3bytes)\x1b[K\r\n";
    const std::string skipped = "..Skipped: a file of that name is here; what comes is written nowhere\x1b[K\r\n";
    // A row holds the typed answers, the command letters, further files already there, the exact
    // console text and the files afterwards. A null policy leaves FERRY_EXISTING unset. The status
    // is 0 unless the file was skipped, which gives 251.
    struct Row {
        std::vector<std::string> answers;
        std::string letters;
        std::vector<std::string> existing;
        std::string asked;  // what follows the file line, up to the progress
        std::map<std::string, std::string> after;
        const char* policy = nullptr;  // FERRY_EXISTING
        int status = 0;
    };
    // 300 characters are over the limit of 255. Such an answer is not taken as a yes although it
    // begins with y; the question is put again.
    const std::string long_answer(300, 'y');
    // An empty list of answers stands for the end of input. The receiver then keeps both files
    // under the first free number: NOTE.TXT.1, or NOTE.TXT.2 when .1 is taken. An empty string, by
    // contrast, is a bare Enter and counts as yes, the default marked in the question.
    const Row rows[] = {
        {{"y"}, "r", {}, asked, {{"NOTE.TXT", "new"}}},
        {{"Y"}, "r", {}, asked, {{"NOTE.TXT", "new"}}},
        {{""}, "r", {}, asked, {{"NOTE.TXT", "new"}}},
        {{"yes please"}, "r", {}, asked, {{"NOTE.TXT", "new"}}},
        {{"n", "OTHER.TXT"}, "r", {}, asked + prompt + "\r\"OTHER.TXT\" (binary:3bytes)\x1b[K\r\n",
         {{"NOTE.TXT", "old"}, {"OTHER.TXT", "new"}}},
        {{"N", "OTHER.TXT"}, "r", {}, asked + prompt + "\r\"OTHER.TXT\" (binary:3bytes)\x1b[K\r\n",
         {{"NOTE.TXT", "old"}, {"OTHER.TXT", "new"}}},
        {{"no", "", "", "x y;z"}, "r", {}, asked + prompt + prompt + prompt + "\r\"x y;z\" (binary:3bytes)\x1b[K\r\n",
         {{"NOTE.TXT", "old"}, {"x y;z", "new"}}},
        // Skipped: the blocks are taken and dropped, the old file stays.
        {{"s"}, "r", {}, asked + skipped, {{"NOTE.TXT", "old"}}, nullptr, 251},
        {{"S"}, "r", {}, asked + skipped, {{"NOTE.TXT", "old"}}, nullptr, 251},
        {{"x", "s"}, "r", {}, asked + "..y overwrites it, n asks for a new name, s skips this file\r\n" + question + skipped,
         {{"NOTE.TXT", "old"}}, nullptr, 251},
        {{}, "r", {}, asked + "\r\n\r\"NOTE.TXT.1\" (binary:3bytes)\x1b[K\r\n", {{"NOTE.TXT", "old"}, {"NOTE.TXT.1", "new"}}},
        {{}, "r", {"NOTE.TXT.1"}, asked + "\r\n\r\"NOTE.TXT.2\" (binary:3bytes)\x1b[K\r\n",
         {{"NOTE.TXT", "old"}, {"NOTE.TXT.1", "old"}, {"NOTE.TXT.2", "new"}}},
        {{"n"}, "r", {}, asked + prompt + "\r\n\r\"NOTE.TXT.1\" (binary:3bytes)\x1b[K\r\n",
         {{"NOTE.TXT", "old"}, {"NOTE.TXT.1", "new"}}},
        {{long_answer, "y"}, "r", {}, asked + "..Too long: 255 characters at most\r\n" + question, {{"NOTE.TXT", "new"}}},
        {{"n", std::string(256, 'x'), "B"}, "r", {}, asked + prompt + "..Too long: 255 characters at most\r\n" + prompt +
         "\r\"B\" (binary:3bytes)\x1b[K\r\n", {{"NOTE.TXT", "old"}, {"B", "new"}}},
        // A typed name that cannot be created is asked for again.
        {{"n", "..", "sub/", "C"}, "r", {"sub/x"}, asked + prompt + "..Cannot create ..: no file name\r\n" + prompt +
         "..Cannot create sub/: no file name\r\n" + prompt + "\r\"C\" (binary:3bytes)\x1b[K\r\n",
         {{"NOTE.TXT", "old"}, {"C", "new"}, {"sub/x", "old"}}},
        {{}, "ro", {}, "", {{"NOTE.TXT", "new"}}},
        // FERRY_EXISTING: no question; o overwrites whatever it says.
        {{}, "ro", {}, "", {{"NOTE.TXT", "new"}}, "skip"},
        {{}, "r", {}, skipped, {{"NOTE.TXT", "old"}}, "skip", 251},
        {{}, "r", {}, "", {{"NOTE.TXT", "new"}}, "overwrite"},
        {{}, "r", {"NOTE.TXT.1"}, "\r\"NOTE.TXT.2\" (binary:3bytes)\x1b[K\r\n",
         {{"NOTE.TXT", "old"}, {"NOTE.TXT.1", "old"}, {"NOTE.TXT.2", "new"}}, "rename"},
        {{}, "r", {"NOTE.TXT.1"}, "..The file there is now NOTE.TXT.2\r\n",
         {{"NOTE.TXT", "new"}, {"NOTE.TXT.1", "old"}, {"NOTE.TXT.2", "old"}}, "backup"},
        // No time came: nothing shows the new one newer.
        {{}, "r", {}, skipped, {{"NOTE.TXT", "old"}}, "update", 251},
        {{"y"}, "r", {}, asked, {{"NOTE.TXT", "new"}}, "ask"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.letters + " " + (row.policy ? row.policy : "") + " " +
                     (row.answers.empty() ? "(end of input)" : row.answers[0]));
        fresh();
        write_file(root / "NOTE.TXT", "old");
        // 981173106 seconds after the epoch is 2001-02-03 04:05:06 UTC, the time the question has
        // to show. A fixed time keeps the expected text constant.
        const struct timespec when[2] = {{981173106, 0}, {981173106, 0}};
        utimensat(AT_FDCWD, (root / "NOTE.TXT").c_str(), when, 0);
        for (const std::string& e : row.existing) {
            // Needed for "sub/x". For a plain name the parent is root, which exists, and nothing
            // happens.
            fs::create_directories((root / e).parent_path());
            write_file(root / e, "old");
        }
        if (row.policy)
            setenv("FERRY_EXISTING", row.policy, 1);
        peer.files = {{"NOTE.TXT", "new"}};
        queue_answers(row.answers);
        ASSERT_EQ(run(row.letters), row.status);
        // fresh() clears DOWNDIR but not this variable, so without this line the policy would
        // carry over into the following rows.
        unsetenv("FERRY_EXISTING");
        for (const auto& [name, content] : row.after)
            EXPECT_EQ(read_file(root / name), content) << name;
        // tree() counts directories, so the row with "sub/x" has one entry more than files:
        // NOTE.TXT, C, sub and sub/x make 4. A part file left over would also upset the count.
        EXPECT_EQ(tree().size(), row.after.size() + (row.existing.size() == 1 && row.existing[0] == "sub/x"));
        const std::string console = console_text();
        size_t at = console.find(file_line);
        ASSERT_NE(at, std::string::npos);
        // The 11 is the length of "\r..Block #1". Including it shows that nothing else was printed
        // between the file line and the first data block.
        EXPECT_EQ(console.substr(at + file_line.size(), row.asked.size() + 11), row.asked + "\r..Block #1");
        // An answer left over would mean the receiver asked fewer questions than the row expects.
        EXPECT_EQ(answers_left(), 0);
    }
}

// A bad FERRY_EXISTING ends the run before anything is received, as a bad
// DOWNDIR does.
TEST_F(Receive, AnUnknownExistingPolicyIsRefused)
{
    setenv("FERRY_EXISTING", "keep", 1);
    peer.files = {{"NOTE.TXT", "new"}};
    EXPECT_EQ(run("r"), 253);
    unsetenv("FERRY_EXISTING");
    EXPECT_TRUE(tree().empty());
}

// A file that exists is replaced only once its replacement has come whole:
// a transfer that fails part way leaves it as it was, and what arrived is
// kept beside it as NAME.part.
TEST_F(Receive, AnExistingFileIsReplacedOnlyByAWholeOne)
{
    struct Row {
        const char* what;
        std::function<void(SenderPeer&)> fault;
        int status;
        size_t arrived;  // bytes kept in F.part, 0 for a finished file
    };
    const Row rows[] = {
        {"the sender gives up", [](SenderPeer& p) {
             p.after_ack = [](SenderPeer& q, int block) {
                 if (block == 4) {
                     const uint8_t t = 'T';
                     q.send_raw(SenderPeer::build(1, Control, 0, 1, &t));
                 }
             };
         }, 252, 7 * 106},
        {"the line goes quiet", [](SenderPeer& p) {
             p.fault_out = [](int, int block, int) { return block >= 3 ? Fault::drop : Fault::pass; };
         }, 255, 2 * 106},
        {"all of it comes", [](SenderPeer&) {}, 0, 0},
    };
    for (const Row& row : rows) {
        // The same faults are tried with the option o, which asks nothing, and with a typed y.
        // Agreeing to overwrite does not touch the old file before the new one is whole.
        for (const char* letters : {"ro", "r"}) {
            SCOPED_TRACE(std::string(row.what) + ", " + letters);
            fresh();
            write_file(root / "F", "the old file");
            // A part file from an earlier run must not mix with this one: after a failure F.part
            // holds exactly the new bytes, and after success it is gone.
            write_file(root / "F.part", "left by an earlier run");
            peer.files = {{"F", binary_data(2000)}};
            row.fault(peer);
            queue_answers({"y"});
            EXPECT_EQ(run(letters), row.status);
            if (row.arrived == 0) {
                EXPECT_EQ(read_file(root / "F"), peer.files[0].data);
                EXPECT_EQ(tree(), std::vector<std::string>{"F"});
                continue;
            }
            EXPECT_EQ(read_file(root / "F"), "the old file");
            EXPECT_EQ(read_file(root / "F.part"), peer.files[0].data.substr(0, row.arrived));
            EXPECT_NE(console_text().find("..What arrived is kept in F.part (" + std::to_string(row.arrived) +
                                          " bytes)\r\n"),
                      std::string::npos)
                << console_text();
        }
    }
}

// A typed name, like one off the line, names a file in the download
// directory: its last part goes there.
TEST_F(Receive, ATypedNameIsTakenInsideTheDownloadDirectory)
{
    struct Row {
        std::string typed, downdir, created;
    };
    // The part after the last slash is kept as typed: "sub/a b.c.d" becomes "a b.c.d" with its
    // space and dots, whereas the same characters in a name off the line would be replaced by
    // underscores.
    const Row rows[] = {
        {"X.DAT", "down", "down/X.DAT"},
        {"..\\OLD\\X.DAT", "down", "down/..\\OLD\\X.DAT"},  // one name on this system
        {"sub/a b.c.d", "down", "down/a b.c.d"},
        {"../../etc/x", "down", "down/x"},
        {"X.DAT", "", "X.DAT"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.typed);
        fresh();
        fs::create_directory(root / "down");
        // With this directory present, a typed "sub/..." taken as a path could be created there,
        // and the check for the file in down/ would then fail.
        fs::create_directory(root / "sub");
        setenv("DOWNDIR", row.downdir.c_str(), 1);
        // The old file has to lie where the receiver will put the new one, or the question would
        // not come and the typed name would not be read.
        write_file(fs::path(row.downdir.empty() ? "." : row.downdir) / "NOTE.TXT", "old");
        peer.files = {{"NOTE.TXT", "new"}};
        queue_answers({"n", row.typed});
        ASSERT_EQ(run(), 0);
        EXPECT_EQ(read_file(root / row.created), "new");
    }
}

TEST_F(Receive, DownloadDirectoryForms)
{
    struct Row {
        const char* downdir;  // null: unset
        const char* make_dir;
        std::string path;
    };
    // A slash is added between directory and name unless DOWNDIR already ends in a slash, a
    // backslash or a colon. So "B:" gives "B:NOTE.TXT" and "x\" gives "x\NOTE.TXT", which are
    // plain file names in the current directory here, while "C:\RECV" is a directory whose name
    // contains a backslash.
    const Row rows[] = {
        {nullptr, nullptr, "NOTE.TXT"},
        {"", nullptr, "NOTE.TXT"},
        {"down", "down", "down/NOTE.TXT"},
        {"down/", "down", "down/NOTE.TXT"},
        {"B:", nullptr, "B:NOTE.TXT"},
        {"C:\\RECV", "C:\\RECV", "C:\\RECV/NOTE.TXT"},
        {"x\\", nullptr, "x\\NOTE.TXT"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.downdir ? row.downdir : "(unset)");
        fresh();
        if (row.make_dir)
            fs::create_directory(root / row.make_dir);
        if (row.downdir)
            setenv("DOWNDIR", row.downdir, 1);
        peer.files = {{"NOTE.TXT", "new"}};
        ASSERT_EQ(run(), 0);
        EXPECT_EQ(read_file(root / row.path), "new");
        // The console must name the file by the path as it was joined, not just by the name the
        // sender gave.
        EXPECT_NE(console_text().find("\r\"" + row.path + "\" (binary:3bytes)"), std::string::npos);
    }
    // The rows above use paths relative to the working directory; this is the same with an
    // absolute one.
    fresh();
    fs::create_directory(root / "down");
    setenv("DOWNDIR", (root / "down").c_str(), 1);
    peer.files = {{"NOTE.TXT", "new"}};
    ASSERT_EQ(run(), 0);
    EXPECT_EQ(read_file(root / "down" / "NOTE.TXT"), "new");
}

// Whatever name the sender gives, the file lands inside DOWNDIR or the
// transfer ends with the Cannot create message.
TEST_F(Receive, HostileNames)
{
    const std::string refused;
    struct Row {
        std::string name;
        std::string created;  // inside down/, or empty for a refusal
        std::string shown;    // the refused path as shown, after DOWNDIR
    };
    const std::string long_name(180, 'n');
    // Slash, backslash and colon all end a directory part, and what follows the last of them is
    // the name. In the name the first dot stays unless it leads, and the others become
    // underscores: "my file.tar.gz" turns into "my_file.tar_gz" and ".profile.bak" into
    // "_profile_bak". Bytes from 0x80 up stay as they are. A name with nothing after its last
    // separator is refused.
    const Row rows[] = {
        {"../../x", "x", ""},
        {"/etc/passwd", "passwd", ""},
        {"A:\\DATA\\REPORT.TXT", "REPORT.TXT", ""},
        {"dir/sub/file", "file", ""},
        {"C:..\\..\\up", "up", ""},
        {"..", "__", ""},
        {"a/..", "__", ""},
        {"...", "___", ""},
        {"my file.tar.gz", "my_file.tar_gz", ""},
        // No dot-file and no name that reads as an option.
        {".profile.bak", "_profile_bak", ""},
        {".", "_", ""},
        {"a..b", "a._b", ""},
        {" ,<>?;*]~[\"`|", "_____________", ""},
        {"\x82\xa0\xff\x80.txt", "\x82\xa0\xff\x80.txt", ""},
        {"-rf", "_rf", ""},
        // Shift-JIS: a trail byte 0x5C is no backslash, 0x7C no bar.
        {"A:\\DOCS\\\x83\x5c\x83\x74\x83\x67.TXT", "\x83\x5c\x83\x74\x83\x67.TXT", ""},
        {"\x95\x7c.txt", "\x95\x7c.txt", ""},
        {long_name, long_name, ""},
        {"a\x1b[2Jb", "a__2Jb", ""},
        {"tab\there", "tab_here", ""},
        {"del\x7f", "del_", ""},
        {"dir/", refused, "/"},
        {"x:", refused, "/"},
        {"a\\", refused, "/"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        fresh();
        fs::create_directory(root / "down");
        const std::string down = (root / "down").string();
        setenv("DOWNDIR", down.c_str(), 1);
        peer.files = {{row.name, "data"}};
        int status = run();
        if (!row.created.empty()) {
            EXPECT_EQ(status, 0);
            // The whole tree is compared, so a file that landed beside down/ instead of inside it
            // would show.
            EXPECT_EQ(tree(), (std::vector<std::string>{"down", "down/" + row.created}));
            EXPECT_EQ(read_file(root / "down" / row.created), "data");
        } else {
            EXPECT_EQ(status, 255);
            EXPECT_EQ(tree(), std::vector<std::string>{"down"});
            EXPECT_NE(console_text().find("..Cannot create " + down + row.shown +
                                          "..abort transfer\r\n\r\nCannot create the file: no file name\a\a\r\n"),
                      std::string::npos)
                << console_text();
            // The header that brought the refused name also carried the mark G, so the terminate
            // packet already goes in the seven-bit coding.
            EXPECT_EQ(ch->lines.back(), terminate_seven);
        }
    }
}

// A name whose part file would not fit a path is cut to fit what DOWNDIR
// leaves; a DOWNDIR that leaves no room for a name refuses it whole.
TEST_F(Receive, ANameTooLongIsCutToFitOrRefusedWhole)
{
    const std::string name(180, 'n');
    // 100 bytes of DOWNDIR's own name: the room is what the rest leaves.
    std::string dir = (root / std::string(100, 'd')).string();
    fs::create_directory(dir);
    setenv("DOWNDIR", dir.c_str(), 1);
    peer.files = {{name, "data"}};
    EXPECT_EQ(run(), 0);
    EXPECT_NE(console_text().find("..The name is too long to keep here: cut to \"nnn"), std::string::npos);
    std::vector<std::string> kept;
    for (auto& e : fs::directory_iterator(dir))
        kept.push_back(e.path().filename().string());
    ASSERT_EQ(kept.size(), 1u);
    // The 1 is the slash and the 5 is ".part". With a directory path of 130 bytes the name may
    // take 255 - 130 - 1 - 5 = 119 characters.
    EXPECT_EQ(kept[0].size(), 255 - dir.size() - 1 - 5) << "the part file's path takes all 255 bytes";
    // The last nine characters are left out of the comparison, as the mark of a cut name stands
    // there; what comes before is the start of the sender's name.
    EXPECT_EQ(kept[0].substr(0, kept[0].size() - 9), std::string(kept[0].size() - 9, 'n'));
    EXPECT_EQ(read_file(fs::path(dir) / kept[0]), "data");

    // A DOWNDIR of 245 bytes leaves 4 for a name and its mark.
    fresh();
    // The count makes the full path exactly 245 bytes long, slash included, whatever the length of
    // root. That leaves 255 - 245 - 1 - 5 = 4 characters, too few for the mark alone.
    dir = (root / std::string(245 - root.string().size() - 1, 'd')).string();
    fs::create_directory(dir);
    setenv("DOWNDIR", dir.c_str(), 1);
    peer.files = {{name, "data"}};
    EXPECT_EQ(run(), 255);
    EXPECT_NE(console_text().find("..Cannot create " + dir + "/" + name + "..abort transfer\r\n"), std::string::npos);
    EXPECT_EQ(tree(), std::vector<std::string>{fs::path(dir).filename().string()});
}

TEST_F(Receive, PlantedLinksAndPipesAreNotWrittenThrough)
{
    struct Row {
        const char* what;
        std::string letters;
        std::vector<std::string> answers;
    };
    const Row rows[] = {{"link, option o", "ro", {}}, {"link, answered y", "r", {"y"}}};
    for (const Row& row : rows) {
        // One target exists and must keep its content. The other does not, and a receiver that
        // opened the link for writing would create it.
        for (const char* target : {"outside.txt", "nowhere"}) {
            SCOPED_TRACE(std::string(row.what) + " to " + target);
            fresh();
            fs::create_directory(root / "down");
            write_file(root / "outside.txt", "keep");
            fs::create_symlink(root / target, root / "down" / "LINK");
            setenv("DOWNDIR", (root / "down").c_str(), 1);
            peer.files = {{"LINK", "data"}};
            queue_answers(row.answers);
            EXPECT_EQ(run(row.letters), 255);
            EXPECT_EQ(read_file(root / "outside.txt"), "keep");
            EXPECT_FALSE(fs::exists(root / "nowhere"));
            EXPECT_NE(console_text().find("..Cannot create "), std::string::npos);
            // With the option o no question comes before the refusal. Without it the question is
            // asked and answered y, and the link is refused all the same.
            if (row.answers.empty())
                EXPECT_EQ(console_text().find("Over-write"), std::string::npos);
            else
                EXPECT_NE(console_text().find("Over-write"), std::string::npos);  // a dangling link is there too
        }
    }
    fresh();
    fs::create_directory(root / "down");
    ASSERT_EQ(mkfifo((root / "down" / "PIPE").c_str(), 0600), 0);
    setenv("DOWNDIR", (root / "down").c_str(), 1);
    peer.files = {{"PIPE", "data"}};
    EXPECT_EQ(run("ro"), 255);  // refused at once, not stuck waiting for a reader
}

TEST_F(Receive, OddHeaders)
{
    struct Row {
        const char* what;
        std::string payload;
        int seven;           // the header carries "G": data in the seven-bit coding
        std::string letters;
        std::string file_line;  // empty: the transfer ends here
        std::string created;
    };
    using namespace std::string_literals;
    // The s suffix keeps the NULs inside the strings, and "\0" stands apart from a following digit
    // so that the two do not form one octal escape. A missing size or one that is no number counts
    // as 0; a missing mode byte leaves the mode of the command line, while an unknown one means
    // binary.
    const Row rows[] = {
        {"no NUL at all", "NONUL"s, 0, "r", "\r\"NONUL\" (binary:0bytes)", "NONUL"},
        {"size without its NUL", "SZ\0" "12"s, 0, "r", "\r\"SZ\" (binary:12bytes)", "SZ"},
        {"size that is no number", "AB\0xyz\0t"s, 0, "r", "\r\"AB\" (text:0bytes)", "AB"},
        {"no mode byte keeps the mode", "M\0" "5\0"s, 0, "rt", "\r\"M\" (text:5bytes)", "M"},
        {"another mode byte is binary", "Q\0" "5\0x"s, 0, "rt", "\r\"Q\" (binary:5bytes)", "Q"},
        {"a negative size", "NEG\0-7\0bG"s, 1, "rg", "\r\"NEG\" (binary:-7bytes)", "NEG"},
        {"an empty name ends the transfer", "\0" "5\0b"s, 0, "r", "", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        fresh();
        // The peer sends these five bytes whatever the header claims. Sizes of 0, 12 and -7 all
        // lead to the same file, because the empty block ends it and not the announced size.
        peer.files = {{"unused", "abcde"}};
        // header_payload replaces the header text but does not set the coding of the data that
        // follows, so this has to agree with whether the row's payload ends in G.
        peer.mark_seven_bit = row.seven;
        peer.header_payload = [&](int) { return row.payload; };
        ASSERT_EQ(run(row.letters), 0);
        const std::string console = console_text();
        // An empty name acts like the empty header: the receiver acknowledges it, creates nothing
        // and ends with status 0.
        if (row.file_line.empty()) {
            EXPECT_TRUE(tree().empty());
            EXPECT_EQ(ch->lines, (std::vector<std::string>{offer_six, ack0_six}));
            EXPECT_NE(console.find("\rEnd of Transfer (Total 0sec.- 0bytes/sec.)"), std::string::npos);
            continue;
        }
        EXPECT_NE(console.find(row.file_line), std::string::npos) << console;
        EXPECT_EQ(read_file(root / row.created), "abcde");
    }
}

TEST_F(Receive, AHeaderWithoutTheMarkKeepsTheSixBitCoding)
{
    peer.files = {{"A", "abc"}};
    peer.mark_seven_bit = 0;
    ASSERT_EQ(run(), 0);
    // Without the mark nothing switches: three bytes take block 1, the empty block is 2, and even
    // the offer for the next file stays in six bits.
    EXPECT_EQ(ch->lines, (std::vector<std::string>{offer_six, ack0_six, reply_line(1, 'A', 0), reply_line(2, 'A', 0),
                                                   offer_six, ack0_six}));
    EXPECT_EQ(read_file(root / "A"), "abc");
}

// A file-size limit makes the disk "full" part way through the file.
TEST_F(Receive, ADiskWriteErrorEndsAsAUserAbort)
{
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    peer.files = {{"F", binary_data(2000)}};
    // The size limit holds for a whole process, and a lowered hard limit cannot normally be raised
    // again, so the run happens in a child. The child's channel and console are copies the parent
    // never sees, hence the report through the pipe.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(pipe_fds[0]);
        // By default this signal would kill the child at the limit. Ignored, it lets the write
        // fail with an error the receiver can report.
        signal(SIGXFSZ, SIG_IGN);
        // Four blocks of 106 bytes make 424 and fit within 500; the fifth would reach 530.
        struct rlimit limit = {500, 500};
        setrlimit(RLIMIT_FSIZE, &limit);
        int status = run();
        // The status, the last line sent and the number of lines take one text line each, and the
        // console text, which has line breaks of its own, comes last.
        std::string report = std::to_string(status) + "\n" + ch->lines.back() + "\n" +
                             std::to_string(ch->lines.size()) + "\n" + console_text();
        if (write(pipe_fds[1], report.data(), report.size()) < 0)
            _exit(2);
        // _exit leaves at once: the child must not go on into TearDown, which would remove the
        // directory the parent still has to examine, nor into the remaining tests.
        _exit(0);
    }
    // As long as the parent held this end open, read would never report the end of the data and
    // the loop below would hang.
    close(pipe_fds[1]);
    std::string report;
    char buf[4096];
    // The pipe is emptied before waitpid, since a child blocked on a full pipe would never exit.
    for (ssize_t n; (n = read(pipe_fds[0], buf, sizeof buf)) > 0;)
        report.append(buf, static_cast<size_t>(n));
    close(pipe_fds[0]);
    int wstatus = 0;
    waitpid(child, &wstatus, 0);
    ASSERT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0);

    std::istringstream in(report);
    std::string status, last, count;
    std::getline(in, status);
    std::getline(in, last);
    std::getline(in, count);
    EXPECT_EQ(status, "254");
    EXPECT_EQ(last, terminate_seven);
    // Offer, ACKs 0 to 4 for the four blocks that fit, then the terminate packet.
    EXPECT_EQ(count, "7");
    EXPECT_NE(report.find("\r\nDisk write error/ abort transfer (File too large)\r\n\r\nUser abort\a\a\r\n"), std::string::npos);
    // The failing write may have put down part of block 5 before the limit, so the size can lie
    // between 424 and 500. The content is compared for the first 424 bytes only.
    EXPECT_LE(fs::file_size(root / "F.part"), 500u);
    EXPECT_EQ(read_file(root / "F.part").substr(0, 4 * 106), peer.files[0].data.substr(0, 4 * 106));
    EXPECT_FALSE(fs::exists(root / "F"));
}

}  // namespace

// A full disk, as /dev/full is one: the system's own reason beside the fixed
// text, on the screen and in the log.
TEST_F(Receive, AFullDiskSaysWhyOnTheScreenAndInTheLog)
{
    Session& s = test_session();
    int& current_file = s.current_file;
    if (access("/dev/full", W_OK) != 0)
        GTEST_SKIP() << "no /dev/full";
    ASSERT_EQ(log_open(s.link, (root / "ferry.log").c_str()), 0);
    // The port's handles are descriptors here.
    current_file = open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(current_file, 0);
    const std::string block(200, 'x');
    // write_chunk does not return after a failed write but aborts the run, and run_until_abort
    // catches that and hands back the code.
    const int code = run_until_abort(s, 
        [&] { write_chunk(s, reinterpret_cast<const uint8_t*>(block.data()), static_cast<int>(block.size())); });
    // The log is closed before it is read back below, and before TearDown removes the directory it
    // lies in.
    log_close(s.link);
    EXPECT_EQ(code, code_user);
    // The abort has let go of the file handle, and -1 marks that no file is open.
    EXPECT_EQ(current_file, -1);
    EXPECT_EQ(console_text(), "\r\nDisk write error/ abort transfer (No space left on device)\r\n\r\nUser abort\a\a\r\n");
    std::ifstream in(root / "ferry.log");
    std::stringstream log;
    log << in.rdbuf();
    EXPECT_NE(log.str().find("disk write error: No space left on device"), std::string::npos) << log.str();
}

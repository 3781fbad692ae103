// The receiving side against a broken or hostile sender, and a download
// directory or disk that fails it: overlong lines, garbage and noise between
// the blocks, sizes that are huge or no number, Control packets of every
// length, a line that closes mid-file, DOWNDIR missing or not writable, a
// disk that fills at its edges. Each ends in the file made good or in its
// message and status, with nothing lost that was written and nothing written
// outside the download directory.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "base/abort.h"
#include "app/run.h"
#include "support/mem_channel.h"
#include "support/test_data.h"
#include "support/scripted_sender.h"
#include "transfer/receiver.h"
#include "transfer/session.h"
#include "transfer/state.h"
#include "tests/support/abort_point.h"

namespace fs = std::filesystem;

namespace {


std::string block_line(int block, const std::string& payload, int seven)
{
    return SenderPeer::build(static_cast<int>(payload.size()), Numbered, block, seven,
                             reinterpret_cast<const uint8_t*>(payload.data()));
}

const std::string terminate_seven = "0\xa0" "05Sc:";

// The receiver's lines as "offer", "A3", "N5", "T".
std::vector<std::string> tokens(const std::vector<std::string>& lines)
{
    std::vector<std::string> out;
    for (const std::string& line : lines) {
        Packet p;
        int r = decode_line(line, 1, p);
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

struct HostileReceiver : ::testing::Test {
    MemChannel* ch = nullptr;
    SenderPeer peer;
    fs::path root, down, old_cwd;

    void SetUp() override
    {
        ch = &mem_channel_reset();
        peer = SenderPeer{};
        std::string templ = (fs::temp_directory_path() / "ferry_hostile_rx_XXXXXX").string();
        ASSERT_NE(mkdtemp(&templ[0]), nullptr);
        root = templ;
        down = root / "down";
        fs::create_directory(down);
        setenv("DOWNDIR", down.c_str(), 1);
        old_cwd = fs::current_path();
        fs::current_path(root);
    }
    void TearDown() override
    {
        fs::current_path(old_cwd);
        fs::permissions(root, fs::perms::owner_all, fs::perm_options::add);
        if (fs::exists(down))
            fs::permissions(down, fs::perms::owner_all, fs::perm_options::add);
        fs::remove_all(root);
        unsetenv("DOWNDIR");
        mem_channel_release();
    }
    void fresh()
    {
        TearDown();
        SetUp();
    }

    int run(std::string first = "r")
    {
        attach_peer(peer, *ch);
        static char name[] = "ferry";
        char* argv[] = {name, &first[0], nullptr};
        return ferry_run(test_session(), 2, argv, nullptr);
    }

    // Every entry below root, relative to it.
    std::vector<std::string> tree()
    {
        std::vector<std::string> out;
        for (auto& e : fs::recursive_directory_iterator(root))
            out.push_back(fs::relative(e.path(), root).string());
        std::sort(out.begin(), out.end());
        return out;
    }

    // Runs body in a child process (for limits and identities that must not
    // touch the test process) and returns what it reported.
    std::string in_child(const std::function<std::string()>& body)
    {
        int fds[2];
        EXPECT_EQ(pipe(fds), 0);
        pid_t child = fork();
        if (child == 0) {
            close(fds[0]);
            std::string report = body();
            ssize_t n = write(fds[1], report.data(), report.size());
            _exit(n == static_cast<ssize_t>(report.size()) ? 0 : 2);
        }
        close(fds[1]);
        std::string report;
        char buf[4096];
        for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
            report.append(buf, static_cast<size_t>(n));
        close(fds[0]);
        int status = 0;
        waitpid(child, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        return report;
    }
};

// Whatever comes between the blocks, the file arrives whole; what cannot be
// read costs one try, and one NAK, per line of at most 255 characters.
TEST_F(HostileReceiver, OverlongLinesGarbageAndNoiseBetweenTheBlocks)
{
    const std::string alphabet = range(0x30, 0x6f) + range(0xa0, 0xdf);
    const std::string outside = " \n" + range(0x70, 0x9f) + range(0xe0, 0xff);  // in neither coding
    struct Row {
        const char* what;
        std::string trouble;
        size_t errors;
    };
    const Row rows[] = {
        {"a line of 300 characters", noise(300, alphabet, 1) + "\r", 2},
        {"a line of 1000 characters", noise(1000, alphabet, 2) + "\r", 4},
        {"a line of 1000 bytes of every value", noise(1000, range(1, 255), 3) + "\r", 4},
        {"six lines of garbage", [] {
             std::string s;
             for (unsigned i = 0; i < 6; ++i)
                 s += noise(20 + 30 * i, range(1, 255), 10 + i) + "\r";
             return s;
         }(), 6},
        {"a CR alone", "\r", 1},
        {"a flood of 3000 NULs", std::string(3000, '\0'), 0},
        {"characters of neither coding before a block", noise(100, outside, 4), 0},
        {"binary noise glued to a block", noise(40, range(1, 255), 6), 1},
    };
    const std::string data = pattern(2000, 7);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        fresh();
        peer.files = {{"F", data}};
        peer.after_ack = [&](SenderPeer&, int block) {
            if (block == 5)
                ch->feed(row.trouble);
        };
        ASSERT_EQ(run(), 0);
        EXPECT_EQ(read_file(down / "F"), data);
        EXPECT_EQ(tree(), (std::vector<std::string>{"down", "down/F"}));
        EXPECT_EQ(count_of(console_text(), "..error"), row.errors);
        // ACKs in order, each once.
        int expected = 0;
        for (const std::string& t : tokens(ch->lines)) {
            if (t == "offer") {
                expected = 0;
            } else if (t[0] == 'A') {
                EXPECT_EQ(t, "A" + std::to_string(expected++ & 0xff));
            }
        }
    }
}

// The size only feeds the display: any text there, however large, gives a
// size within 32 bits and the file arrives as sent, in both forms of progress.
TEST_F(HostileReceiver, SizesThatAreHugeOrNoNumber)
{
    struct Row {
        std::string text;
        long shown;
    };
    const Row rows[] = {
        {"2147483647", 2147483647L},
        {"2147483648", 2147483647L},
        {"99999999999999999999", 2147483647L},
        {"-2147483648", -2147483648L},
        {"-2147483649", -2147483648L},
        {"-99999999999999999999", -2147483648L},
        {"+12", 12},
        {" 12", 12},
        {"12abc", 12},
        {"0x1f", 0},
        {"", 0},
        {"-", 0},
    };
    const std::string data = pattern(500, 7);
    for (const char* letters : {"r", "rg"}) {
        for (const Row& row : rows) {
            SCOPED_TRACE(std::string(letters) + " size \"" + row.text + "\"");
            fresh();
            peer.files = {{"F", data}};
            peer.header_payload = [&](int) { return "F" + std::string(1, '\0') + row.text + std::string(1, '\0') + "bG"; };
            ASSERT_EQ(run(letters), 0);
            EXPECT_EQ(read_file(down / "F"), data);
            EXPECT_NE(console_text().find("\" (binary:" + std::to_string(row.shown) + "bytes)"), std::string::npos)
                << console_text();
        }
    }
}

// A Control packet of every length the line can carry, while the header or a
// block is awaited: a try used without a word, or the end of the run when it
// begins with "T". The longest fill the 255 characters of a line, so their CR
// comes as an empty line of its own, which fails and is answered.
TEST_F(HostileReceiver, ControlPacketsOfEveryLength)
{
    Session& s = test_session();
    TransferState& xfer = s.xfer;
    for (int seven = 0; seven <= 1; ++seven) {
        for (int block_no : {0, 5}) {
            for (int length = 0; length <= max_payload(seven); ++length) {
                for (char first : {'x', 'T'}) {
                    if (first == 'T' && length == 0)
                        continue;
                    SCOPED_TRACE(std::string(seven ? "seven-bit" : "six-bit") + ", block " + std::to_string(block_no) +
                                 ", length " + std::to_string(length) + ", first " + first);
                    ch = &mem_channel_reset();
                    xfer.window_size = 4;
                    xfer.seven_bit_agreed = 1;
                    xfer.seven_bit_active = static_cast<uint8_t>(seven);
                    receiver_handshake(s);
                    xfer.block_no = static_cast<int16_t>(block_no);
                    ch->lines.clear();
                    std::string payload(static_cast<size_t>(length), 'x');
                    if (length > 0)
                        payload[0] = first;
                    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(payload.data());
                    ch->feed_line(SenderPeer::build(length, Control, 0, seven, bytes));
                    ch->feed_line(block_line(block_no, "wanted", seven));
                    Packet packet;
                    int16_t n = -1;
                    const int code = run_until_abort(s, [&] { n = receive_block(s, packet); });
                    EXPECT_EQ(code, first == 'T' ? code_peer_data : 0);
                    if (first != 'T') {
                        EXPECT_EQ(n, 6);
                    }
                    // The longest is cut into a damaged line: a NAK, but while
                    // the header is awaited no offer before a line wait.
                    const size_t failure_replies =
                        first != 'T' && length == max_payload(seven) && block_no != 0 ? 1 : 0;
                    EXPECT_EQ(ch->lines.size(), failure_replies);
                }
            }
        }
    }
}

TEST_F(HostileReceiver, ALineThatClosesMidFile)
{
    const std::string data = pattern(2000, 7);
    peer.files = {{"F", data}};
    peer.after_ack = [&](SenderPeer& p, int block) {
        if (block == 4) {
            p.terminated = 1;  // the sender is gone, and so is the line
            ch->lost = 1;
        }
    };
    EXPECT_EQ(run(), 255);
    EXPECT_NE(console_text().find("\r\nLine lost: end of file on the line\r\n\r\nToo many errors\a\a\r\n"),
              std::string::npos)
        << console_text();
    // Blocks 5 to 7 were on the line before it closed: they are written too,
    // and kept beside the name the file would have had.
    EXPECT_EQ(read_file(down / "F.part"), data.substr(0, 7 * 106));
    EXPECT_EQ(tree(), (std::vector<std::string>{"down", "down/F.part"}));
    EXPECT_NE(console_text().find("..What arrived is kept in " + (down / "F.part").string() + " (742 bytes)\r\n"),
              std::string::npos);
}

// The download directory cannot take the file: "Cannot create", the terminate
// packet, 255, and nothing made anywhere. When it is the second file that
// cannot be created, the first stays as it arrived.
TEST_F(HostileReceiver, ADownloadDirectoryThatCannotTakeTheFile)
{
    struct Row {
        const char* what;
        std::function<std::string(const fs::path& root)> set_up;  // the DOWNDIR it leaves
        std::vector<std::string> files;
        std::vector<std::string> after;
        std::string letters = "r";
    };
    const Row rows[] = {
        {"does not exist", [](const fs::path& r) { return (r / "missing").string(); }, {"NOTE.TXT"}, {"down"}},
        {"names a file",
         [](const fs::path& r) {
             std::ofstream(r / "plain") << "keep";
             return (r / "plain").string();
         },
         {"NOTE.TXT"}, {"down", "plain"}},
        {"a directory in the second file's place",
         [](const fs::path& r) {
             fs::create_directory(r / "down" / "SECOND");
             return (r / "down").string();
         },
         {"FIRST", "SECOND"}, {"down", "down/FIRST", "down/SECOND"}, "ro"},
    };
    const std::string data = pattern(300, 7);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        fresh();
        const std::string downdir = row.set_up(root);
        setenv("DOWNDIR", downdir.c_str(), 1);
        for (const std::string& name : row.files)
            peer.files.push_back({name, data});
        const int status = run(row.letters);
        EXPECT_EQ(tree(), row.after);
        if (row.files.size() == 1) {
            // Found before the line is used: not even the offer goes.
            EXPECT_EQ(status, 253);
            EXPECT_TRUE(ch->lines.empty());
            continue;
        }
        EXPECT_EQ(status, 255);
        const std::string refused = downdir + "/" + row.files.back();
        EXPECT_NE(console_text().find("..Cannot create " + refused +
                                      "..abort transfer\r\n\r\nCannot create the file: it is a directory\a\a\r\n"),
                  std::string::npos)
            << console_text();
        EXPECT_EQ(console_text().find("Too many errors"), std::string::npos);
        EXPECT_EQ(ch->lines.back(), terminate_seven);
        EXPECT_EQ(peer.terminated, 1);
        EXPECT_EQ(read_file(down / "FIRST"), data);
    }
}

// A directory this process may not write to. Root may write anywhere, so the
// receiver then runs as nobody in a child process.
TEST_F(HostileReceiver, ADownloadDirectoryThatIsNotWritable)
{
    fs::permissions(root, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    fs::permissions(down, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    peer.files = {{"NOTE.TXT", "data"}};
    const std::string report = in_child([&] {
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0))
            return std::string("cannot become nobody");
        const int status = run();
        return std::to_string(status) + "\n" + std::to_string(ch->lines.size()) + "\n";
    });
    // Found when the receiver starts, before the line is used.
    EXPECT_EQ(report, "253\n0\n");
    EXPECT_EQ(tree(), std::vector<std::string>{"down"});
}

// A file-size limit on the receiving process stands for a full disk: at the
// very first block, at a block's end, and a limit the file just fits.
TEST_F(HostileReceiver, ADiskThatFillsAtItsEdges)
{
    struct Row {
        rlim_t limit;
        const char* status;
        size_t kept;  // bytes of the file that stay
        const char* as;  // under this name, or nowhere
    };
    const Row rows[] = {{0, "254", 0, nullptr}, {4 * 106, "254", 4 * 106, "F.part"}, {2000, "0", 2000, "F"}};
    const std::string data = pattern(2000, 7);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.limit);
        fresh();
        peer.files = {{"F", data}};
        const std::string report = in_child([&] {
            signal(SIGXFSZ, SIG_IGN);
            struct rlimit limit = {row.limit, row.limit};
            setrlimit(RLIMIT_FSIZE, &limit);
            const int status = run();
            return std::to_string(status) + "\n" + console_text();
        });
        std::string status = report.substr(0, report.find('\n'));
        EXPECT_EQ(status, row.status);
        const bool failed = report.find("\r\nDisk write error/ abort transfer (File too large)\r\n\r\nUser abort\a\a\r\n") != std::string::npos;
        EXPECT_EQ(failed, status == "254") << report;
        if (row.as) {
            EXPECT_EQ(read_file(down / row.as), data.substr(0, row.kept));
            EXPECT_EQ(tree(), (std::vector<std::string>{"down", std::string("down/") + row.as}));
        } else {
            EXPECT_EQ(tree(), std::vector<std::string>{"down"});  // nothing arrived, nothing is left
        }
    }
}

}  // namespace

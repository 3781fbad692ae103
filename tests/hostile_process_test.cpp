// The ferry program itself with its standard input closed, empty, or ending
// after a first answer, at each prompt of either side: the prompt must not
// wait for ever, the name is skipped (sender) or the existing file kept
// (receiver), and the transfer goes on to its end. The test is the peer, over
// a socketpair given as the line.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/scripted_receiver.h"
#include "support/scripted_sender.h"

namespace fs = std::filesystem;

namespace {

enum Input { input_closed, input_empty, input_text };

struct Child {
    pid_t pid = -1;
    int out = -1;   // its standard output
    int line = -1;  // this end of its line
};

// Starts ferry with the arguments given in dir, its line on a socketpair and
// its standard input closed, empty, or holding text and then its end.
Child start(const std::string& ferry, const std::vector<std::string>& args, const fs::path& dir, Input input,
            const std::string& text, const std::string& downdir)
{
    int sv[2], out[2], in[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    EXPECT_EQ(pipe(out), 0);
    EXPECT_EQ(pipe(in), 0);
    Child c;
    c.pid = fork();
    if (c.pid == 0) {
        if (chdir(dir.c_str()) != 0)
            _exit(127);
        setenv("FERRY_LINE", ("fd:" + std::to_string(sv[1])).c_str(), 1);
        if (!downdir.empty())
            setenv("DOWNDIR", downdir.c_str(), 1);
        dup2(out[1], 1);
        dup2(out[1], 2);
        if (input == input_closed)
            close(0);
        else
            dup2(in[0], 0);
        for (int fd = 3; fd < 256; ++fd)
            if (fd != sv[1])
                close(fd);
        std::vector<char*> argv = {const_cast<char*>(ferry.c_str())};
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(sv[1]);
    close(out[1]);
    close(in[0]);
    if (input == input_text && write(in[1], text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        ADD_FAILURE() << "cannot write the answers";
    close(in[1]);
    c.out = out[0];
    c.line = sv[0];
    return c;
}

// One line from the program (without its CR), or "(nothing)" after the time given.
std::string read_line(int fd, int ms = 5000)
{
    std::string line;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < until) {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 20) <= 0)
            continue;
        char c;
        if (read(fd, &c, 1) != 1)
            break;
        if (c == '\r')
            return line;
        line.push_back(c);
    }
    return "(nothing)";
}

void send_line(int fd, const std::string& line)
{
    const std::string text = line + "\r";
    // A program that has already gone must fail the test, not kill it.
    EXPECT_EQ(send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
}

// The exit status and everything the program wrote, or -1 when it had not
// ended within the time given (it is then killed).
int finish(Child& c, std::string& output, int ms = 5000)
{
    int status = 0, code = -1;
    for (int i = 0; i < ms / 5; ++i) {
        if (waitpid(c.pid, &status, WNOHANG) == c.pid) {
            code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (code < 0) {
        kill(c.pid, SIGKILL);
        waitpid(c.pid, &status, 0);
    }
    char buf[4096];
    for (ssize_t n; (n = read(c.out, buf, sizeof buf)) > 0;)
        output.append(buf, static_cast<size_t>(n));
    close(c.out);
    close(c.line);
    return code;
}

std::string packet_line(int kind, int block, const std::string& payload)
{
    return SenderPeer::build(static_cast<int>(payload.size()), kind, block, 0,
                             reinterpret_cast<const uint8_t*>(payload.data()));
}

struct StdinAtPrompts : ::testing::Test {
    std::string ferry;
    fs::path dir;
    void SetUp() override
    {
        const char* bin = std::getenv("FERRY_BIN");
        if (!bin)
            GTEST_SKIP() << "FERRY_BIN is not set";
        ferry = bin;
        std::string templ = (fs::temp_directory_path() / "ferry_stdin_XXXXXX").string();
        ASSERT_NE(mkdtemp(&templ[0]), nullptr);
        dir = templ;
    }
    void TearDown() override
    {
        if (!dir.empty())
            fs::remove_all(dir);
    }
};

struct Case {
    const char* what;
    Input input;
    std::string text;
    std::string asked;  // the prompts, as they stand on the screen
};

TEST_F(StdinAtPrompts, TheSenderSkipsTheName)
{
    const std::string skip = "Cannot open \"missing.txt\"..Skip this file ? (y/n*) ";
    const Case cases[] = {
        {"closed", input_closed, "", skip + "\r\n"},
        {"empty", input_empty, "", skip + "\r\n"},
        {"ended after n", input_text, "n\n", skip + "Enter file name ? \r\n"},
        {"ended after empty names", input_text, "n\n\n\n", skip + "Enter file name ? Enter file name ? Enter file name ? \r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Child child = start(ferry, {"s", "missing.txt"}, dir, c.input, c.text, "");
        // No name is left: the end of the transfer in the six-bit coding,
        // and a status that says a named file was not sent.
        send_line(child.line, rx_offer(4, 1, 0));
        EXPECT_EQ(read_line(child.line), packet_line(Numbered, 0, ""));
        send_line(child.line, rx_ack(0, 0));
        std::string output;
        EXPECT_EQ(finish(child, output), 251);
        EXPECT_NE(output.find(c.asked + "..Hand shaking"), std::string::npos) << output;
        EXPECT_NE(output.find("End of Transfer"), std::string::npos) << output;
    }
}

TEST_F(StdinAtPrompts, TheReceiverKeepsTheExistingFile)
{
    const std::string question = "File already exists!\a Over-write ?(y*/n)\a";
    const Case cases[] = {
        {"closed", input_closed, "", question},
        {"empty", input_empty, "", question},
        {"ended after n", input_text, "n\n", question + "Enter new name ? "},
    };
    const std::string header = std::string("NOTE.TXT") + '\0' + "3" + '\0' + "b";  // no "G": six-bit throughout
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(dir / "down");
        fs::create_directory(dir / "down");
        std::ofstream(dir / "down" / "NOTE.TXT") << "old";
        // The original protocol alone (option p): the test is the peer, and
        // speaks nothing else.
        Child child = start(ferry, {"rp"}, dir, c.input, c.text, (dir / "down").string());
        const std::string offer = rx_offer(4, 1, 0);
        EXPECT_EQ(read_line(child.line), offer);
        send_line(child.line, packet_line(Numbered, 0, header));
        EXPECT_EQ(read_line(child.line), rx_ack(0, 0));
        send_line(child.line, packet_line(Numbered, 1, "new"));
        EXPECT_EQ(read_line(child.line), rx_ack(1, 0));
        send_line(child.line, packet_line(Numbered, 2, ""));
        EXPECT_EQ(read_line(child.line), rx_ack(2, 0));
        EXPECT_EQ(read_line(child.line), offer);
        send_line(child.line, packet_line(Numbered, 0, ""));
        EXPECT_EQ(read_line(child.line), rx_ack(0, 0));
        std::string output;
        EXPECT_EQ(finish(child, output), 0);
        EXPECT_NE(output.find(c.asked + "\r\n\r\"" + (dir / "down" / "NOTE.TXT.1").string() + "\""), std::string::npos)
            << output;
        std::ifstream old(dir / "down" / "NOTE.TXT"), fresh(dir / "down" / "NOTE.TXT.1");
        std::stringstream a, b;
        a << old.rdbuf();
        b << fresh.rdbuf();
        EXPECT_EQ(a.str(), "old");
        EXPECT_EQ(b.str(), "new");
    }
}

}  // namespace

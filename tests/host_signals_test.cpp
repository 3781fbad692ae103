// The ferry program itself, stopped and ended by signals in the middle of a
// file. The sender's console is a pty and its line another (locked, as a
// device is); the receiver's line is a socket. The test relays between the
// two lines and can hold the relay, so the signal surely comes mid-file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#if __has_include(<pty.h>)
#include <pty.h>
#else
#include <util.h>  // openpty on macOS and the BSDs
#endif
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/child_exec.h"
#include "support/test_data.h"

namespace {

template <class F>
bool eventually(F condition, int ms = 10000)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < until) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return condition();
}


bool same_settings(const termios& a, const termios& b)
{
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
           cfgetispeed(&a) == cfgetispeed(&b) && cfgetospeed(&a) == cfgetospeed(&b) &&
           std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

termios settings(int fd)
{
    termios t{};
    EXPECT_EQ(tcgetattr(fd, &t), 0);
    return t;
}

bool key_mode(int fd) { return (settings(fd).c_lflag & ICANON) == 0; }

// Moves bytes between the two lines until stopped; while held it takes
// nothing, so both ends wait.
struct Relay {
    int a = -1, b = -1;  // the sender's side (a pty master), the receiver's (a socket)
    std::atomic<bool> hold{false}, stop{false};
    std::atomic<long> a_to_b{0};
    std::thread thread;

    // Bytes passed, or -1 when that side has ended.
    static ssize_t pass(int from, int to)
    {
        char buf[4096];
        ssize_t n = read(from, buf, sizeof buf);
        if (n <= 0)
            return -1;
        for (ssize_t done = 0; done < n;) {
            ssize_t w = write(to, buf + done, static_cast<size_t>(n - done));
            if (w <= 0)
                return -1;
            done += w;
        }
        return n;
    }
    void run()
    {
        bool a_open = true, b_open = true;
        while (!stop && (a_open || b_open)) {
            if (hold) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                continue;
            }
            pollfd fds[2] = {{a_open ? a : -1, POLLIN, 0}, {b_open ? b : -1, POLLIN, 0}};
            if (poll(fds, 2, 10) <= 0)
                continue;
            if (fds[0].revents) {
                const ssize_t n = pass(a, b);
                if (n < 0)
                    a_open = false;
                else
                    a_to_b += n;
            }
            if (fds[1].revents && pass(b, a) < 0)
                b_open = false;
        }
    }
    void start() { thread = std::thread([this] { run(); }); }
    ~Relay()
    {
        stop = true;
        if (thread.joinable())
            thread.join();
    }
};

struct Child {
    pid_t pid = -1;
    int status = -1;
};

class FerrySignals : public ::testing::Test {
protected:
    std::string ferry, dir, line, lock;
    int console_master = -1, console = -1;  // the sender's console
    int line_master = -1, line_slave = -1;  // the sender's line
    int sv[2] = {-1, -1};                   // the receiver's line
    termios console_found{}, line_found{};
    std::string data;
    Relay relay;
    Child sender, receiver;

    void SetUp() override
    {
        const char* bin = std::getenv("FERRY_BIN");
        if (!bin)
            GTEST_SKIP() << "FERRY_BIN is not set";
        ferry = bin;
        char tmpl[] = "/tmp/ferry_signals.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        ASSERT_EQ(mkdir((dir + "/down").c_str(), 0755), 0);
        std::mt19937 random(7);
        for (int i = 0; i < 40000; ++i)
            data.push_back(static_cast<char>(random()));
        std::ofstream(dir + "/big.bin", std::ios::binary) << data;

        ASSERT_EQ(openpty(&console_master, &console, nullptr, nullptr, nullptr), 0);
        ASSERT_EQ(openpty(&line_master, &line_slave, nullptr, nullptr, nullptr), 0);
        termios raw = settings(line_master);
        cfmakeraw(&raw);
        tcsetattr(line_master, TCSANOW, &raw);
        console_found = settings(console);
        line_found = settings(line_slave);
        line = ttyname(line_slave);
        ASSERT_EQ(line.rfind("/dev/pts/", 0), 0u) << line;
        lock = dir + "/LCK..pts_" + line.substr(9);
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        relay.a = line_master;
        relay.b = sv[0];
        relay.start();

        receiver = start({ferry, "r"}, {{"FERRY_LINE", "fd:" + std::to_string(sv[1])}, {"DOWNDIR", "down"}},
                         -1, "recv.screen", sv[1]);
        close(sv[1]);
        sender = start({ferry, "s", "big.bin"}, {{"FERRY_LINE", line}, {"FERRY_LOCK_DIR", dir}}, console,
                       "send.screen", -1);
    }

    void TearDown() override
    {
        for (Child* c : {&sender, &receiver})
            if (c->pid > 0 && c->status < 0) {
                kill(c->pid, SIGKILL);
                waitpid(c->pid, nullptr, 0);
            }
        relay.stop = true;
        if (relay.thread.joinable())
            relay.thread.join();
        for (int fd : {console_master, console, line_master, line_slave, sv[0]})
            if (fd >= 0)
                close(fd);
        if (!dir.empty())
            std::system(("rm -rf '" + dir + "'").c_str());
    }

    // Starts ferry in dir, in a process group of its own, with stdin_fd as
    // its standard input (-1: /dev/null) and its screen in a file.
    Child start(const std::vector<std::string>& argv, const std::vector<std::pair<std::string, std::string>>& env,
                int stdin_fd, const std::string& screen, int keep)
    {
        Child c;
        c.pid = fork();
        if (c.pid == 0) {
            setpgid(0, 0);
            if (chdir(dir.c_str()) != 0)
                _exit(127);
            int out = open(screen.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(stdin_fd >= 0 ? stdin_fd : open("/dev/null", O_RDONLY), 0);
            dup2(out, 1);
            dup2(out, 2);
            exec_child(argv, env, keep);
        }
        setpgid(c.pid, c.pid);  // either side may get there first
        return c;
    }

    // The exit status (128 + signal when killed), or -1 past the time given.
    int finish(Child& c, int ms = 30000)
    {
        int status = 0;
        if (!eventually([&] { return waitpid(c.pid, &status, WNOHANG) == c.pid; }, ms))
            return -1;
        c.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return c.status;
    }

    // Holds the relay once the file is well under way, with the sender's
    // console in key mode.
    void hold_mid_file()
    {
        ASSERT_TRUE(eventually([&] { return relay.a_to_b.load() > 8000; })) << relay.a_to_b.load();
        relay.hold = true;
        ASSERT_TRUE(eventually([&] { return key_mode(console); })) << "the console never went to key mode";
    }

    std::string screen(const char* name) { return read_file(dir + "/" + name); }
};

TEST_F(FerrySignals, StopGivesTheConsoleBackAndContinueGoesOnWithTheFile)
{
    ASSERT_NO_FATAL_FAILURE(hold_mid_file());
    kill(sender.pid, SIGTSTP);
    int status = 0;
    ASSERT_TRUE(eventually([&] { return waitpid(sender.pid, &status, WUNTRACED | WNOHANG) == sender.pid; }))
        << "the sender did not stop";
    ASSERT_TRUE(WIFSTOPPED(status)) << status;
    EXPECT_TRUE(same_settings(settings(console), console_found)) << "the console is not as it was found";
    // The line keeps ferry's settings while stopped; someone changes them.
    const termios applied = settings(line_slave);
    EXPECT_EQ(applied.c_lflag & (ICANON | ECHO), 0u);
    tcsetattr(line_slave, TCSANOW, &line_found);

    kill(sender.pid, SIGCONT);
    EXPECT_TRUE(eventually([&] { return key_mode(console); })) << "the console's key mode did not come back";
    EXPECT_TRUE(eventually([&] { return same_settings(settings(line_slave), applied); }))
        << "the line's settings did not come back";
    relay.hold = false;

    EXPECT_EQ(finish(sender), 0) << screen("send.screen");
    EXPECT_EQ(finish(receiver), 0) << screen("recv.screen");
    EXPECT_EQ(read_file(dir + "/down/big.bin"), data);
    EXPECT_TRUE(same_settings(settings(console), console_found));
    EXPECT_TRUE(same_settings(settings(line_slave), line_found));
}

TEST_F(FerrySignals, QuitIsAUserAbortAndPutsEverythingBack)
{
    ASSERT_NO_FATAL_FAILURE(hold_mid_file());
    ASSERT_TRUE(std::ifstream(lock).good()) << "no lock file for " << line;
    kill(sender.pid, SIGQUIT);
    relay.hold = false;
    EXPECT_EQ(finish(sender), 254) << screen("send.screen");
    EXPECT_EQ(finish(receiver), 252) << screen("recv.screen");
    EXPECT_NE(screen("send.screen").find("\r\nUser abort\a\a\r\n"), std::string::npos) << screen("send.screen");
    EXPECT_NE(screen("recv.screen").find("\r\nTransfer terminated\a\a\r\n"), std::string::npos)
        << screen("recv.screen");
    EXPECT_TRUE(same_settings(settings(console), console_found)) << "the console is not as it was found";
    EXPECT_TRUE(same_settings(settings(line_slave), line_found)) << "the line is not as it was found";
    EXPECT_FALSE(std::ifstream(lock).good()) << "the lock file is left";
}

}  // namespace

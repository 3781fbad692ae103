// The host's line in a process of its own: the settings of a real terminal
// line come back and its lock file goes after a normal end, each ending
// signal and a lost line; ferry itself reports a line it cannot open or has
// lost, and opens at once a line whose last user was killed outright.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#if __has_include(<pty.h>)
#include <pty.h>
#else
#include <util.h>  // openpty on macOS and the BSDs
#endif
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/child_exec.h"

namespace {

struct Child {
    pid_t pid = -1;
    int out = -1;  // its standard output
    int err = -1;  // its standard error
};

// Starts program with the environment given, standard input from /dev/null
// and the descriptor keep (if any) inherited as it is.
Child spawn(const std::vector<std::string>& argv, const std::vector<std::pair<std::string, std::string>>& env,
            int keep = -1)
{
    int out[2], err[2];
    EXPECT_EQ(pipe(out), 0);
    EXPECT_EQ(pipe(err), 0);
    Child c;
    c.pid = fork();
    if (c.pid == 0) {
        int null = open("/dev/null", O_RDONLY);
        dup2(null, 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        exec_child(argv, env, keep);
    }
    close(out[1]);
    close(err[1]);
    c.out = out[0];
    c.err = err[0];
    return c;
}

std::string read_some(int fd, size_t want, int ms)
{
    std::string got;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (got.size() < want && std::chrono::steady_clock::now() < until) {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 20) <= 0)
            continue;
        char buf[512];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0)
            break;
        got.append(buf, static_cast<size_t>(n));
    }
    return got;
}

// The exit status, or -1 when it had not ended within the time given (it is
// then killed).
int finish(Child& c, int ms = 20000)
{
    int status = 0;
    for (int i = 0; i < ms / 5; ++i) {
        if (waitpid(c.pid, &status, WNOHANG) == c.pid) {
            close(c.out);
            close(c.err);
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    kill(c.pid, SIGKILL);
    waitpid(c.pid, &status, 0);
    close(c.out);
    close(c.err);
    return -1;
}

bool same_settings(const termios& a, const termios& b)
{
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
           cfgetispeed(&a) == cfgetispeed(&b) && cfgetospeed(&a) == cfgetospeed(&b) &&
           std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

TEST(HostProcess, TerminalLineComesBackAsFoundAndItsLockGoesOnEveryEnd)
{
    enum End { by_signal, normal_end, line_lost };
    struct Case {
        const char* what;
        End end;
        int signal;
        int status;
    };
    const Case cases[] = {
        {"normal end", normal_end, 0, 0},
        {"SIGINT", by_signal, SIGINT, 254},
        {"SIGTERM", by_signal, SIGTERM, 254},
        {"SIGHUP", by_signal, SIGHUP, 254},
        {"SIGQUIT", by_signal, SIGQUIT, 254},
#if !defined(__SANITIZE_THREAD__)  // no last resort there (host/signals.cpp)
        {"SIGUSR1", by_signal, SIGUSR1, 128 + SIGUSR1},  // ends it on the spot, as ever
#endif
        {"line lost", line_lost, 0, 255},
    };
    char tmpl[] = "/tmp/ferry_locks.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    for (const Case& c : cases) {
        int master, slave;
        ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
        termios found;
        ASSERT_EQ(tcgetattr(slave, &found), 0);
        const std::string line = ttyname(slave);
        const std::string lock = dir + "/LCK..pts_" + line.substr(line.rfind('/') + 1);
        Child child = spawn({LINE_CHILD}, {{"FERRY_LINE", line}, {"FERRY_SPEED", "57600"}, {"FERRY_LOCK_DIR", dir}});
        ASSERT_EQ(read_some(child.out, 6, 10000), "ready\n") << c.what << ": " << read_some(child.err, 500, 100);

        termios during;
        ASSERT_EQ(tcgetattr(slave, &during), 0);
        EXPECT_EQ(during.c_lflag & (ICANON | ECHO), 0u) << c.what;
        EXPECT_EQ(cfgetospeed(&during), static_cast<speed_t>(B57600)) << c.what;
        EXPECT_EQ(access(lock.c_str(), F_OK), 0) << c.what << ": no lock file " << lock;

        if (c.end == by_signal) {
            kill(child.pid, c.signal);
        } else if (c.end == normal_end) {
            ASSERT_EQ(write(master, "q", 1), 1);
        } else {
            close(master);  // the far end goes: the line hangs up
            master = -1;
        }
        EXPECT_EQ(finish(child), c.status) << c.what;

        if (c.end != line_lost) {  // a line that has hung up has no settings to come back to
            termios after;
            ASSERT_EQ(tcgetattr(slave, &after), 0);
            EXPECT_TRUE(same_settings(after, found)) << c.what;
        }
        EXPECT_NE(access(lock.c_str(), F_OK), 0) << c.what << ": the lock file is left";
        if (master >= 0)
            close(master);
        close(slave);
    }
    rmdir(dir.c_str());
}

class FerryBinary : public ::testing::Test {
protected:
    std::string ferry;
    void SetUp() override
    {
        const char* bin = std::getenv("FERRY_BIN");
        if (!bin)
            GTEST_SKIP() << "FERRY_BIN is not set";
        ferry = bin;
    }
};

TEST_F(FerryBinary, LineThatCannotBeOpenedEndsWithOneLineAndItsOwnStatus)
{
    struct Case {
        const char* mode;
        int status;
        std::string err;
    };
    const Case cases[] = {
        {"s", 253, "ferry: line /nonexistent/ttyS9: open: No such file or directory\n"},
        {"r", 253, "ferry: line /nonexistent/ttyS9: open: No such file or directory\n"},
        // A mode that needs no line never opens one; it only says it is none.
        {"x", 0, "ferry: \"x\" is not a mode (s sends, r receives): nothing done; ferry --help tells more\n"},
    };
    for (const Case& c : cases) {
        Child child = spawn({ferry, c.mode, "some-file"}, {{"FERRY_LINE", "/nonexistent/ttyS9"}});
        std::string err = read_some(child.err, 1000, 10000);
        EXPECT_EQ(finish(child), c.status) << c.mode;
        EXPECT_EQ(err, c.err) << c.mode;
    }
}

// A ferry killed outright (SIGKILL) cannot clean up: its lock file stays,
// and nothing it set on the terminal may keep the next run out. The next
// ferry, as the same user, opens the line at once and takes the stale lock
// over; while it runs, a third is refused by name.
TEST_F(FerryBinary, KilledOutrightItsLineOpensAtOnceForTheNextRun)
{
    int master, slave;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    const std::string line = ttyname(slave);
    ASSERT_EQ(line.rfind("/dev/pts/", 0), 0u) << line;
    char tmpl[] = "/tmp/ferry_locks.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    const std::string lock = dir + "/LCK..pts_" + line.substr(9);
    const std::vector<std::pair<std::string, std::string>> env = {{"FERRY_LINE", line}, {"FERRY_LOCK_DIR", dir}};
    auto lock_text = [&] {
        std::ifstream in(lock);
        std::string text;
        std::getline(in, text);
        return in ? text : std::string("(no lock file)");
    };
    auto pid_text = [](pid_t pid) {
        char text[16];
        std::snprintf(text, sizeof text, "%10d", static_cast<int>(pid));
        return std::string(text);
    };

    Child first = spawn({ferry, "r"}, env);
    ASSERT_NE(read_some(master, 1, 10000), "") << "no offer from the first: " << read_some(first.err, 500, 100);
    EXPECT_EQ(lock_text(), pid_text(first.pid));
#ifdef TIOCGEXCL
    int exclusive = -1;
    ASSERT_EQ(ioctl(slave, TIOCGEXCL, &exclusive), 0);
    EXPECT_EQ(exclusive, 0) << "the line is held for exclusive use, which outlives a killed ferry";
#endif
    kill(first.pid, SIGKILL);
    EXPECT_EQ(finish(first), 128 + SIGKILL);
    EXPECT_EQ(lock_text(), pid_text(first.pid));  // stale now
    read_some(master, 4096, 50);

    Child second = spawn({ferry, "r"}, env);
    const auto opened = std::chrono::steady_clock::now();
    EXPECT_NE(read_some(master, 1, 10000), "") << "no offer from the second: " << read_some(second.err, 500, 100);
    EXPECT_LT(std::chrono::steady_clock::now() - opened, std::chrono::seconds(3));
    EXPECT_EQ(lock_text(), pid_text(second.pid));

    Child third = spawn({ferry, "r"}, env);
    const std::string refused = read_some(third.err, 1000, 10000);
    EXPECT_EQ(finish(third), 253);
    EXPECT_EQ(refused, "ferry: line " + line + ": in use by process " + std::to_string(second.pid) + " (its lock file " +
                           lock + ")\n");

    kill(second.pid, SIGTERM);
    EXPECT_EQ(finish(second), 254);
    EXPECT_EQ(lock_text(), "(no lock file)");
    close(master);
    close(slave);
    rmdir(dir.c_str());
}

TEST_F(FerryBinary, LostLineEndsPromptlyWithTooManyErrors)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    Child child = spawn({ferry, "r"}, {{"FERRY_LINE", "fd:" + std::to_string(sv[0])}}, sv[0]);
    close(sv[0]);
    close(sv[1]);  // the far end is gone before a word is said
    std::string out = read_some(child.out, 4096, 5000);
    EXPECT_EQ(finish(child, 5000), 255);
    // Whichever way it notices first: the offer cannot be written, or the
    // line reads as ended.
    EXPECT_NE(out.find("\r\nLine lost: fd:" + std::to_string(sv[0]) + ": "), std::string::npos) << out;
    EXPECT_NE(out.find("Too many errors"), std::string::npos) << out;
}

}  // namespace

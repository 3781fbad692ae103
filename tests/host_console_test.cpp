// The console's input side: answers from piped input and from a terminal
// (one found raw included), keys only from a terminal, and the terminal given
// back as found.
#include <gtest/gtest.h>

#include <poll.h>
#if __has_include(<pty.h>)
#include <pty.h>
#else
#include <util.h>  // openpty on macOS and the BSDs
#endif
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "app/run.h"
#include "base/abort.h"
#include "base/console.h"
#include "host/host.h"
#include "support/host_services.h"
#include "host/keyboard.h"
#include "support/mem_channel.h"
#include "tests/support/abort_point.h"
#include "transfer/session.h"

namespace {

// Owns both ends of a pipe. A write end of -1 means it is already closed, so the destructor does
// not close it again after end(). Closing the write end is what lets the reader see the end of
// input.
struct Pipe {
    int r = -1, w = -1;
    Pipe()
    {
        int fds[2];
        EXPECT_EQ(pipe(fds), 0);
        r = fds[0];
        w = fds[1];
    }
    void put(const std::string& s) { EXPECT_EQ(write(w, s.data(), s.size()), static_cast<ssize_t>(s.size())); }
    void end()
    {
        close(w);
        w = -1;
    }
    ~Pipe()
    {
        close(r);
        if (w >= 0)
            close(w);
    }
};

// What successive reads give: the text, or "<eof>" / "<too long>".
std::vector<std::string> answers(int size, int count)
{
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i) {
        // The buffer is exactly the size passed on, so the terminating NUL has to fit in it too:
        // size 8 leaves room for 7 characters.
        std::vector<char> buf(size);
        int n = read_answer(test_session().base, buf.data(), size);
        if (n == answer_eof)
            out.push_back("<eof>");
        else if (n == answer_too_long)
            out.push_back("<too long>");
        else {
            EXPECT_EQ(buf[n], '\0');
            out.push_back(std::string(buf.data(), n));
        }
    }
    return out;
}

// Each test gets a freshly set up host and a new session. Afterwards the terminal is restored
// first, then the console is pointed back at standard input, since a test closes the descriptor it
// had opened, and a noted interrupt is cleared so that it cannot end a wait in the next test.
class HostConsoleTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        host_init(test_host());
        host_attach(test_host(), test_session_new().base);
    }
    void TearDown() override
    {
        console_restore();
        console_open(0);
        clear_interrupt();
    }
};

TEST_F(HostConsoleTest, AnswersFromPipedInput)
{
    struct Case {
        std::string input;
        int size;
        std::vector<std::string> expect;
    };
    // With size 8, "1234567" just fits and "12345678" does not. The rest of a line that is too
    // long is skipped, so the next read gives "next" and not a tail. A last line without a line
    // end still counts as an answer, and the end of input is reported again on each further read.
    const Case cases[] = {
        {"yes\nno\r\n", 8, {"yes", "no", "<eof>", "<eof>"}},
        {"\n", 8, {"", "<eof>"}},
        {"1234567\n12345678\nnext\n", 8, {"1234567", "<too long>", "next", "<eof>"}},
        {std::string(3000, 'x') + "\nafter\n", 8, {"<too long>", "after", "<eof>"}},
        {"no line end", 32, {"no line end", "<eof>"}},
        {"", 8, {"<eof>"}},
    };
    for (const Case& c : cases) {
        Pipe in;
        console_open(in.r);
        // Fed from a second thread, so that the reader may wait on an empty pipe and the writer on
        // a full one without either blocking the test.
        std::thread feed([&] {
            in.put(c.input);
            in.end();
        });
        EXPECT_EQ(answers(c.size, static_cast<int>(c.expect.size())), c.expect) << c.input.substr(0, 40);
        feed.join();
    }
}

TEST_F(HostConsoleTest, InterruptEndsTheWaitForAnAnswer)
{
    Session& s = test_session();
    Pipe in;  // nothing is ever typed
    console_open(in.r);
    // The pipe's write end stays open, so the read meets neither text nor end of input, and only
    // the interrupt can end it. The pause gives the read time to start waiting.
    std::thread later([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        note_interrupt();
        wake_now();  // as the host's signal handler does
    });
    const int code = run_until_abort(s, [] {
        char buf[16];
        read_answer(test_session().base, buf, sizeof buf);
    });
    later.join();
    EXPECT_EQ(code, code_user);
}

TEST_F(HostConsoleTest, KeysAreNeverTakenFromPipedInput)
{
    Pipe in;
    console_open(in.r);
    // Input is ready before the key check, so the 0 is not for want of a byte; the answer read
    // last shows that the check consumed nothing.
    in.put("y\n");
    EXPECT_EQ(console_input(), 0);
    EXPECT_EQ(console_key_fd(), -1);
    EXPECT_EQ(answers(8, 1), std::vector<std::string>{"y"});
}

TEST_F(HostConsoleTest, TerminalGivesKeysWithoutEchoAndComesBackAsFound)
{
    int master, slave;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    termios found;
    ASSERT_EQ(tcgetattr(slave, &found), 0);
    console_open(slave);

    EXPECT_EQ(console_input(), 0);  // nothing typed yet; now in key mode
    EXPECT_EQ(console_key_fd(), slave);
    ASSERT_EQ(write(master, "k", 1), 1);
    uint16_t key = 0;
    // 0 means no key yet; the byte may take a moment to cross the pty, so this polls for about two
    // seconds at most.
    for (int i = 0; i < 2000 && key == 0; ++i) {
        key = console_input();
        if (!key)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(key, 'k');
    pollfd echo = {master, POLLIN, 0};
    EXPECT_EQ(poll(&echo, 1, 50), 0) << "the key was echoed";

    // A prompt gets the terminal's own line mode back.
    ASSERT_EQ(write(master, "answer\n", 7), 7);
    EXPECT_EQ(answers(16, 1), std::vector<std::string>{"answer"});

    // The prompt left the terminal in line mode; this call enters key mode again, so that the
    // restore has something to undo.
    console_input();
    console_restore();
    termios now;
    ASSERT_EQ(tcgetattr(slave, &now), 0);
    EXPECT_EQ(now.c_lflag, found.c_lflag);
    EXPECT_EQ(now.c_cc[VMIN], found.c_cc[VMIN]);
    EXPECT_EQ(now.c_cc[VTIME], found.c_cc[VTIME]);
    close(master);
    close(slave);
}

// A terminal program leaves its terminal raw while it runs the transfer
// program: an answer must still be seen as typed and end at Enter.
TEST_F(HostConsoleTest, TerminalFoundRawIsAnsweredInLineModeWithEcho)
{
    Session& s = test_session();
    int master, slave;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    termios raw;
    ASSERT_EQ(tcgetattr(slave, &raw), 0);
    cfmakeraw(&raw);
    raw.c_lflag |= ISIG;  // as the terminal program has it, so Ctrl-C still interrupts
    ASSERT_EQ(tcsetattr(slave, TCSANOW, &raw), 0);
    // Read back because tcsetattr succeeds even if only some of the changes were made; the
    // comparison at the end needs what the terminal really holds.
    ASSERT_EQ(tcgetattr(slave, &raw), 0);
    console_open(slave);

    std::atomic<bool> answered{false};
    std::thread user([&] {
        termios now;
        // The terminal was found without ICANON, so its appearance shows that the prompt has set
        // line mode. Typed any earlier, the answer would meet the raw settings.
        for (int i = 0; i < 2000 && !(tcgetattr(slave, &now) == 0 && (now.c_lflag & ICANON)); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // Enter sends a carriage return, which ends the line only if input translation, cleared by
        // cfmakeraw, is on again.
        EXPECT_EQ(write(master, "yes\r", 4), 4);
        for (int i = 0; i < 2000 && !answered; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (!answered) {
            note_interrupt();  // the answer never ended: stop waiting for it
            wake_now();
        }
    });
    std::vector<std::string> got;
    if (run_until_abort(s, [&] { got = answers(16, 1); }))
        got = {"<never ended>"};
    // Set before the join, or the thread would wait out its time and note an interrupt nobody
    // takes.
    answered = true;
    user.join();
    EXPECT_EQ(got, std::vector<std::string>{"yes"});
    std::string echo;
    pollfd p = {master, POLLIN, 0};
    while (echo.find('\n') == std::string::npos && poll(&p, 1, 1000) == 1) {
        char c;
        if (read(master, &c, 1) != 1)
            break;
        echo += c;
    }
    // The carriage return before the newline comes from output processing, which raw mode had off
    // as well.
    EXPECT_EQ(echo, "yes\r\n");

    console_restore();
    termios now;
    ASSERT_EQ(tcgetattr(slave, &now), 0);
    EXPECT_EQ(now.c_lflag, raw.c_lflag);
    EXPECT_EQ(now.c_iflag, raw.c_iflag);
    EXPECT_EQ(now.c_oflag, raw.c_oflag);
    close(master);
    close(slave);
}

}  // namespace

#include "host/keyboard.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "base/abort.h"
#include "base/console.h"
#include "host/signals.h"
#include "host/wake.h"

// The main routine's console (host_use), reached by the signal handlers too.
static HostConsole* console_at = nullptr;

void console_use(HostConsole* console) { console_at = console; }

// Without a console (none handed over) there are no keys and no answers.
void console_open(int fd)
{
    if (!console_at)
        return;
    if (console_at->owned)
        close(console_at->in_fd);
    Base* const base = console_at->base;  // the run's, kept across a reopen
    *console_at = HostConsole{};
    console_at->base = base;
    console_at->in_fd = fd;
    console_at->is_tty = fd >= 0 && isatty(fd) && tcgetattr(fd, &console_at->found) == 0;
}

void console_open_tty()
{
    if (!console_at)
        return;
    console_open(open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC));
    console_at->owned = console_at->in_fd >= 0;
}

// A job in the background must leave its terminal alone: setting it would
// stop the process, and the keys are the foreground job's. A terminal that
// is not the controlling one has no jobs.
static int in_foreground()
{
    const pid_t foreground = tcgetpgrp(console_at->in_fd);
    return foreground < 0 || foreground == getpgrp();
}

// The terminal's settings for a mode.
static termios settings_for(int mode)
{
    termios t = console_at->found;
    if (mode == mode_keys) {
        t.c_lflag &= ~(ICANON | ECHO | ECHONL);
        t.c_cc[VMIN] = 0;
        t.c_cc[VTIME] = 0;
    } else if (mode == mode_answer) {
        // A terminal found raw (a terminal program's, while it runs this
        // one) would take an answer unseen, and its Enter as CR.
        t.c_lflag |= ICANON | ECHO | ECHOE | ECHOK;
        t.c_iflag |= ICRNL;
        t.c_iflag &= ~(INLCR | IGNCR);
        t.c_oflag |= OPOST | ONLCR;
        t.c_cc[VEOF] = 4;  // Ctrl-D; where VEOF is VMIN, raw mode left 1 there
    }
    return t;
}

static void set_mode(int mode)
{
    if (!console_at || !console_at->is_tty || console_at->dead)
        return;
    // A terminal in line mode as found answers as found.
    if (mode == mode_answer && (console_at->found.c_lflag & ICANON))
        mode = mode_found;
    // After a stop and continue the shell may have set the terminal its way.
    if (console_at->continued) {
        console_at->continued = 0;
        console_at->mode = -1;
    }
    if (console_at->mode == mode || !in_foreground())
        return;
    const termios t = settings_for(mode);
    // TCSANOW: keys typed ahead must survive the switch.
    if (tcsetattr(console_at->in_fd, TCSANOW, &t) == 0)
        console_at->mode = mode;
}

void console_restore() { set_mode(mode_found); }

void console_restore_now()
{
    if (console_at && console_at->is_tty && console_at->mode != mode_found)
        tcsetattr(console_at->in_fd, TCSANOW, &console_at->found);
}

void console_continued()
{
    if (console_at)
        console_at->continued = 1;
}

uint16_t console_input()
{
    if (!console_at || !console_at->is_tty || console_at->dead)
        return 0;
    set_mode(mode_keys);
    if (console_at->mode != mode_keys)
        return 0;
    unsigned char c;
    ssize_t n = read(console_at->in_fd, &c, 1);
    if (n == 1)
        return c;
    if (n < 0 && errno != EINTR && errno != EAGAIN)
        console_at->dead = 1;
    return 0;
}

int console_key_fd() { return console_at && console_at->is_tty && !console_at->dead ? console_at->in_fd : -1; }

void console_hung_up()
{
    if (console_at)
        console_at->dead = 1;
}

// The next character of input, or -1 at its end. Sleeps in poll, and leaves
// through abort_user as soon as an interrupt is pending.
static int next_char()
{
    if (!console_at)
        return -1;
    HostConsole& con = *console_at;
    while (con.ahead_pos >= con.ahead_len) {
        if (con.at_eof || con.in_fd < 0)
            return -1;
        check_interrupt(*con.base);
        signals_take();  // Ctrl-Z at a prompt
        pollfd fds[2] = {{con.in_fd, POLLIN, 0}, {wake_fd(), POLLIN, 0}};
        int r = poll(fds, wake_fd() >= 0 ? 2 : 1, 1000);
        wake_drain();
        check_interrupt(*con.base);
        if (r <= 0 || !(fds[0].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)))
            continue;
        ssize_t n = read(con.in_fd, con.ahead, sizeof con.ahead);
        if (n > 0) {
            con.ahead_len = static_cast<int>(n);
            con.ahead_pos = 0;
        } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
            con.at_eof = 1;
        }
    }
    return static_cast<unsigned char>(con.ahead[con.ahead_pos++]);
}

static int next_answer_char(void*) { return next_char(); }

int console_answer(char* buf, int size)
{
    // A prompt is answered with the terminal's own line editing and echo.
    set_mode(mode_answer);
    return gather_answer(next_answer_char, nullptr, buf, size);
}

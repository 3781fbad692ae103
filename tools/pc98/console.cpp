// The console: what the program writes goes to standard output as it is
// (the PC-98 console's CR, BS, BEL and ESC [ K pass through to the
// terminal) and onto an 80 by 25 screen kept for the failure report. Keys
// come from a script (--keys) or from standard input when it is a terminal.
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "tools/pc98/machine.h"

namespace pc98 {

static void scroll(Machine& m)
{
    std::memmove(m.screen[0], m.screen[1], sizeof m.screen - sizeof m.screen[0]);
    std::memset(m.screen[24], ' ', sizeof m.screen[24]);
}

static void new_line(Machine& m)
{
    if (++m.row == 25) {
        scroll(m);
        m.row = 24;
    }
}

// ESC [ ... letter: only K (erase to the end of the line) changes the
// screen kept here; the others pass through to the terminal alone.
static void screen_escape(Machine& m, uint8_t c)
{
    m.escape.push_back(char(c));
    if (m.escape.size() == 2 && c != '[') {
        m.escape.clear();
        return;
    }
    if (m.escape.size() < 3 || !((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')))
        return;
    if (c == 'K')
        std::memset(&m.screen[m.row][m.col], ' ', size_t(80 - m.col));
    m.escape.clear();
}

static void screen_put(Machine& m, uint8_t c)
{
    if (!m.escape.empty()) {
        screen_escape(m, c);
        return;
    }
    switch (c) {
    case 0x1B: m.escape.push_back(char(c)); return;
    case '\r': m.col = 0; return;
    case '\n': new_line(m); return;
    case '\b':
        if (m.col > 0)
            --m.col;
        return;
    case 0x07: return;
    case '\t': m.col = std::min(79, (m.col / 8 + 1) * 8); return;
    default: break;
    }
    if (m.col == 80) {
        m.col = 0;
        new_line(m);
    }
    m.screen[m.row][m.col++] = c;
}

// An answer's keys are typed once its prompt has been shown, as a user
// would type them; what was shown before the last answer does not count.
static void watch_prompts(Machine& m, const uint8_t* p, size_t n)
{
    if (m.answers.empty())
        return;
    m.shown.append(reinterpret_cast<const char*>(p), n);
    for (;;) {
        if (m.answers.empty())
            break;
        const size_t at = m.shown.find(m.answers.front().first);
        if (at == std::string::npos)
            break;
        for (const char c : m.answers.front().second) {
            if (c == 0x03)
                m.ctrl_c_pending = true;  // the STOP key, not a key to read
            else
                m.keys.push_back(c);
        }
        m.shown.erase(0, at + m.answers.front().first.size());
        m.answers.erase(m.answers.begin());
    }
    if (m.shown.size() > 4096)
        m.shown.erase(0, m.shown.size() - 1024);
}

void console_out(Machine& m, const uint8_t* p, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        screen_put(m, p[i]);
    watch_prompts(m, p, n);
    size_t done = 0;
    while (done < n) {
        const ssize_t put = write(1, p + done, n - done);
        if (put <= 0)
            break;
        done += size_t(put);
    }
}

void screen_dump(const Machine& m, FILE* out)
{
    int last = 24;
    while (last > m.row && std::string(reinterpret_cast<const char*>(m.screen[last]), 80).find_first_not_of(' ') ==
                               std::string::npos)
        --last;
    fprintf(out, "--- screen\n");
    for (int r = 0; r <= last; ++r) {
        std::string line(reinterpret_cast<const char*>(m.screen[r]), 80);
        line.erase(line.find_last_not_of(' ') + 1);
        fprintf(out, "|%s\n", line.c_str());
    }
}

void console_start(Machine& m)
{
    std::memset(m.screen, ' ', sizeof m.screen);
    if (m.keys_script || !isatty(0))
        return;
    m.keys_from_tty = true;
    if (tcgetattr(0, &m.saved_tty) == 0) {
        termios raw = m.saved_tty;
        raw.c_lflag &= ~tcflag_t(ICANON | ECHO | ISIG);
        raw.c_iflag &= ~tcflag_t(ICRNL | IXON);
        raw.c_cc[VMIN] = 0;
        raw.c_cc[VTIME] = 0;
        m.tty_raw = tcsetattr(0, TCSANOW, &raw) == 0;
    }
}

void console_end(Machine& m)
{
    if (m.tty_raw)
        tcsetattr(0, TCSANOW, &m.saved_tty);
    m.tty_raw = false;
}

// A Ctrl-C typed on the terminal is the machine's Ctrl-C (STOP), not a key.
void keys_poll(Machine& m)
{
    if (!m.keys_from_tty)
        return;
    uint8_t buf[64];
    const ssize_t got = read(0, buf, sizeof buf);
    for (ssize_t i = 0; i < got; ++i) {
        if (buf[i] == 0x03)
            m.ctrl_c_pending = true;
        else
            m.keys.push_back(char(buf[i]));
    }
}

int key_take(Machine& m)
{
    if (m.keys.empty())
        return -1;
    const uint8_t c = uint8_t(m.keys[0]);
    m.keys.erase(0, 1);
    return c;
}

bool keys_may_come(const Machine& m) { return m.keys_from_tty || !m.keys.empty() || !m.answers.empty(); }

}  // namespace pc98

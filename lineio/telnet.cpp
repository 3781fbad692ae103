#include "lineio/telnet.h"

#include <cstdio>
#include <cstring>

#include "base/abort.h"

namespace telnet {

enum { in_data, in_iac, in_option, in_sb, in_sb_iac };

// ---- Receiving ------------------------------------------------------------

// Which of this end's options an option number is, or -1: the ones this end
// does not do are refused.
static int our_side(uint8_t option)
{
    switch (option) {
    case BINARY: return side_binary;
    case SGA: return side_sga;
    case COM_PORT: return side_com_port;
    default: return -1;
    }
}

// The server's options that this end lets it do.
static int his_side(uint8_t option)
{
    switch (option) {
    case BINARY: return side_binary;
    case SGA: return side_sga;
    default: return -1;
    }
}

static void reply(Parser& p, uint8_t verb, uint8_t option)
{
    if (p.reply_len + 3 > reply_max)
        return;  // a flood of requests: the rest go unanswered
    p.reply[p.reply_len++] = IAC;
    p.reply[p.reply_len++] = verb;
    p.reply[p.reply_len++] = option;
}

// Each side of an option changes only on a request that would change it, and
// is answered only then, so the two ends cannot loop; a request of ours is
// answered by the server's first word on that option.
static void negotiate_option(Parser& p, uint8_t verb, uint8_t option)
{
    const int ours = verb == DO || verb == DONT;
    const int side = ours ? our_side(option) : his_side(option);
    const int yes = verb == DO || verb == WILL;
    if (side < 0) {
        if (yes)
            reply(p, ours ? WONT : DONT, option);
        return;
    }
    Option& o = ours ? p.us[side] : p.him[side];
    if (yes && !o.on) {
        o.on = 1;
        if (!o.asked)
            reply(p, ours ? WILL : DO, option);
    } else if (!yes && o.on) {
        o.on = 0;
        reply(p, ours ? WONT : DONT, option);
    }
    o.asked = 0;
    o.answered = 1;
}

static void subnegotiation(Parser& p)
{
    if (p.sb_long || p.sb_len < 2 || p.sb[0] != COM_PORT)
        return;
    const int command = p.sb[1] - answer_offset;
    if (command < SET_BAUDRATE || command > SET_CONTROL)
        return;  // notifications and what this end never asked for
    uint32_t value = 0;
    for (int i = 2; i < p.sb_len && i < 6; ++i)
        value = value << 8 | p.sb[i];
    p.answer[command] = value;
    p.answered[command] = 1;
}

static void sb_add(Parser& p, uint8_t c)
{
    if (p.sb_len < sb_max)
        p.sb[p.sb_len++] = c;
    else
        p.sb_long = 1;
}

// The byte after an IAC outside a subnegotiation.
static void command(Parser& p, uint8_t c)
{
    if (c == WILL || c == WONT || c == DO || c == DONT) {
        p.verb = c;
        p.state = in_option;
    } else if (c == SB) {
        p.sb_len = 0;
        p.sb_long = 0;
        p.state = in_sb;
    } else {
        p.state = in_data;  // NOP, GA, a stray SE and the like: nothing to do
    }
}

int filter(Parser& p, const uint8_t* in, int n, uint8_t* out)
{
    int got = 0;
    for (int i = 0; i < n; ++i) {
        const uint8_t c = in[i];
        switch (p.state) {
        case in_data:
            if (c == IAC)
                p.state = in_iac;
            else
                out[got++] = c;
            break;
        case in_iac:
            if (c == IAC) {
                out[got++] = c;
                p.state = in_data;
            } else {
                command(p, c);
            }
            break;
        case in_option:
            negotiate_option(p, p.verb, c);
            p.state = in_data;
            break;
        case in_sb:
            if (c == IAC)
                p.state = in_sb_iac;
            else
                sb_add(p, c);
            break;
        case in_sb_iac:
            if (c == IAC) {
                sb_add(p, c);
                p.state = in_sb;
            } else if (c == SE) {
                subnegotiation(p);
                p.state = in_data;
            } else {
                command(p, c);  // an unended subnegotiation: dropped
            }
            break;
        }
    }
    return got;
}

// ---- Sending --------------------------------------------------------------

int escape(const uint8_t* in, int n, uint8_t* out, int cap, int* used)
{
    int w = 0, i = 0;
    for (; i < n; ++i) {
        const int size = in[i] == IAC ? 2 : 1;
        if (w + size > cap)
            break;
        out[w++] = in[i];
        if (size == 2)
            out[w++] = IAC;
    }
    *used = i;
    return w;
}

int send_escaped(const uint8_t* p, int n, int (*send)(void* ctx, const uint8_t* p, int n), void* ctx)
{
    uint8_t out[2 * 1024];
    while (n > 0) {
        int used = 0;
        const int w = escape(p, n, out, static_cast<int>(sizeof out), &used);
        if (send(ctx, out, w) < 0)
            return -1;
        p += used;
        n -= used;
    }
    return 0;
}

static int ask(Option& o, uint8_t verb, uint8_t option, uint8_t* out)
{
    o.asked = 1;
    out[0] = IAC;
    out[1] = verb;
    out[2] = option;
    return 3;
}

int build_asks(Parser& p, uint8_t* out)
{
    int n = 0;
    n += ask(p.us[side_binary], WILL, BINARY, out + n);
    n += ask(p.him[side_binary], DO, BINARY, out + n);
    n += ask(p.us[side_sga], WILL, SGA, out + n);
    n += ask(p.him[side_sga], DO, SGA, out + n);
    n += ask(p.us[side_com_port], WILL, COM_PORT, out + n);
    return n;
}

int build_command(uint8_t command, const uint8_t* value, int len, uint8_t* out)
{
    int n = 0;
    out[n++] = IAC;
    out[n++] = SB;
    out[n++] = COM_PORT;
    out[n++] = command;
    int used = 0;
    n += escape(value, len, out + n, 2 * len, &used);
    out[n++] = IAC;
    out[n++] = SE;
    return n;
}

int port_number(const char* text)
{
    if (!text || !*text)
        return -1;
    long v = 0;
    for (const char* c = text; *c; ++c) {
        if (*c < '0' || *c > '9')
            return -1;
        v = v * 10 + (*c - '0');
        if (v > 65535)
            return -1;
    }
    return v >= 1 ? static_cast<int>(v) : -1;
}

// ---- The negotiation at open ------------------------------------------------

// A setting this end asks of the line.
struct Want {
    uint8_t command;
    uint32_t value;
};

enum { want_count = SET_CONTROL };

// The words the POSIX line has always given for an interrupted call, so
// both platforms say the same.
static int interrupted(char* why, size_t cap, const char* call)
{
    std::snprintf(why, cap, "%s: Interrupted system call", call);
    return -1;
}

// The options this end cannot go without.
struct Needed {
    int ours;
    int side;
    const char* name;
    const char* refusal;
};

static const Needed needed[] = {
    {1, side_binary, "BINARY", "DONT"},
    {0, side_binary, "BINARY", "WONT"},
    {1, side_com_port, "COM-PORT-OPTION", "DONT"},
};

static const char* option_missing(const Parser& p, char* text, size_t cap)
{
    for (const Needed& n : needed) {
        const Option& o = n.ours ? p.us[n.side] : p.him[n.side];
        if (!o.answered) {
            std::snprintf(text, cap, "%s %s", n.ours ? "WILL" : "DO", n.name);
            return text;
        }
    }
    return nullptr;
}

struct Named {
    uint8_t command;
    uint32_t value;
    const char* name;
};

static const Named named[] = {
    {SET_PARITY, 1, "no parity"},          {SET_PARITY, 2, "odd parity"},
    {SET_PARITY, 3, "even parity"},        {SET_PARITY, 4, "mark parity"},
    {SET_PARITY, 5, "space parity"},       {SET_STOPSIZE, 1, "1 stop bit"},
    {SET_STOPSIZE, 2, "2 stop bits"},      {SET_STOPSIZE, 3, "1.5 stop bits"},
    {SET_CONTROL, 1, "no flow control"},   {SET_CONTROL, 2, "XON/XOFF flow control"},
    {SET_CONTROL, 3, "hardware flow control"},
};

// A setting or an answer in words.
static void setting_name(uint8_t command, uint32_t value, char* text, size_t cap)
{
    const unsigned long v = value;
    if (command == SET_BAUDRATE && value == 0) {
        std::snprintf(text, cap, "the question of the speed");
        return;
    }
    if (command == SET_BAUDRATE || command == SET_DATASIZE) {
        std::snprintf(text, cap, command == SET_BAUDRATE ? "%lu baud" : "%lu data bits", v);
        return;
    }
    for (const Named& n : named) {
        if (n.command == command && n.value == value) {
            std::snprintf(text, cap, "%s", n.name);
            return;
        }
    }
    std::snprintf(text, cap, "value %lu of command %u", v, command);
}

static const char* setting_missing(const Parser& p, const Want* wants, char* text, size_t cap)
{
    for (int i = 0; i < want_count; ++i) {
        const Want& w = wants[i];
        if (!p.answered[w.command]) {
            char name[64];
            setting_name(w.command, w.value, name, sizeof name);
            std::snprintf(text, cap, w.value || w.command != SET_BAUDRATE ? "the setting %s" : "%s", name);
            return text;
        }
    }
    return nullptr;
}

// Reads what the server sent: its commands into p, its data held until the
// driver is installed. Returns 0, or -1 with why.
static int take(Parser& p, const Connection& c, int wait_ms, char* why, size_t cap)
{
    uint8_t buf[512];
    const int got = c.receive(c.ctx, buf, static_cast<int>(sizeof buf), wait_ms, why, cap);
    if (got == closed) {
        std::snprintf(why, cap, "telnet negotiation: the server closed the connection");
        return -1;
    }
    if (got < 0)
        return -1;
    const int data = filter(p, buf, got, buf);
    // Past the room a real line with no one listening would lose them too.
    const int room = held_max - p.held_len;
    const int keep = data < room ? data : room;
    std::memcpy(p.held + p.held_len, buf, static_cast<size_t>(keep));
    p.held_len += keep;
    return 0;
}

// Reads and answers the server until what is awaited has come (the options,
// or with wants the answers to those settings), the time is up, Ctrl-C
// arrives or the connection fails.
static int await(Parser& p, const Connection& c, long until, const Want* wants, char* why, size_t cap)
{
    char text[96];
    for (;;) {
        if (p.reply_len) {
            const int n = p.reply_len;
            p.reply_len = 0;
            if (c.send(c.ctx, p.reply, n, why, cap) < 0)
                return -1;
        }
        const char* missing =
            wants ? setting_missing(p, wants, text, sizeof text) : option_missing(p, text, sizeof text);
        if (!missing)
            return 0;
        const long left = until - c.now_ms(c.ctx);
        if (left <= 0) {
            std::snprintf(why, cap, "telnet negotiation: no answer from the server to %s", missing);
            return -1;
        }
        if (interrupt_pending())
            return interrupted(why, cap, "telnet negotiation");
        if (take(p, c, static_cast<int>(left < 200 ? left : 200), why, cap) < 0)
            return -1;
    }
}

static int options_agreed(const Parser& p, char* why, size_t cap)
{
    for (const Needed& n : needed) {
        const Option& o = n.ours ? p.us[n.side] : p.him[n.side];
        if (!o.on) {
            std::snprintf(why, cap, "the server does not agree to %s (it answered %s %s)", n.name, n.refusal,
                          n.name);
            return -1;
        }
    }
    return 0;
}

static int settings_taken(const Parser& p, const Want* wants, char* why, size_t cap)
{
    for (int i = 0; i < want_count; ++i) {
        const Want& w = wants[i];
        const uint32_t got = p.answer[w.command];
        if (w.command == SET_BAUDRATE && w.value == 0)
            continue;  // asked, not set: whatever the server has
        if (got == w.value)
            continue;
        char want_name[64], got_name[64];
        setting_name(w.command, w.value, want_name, sizeof want_name);
        if (w.command == SET_BAUDRATE)
            std::snprintf(got_name, sizeof got_name, "%lu", static_cast<unsigned long>(got));
        else
            setting_name(w.command, got, got_name, sizeof got_name);
        std::snprintf(why, cap, "the server did not take the setting: %s (it answered %s)", want_name, got_name);
        return -1;
    }
    return 0;
}

long negotiate(Parser& p, const Connection& c, uint32_t baud, int limit_ms, char* why, size_t cap)
{
    const long until = c.now_ms(c.ctx) + limit_ms;
    uint8_t out[128];
    int n = build_asks(p, out);
    if (c.send(c.ctx, out, n, why, cap) < 0 || await(p, c, until, nullptr, why, cap) < 0 ||
        options_agreed(p, why, cap) < 0)
        return -1;

    const Want wants[want_count] = {
        {SET_BAUDRATE, baud}, {SET_DATASIZE, 8},         {SET_PARITY, PARITY_OFF},
        {SET_STOPSIZE, STOPSIZE_1}, {SET_CONTROL, CONTROL_NONE},
    };
    n = 0;
    for (const Want& w : wants) {
        uint8_t value[4] = {static_cast<uint8_t>(w.value >> 24), static_cast<uint8_t>(w.value >> 16),
                            static_cast<uint8_t>(w.value >> 8), static_cast<uint8_t>(w.value)};
        // The speed takes four bytes, every other setting one.
        n += w.command == SET_BAUDRATE ? build_command(w.command, value, 4, out + n)
                                       : build_command(w.command, value + 3, 1, out + n);
    }
    if (c.send(c.ctx, out, n, why, cap) < 0 || await(p, c, until, wants, why, cap) < 0 ||
        settings_taken(p, wants, why, cap) < 0)
        return -1;
    return static_cast<long>(p.answer[SET_BAUDRATE]);
}

}  // namespace telnet

#include "packet/line.h"

#include <cstdio>
#include <cstring>

#include "base/abort.h"
#include "base/console.h"
#include "base/options.h"
#include "packet/channel.h"
#include "packet/log.h"

void link_init(Link& link)
{
    std::memset(&link, 0, sizeof link);
    link.last_read = link.packet_line;
}

// The line and its CR in one write: the same characters on the line, and the
// host hands them on together, so the peer gets a whole line at once.
static void send_with_cr(Link& link, const char* text)
{
    uint8_t* out = link.out;
    size_t n = std::strlen(text);
    if (n > fast_line_limit)
        n = fast_line_limit;
    std::memcpy(out, text, n);
    out[n] = '\r';
    // After a line the peer took nothing of, the lines before the next wait
    // would only wait as long again: they are dropped, and that wait counts
    // the time-out once.
    if (link.state.send_failed)
        return;
    if (serial_write(link, out, static_cast<uint16_t>(n + 1)) < n + 1) {
        log_event(link, "> the line took nothing for %d seconds", line_wait_seconds);
        link.state.send_failed = 1;
    }
}

void send_line(Link& link, const char* text, int seven_bit)
{
    log_sent(link, text, seven_bit);
    send_with_cr(link, text);
}

void send_fast_line(Link& link, const char* text, const uint8_t* frame, int n)
{
    log_fast(link, '>', text, frame, n);
    send_with_cr(link, text);
}

// A line that has ended for good cannot bring a reply: say why and give up now
// rather than sitting out ten time-outs.
[[noreturn]] static void lost_line_ends_run(Link& link)
{
    con_printf(*link.base, "\r\nLine lost: %s\r\n", serial_lost_reason(link));
    abort_errors(*link.base);
}

int16_t wait_serial_input(Link& link, uint8_t* destination, int16_t max, int64_t quiet_ms)
{
    const int32_t deadline = clock_seconds(*link.base) + line_wait_seconds;
    const int64_t quiet_at = quiet_ms >= 0 ? clock_ms(*link.base) + quiet_ms : -1;
    if (link.state.send_failed) {
        link.state.send_failed = 0;
        check_interrupt(*link.base);
        return timed_out;
    }
    for (;;) {
        if (clock_seconds(*link.base) >= deadline)
            return timed_out;
        if (console_key(link) == 3)
            abort_user(*link.base);
        check_interrupt(*link.base);
        uint16_t pending = serial_pending(link);
        if (pending > 0) {
            uint16_t n = pending < max ? pending : static_cast<uint16_t>(max);
            serial_read(link, destination, n);
            return static_cast<int16_t>(n);
        }
        if (serial_lost(link))
            lost_line_ends_run(link);
        if (quiet_at >= 0 && clock_ms(*link.base) >= quiet_at)
            return line_quiet;
        serial_idle(link, deadline, quiet_at);
    }
}

// The line reader, going on from the stored characters already in buffer.
static int16_t read_line(Link& link, char* buffer, int16_t limit, int16_t* stored, int64_t quiet_ms)
{
    if (limit <= 0)
        return 0;
    for (;;) {
        if (link.state.count <= 0) {
            link.state.next = 0;
            link.state.count = wait_serial_input(link, link.state.staging, staging_bytes, quiet_ms);
            if (link.state.count < 0) {
                int16_t r = link.state.count;
                link.state.count = 0;
                return r;
            }
        }
        uint8_t c = link.state.staging[link.state.next++];
        --link.state.count;
        if (c == '\0')
            continue;
        if (c == '\r') {
            buffer[*stored] = '\0';
            return 0;
        }
        buffer[(*stored)++] = static_cast<char>(c);
        if (*stored == limit) {
            buffer[*stored] = '\0';
            return 0;
        }
    }
}

int16_t receive_line(Link& link, char* buffer, int16_t limit)
{
    int16_t stored = 0;
    return read_line(link, buffer, limit, &stored, -1);
}

// A line into buffer, going on from the part held at the last quiet return
// and holding the part read by this one; empty after a time-out.
static int16_t read_held_line(Link& link, char* buffer, int16_t limit, int16_t& held, int64_t quiet_ms)
{
    int16_t stored = held;
    held = 0;
    const int16_t r = read_line(link, buffer, limit, &stored, quiet_ms);
    if (r == line_quiet)
        held = stored;
    else if (r < 0)
        buffer[0] = '\0';
    return r;
}

void describe_line(Link& link, char* out, size_t size)
{
    const int bps = serial_speed(link);
    if (bps > 0)
        std::snprintf(out, size, "%s at %d baud", link.line.name, bps);
    else
        std::snprintf(out, size, "%s (speed not known)", link.line.name);
}

// Counts what came. The first line wait that passes while nothing has come
// names the line on the screen, once: a user whose other end is not there
// (or who gave the wrong line) learns which line is waited on, rather than
// watching a silent run end after ten line waits.
static void note_heard(Link& link, int16_t result)
{
    if (result == bad_check)
        ++link.heard.bad;
    else if (result >= 0)
        ++link.heard.lines;
    if (result != timed_out || link.heard.told || link.heard.lines || link.heard.bad || !link.line.name[0])
        return;
    link.heard.told = 1;
    if (link.base->opt.quiet)
        return;
    char line[320];
    describe_line(link, line, sizeof line);
    // Below a line that shows text ("..Hand shaking"), not over it.
    con_printf(*link.base, "%s\r..Waiting on %s: nothing from the other end yet%s\r\n",
               con_line_shown(*link.base) ? "\r\n" : "", line, erase_to_eol);
}

int16_t receive_packet(Link& link, Packet& packet, int seven_bit, int64_t quiet_ms)
{
    link.last_read = link.packet_line;
    const int16_t limit = link.packet_lines_whole ? static_cast<int16_t>(fast_line_limit) : static_cast<int16_t>(line_limit);
    const int16_t r = read_held_line(link, link.packet_line, limit, link.state.held, quiet_ms);
    if (r == line_quiet)
        return r;
    if (r < 0) {
        log_received(link, link.packet_line, r, packet, seven_bit);
        note_heard(link, r);
        return r;
    }
    int16_t check = seven_bit ? decode_seven(link.packet_line, packet) : decode_six(link.packet_line, packet);
    const int16_t result = check < 0 ? static_cast<int16_t>(bad_check) : packet.length();
    log_received(link, link.packet_line, result, packet, seven_bit);
    note_heard(link, result);
    return result;
}

int16_t receive_fast(Link& link, uint8_t* frame, int64_t quiet_ms)
{
    link.last_read = link.fast_line;
    const int16_t r = read_held_line(link, link.fast_line, fast_line_limit, link.state.fast_held, quiet_ms);
    if (r == line_quiet)
        return r;
    if (r < 0) {
        log_event(link, "< time-out: nothing for %d seconds", line_wait_seconds);
        note_heard(link, r);
        return r;
    }
    const int n = fast_decode(link.fast_line, frame);
    log_fast(link, '<', link.fast_line, n >= 0 ? frame : nullptr, n);
    const int16_t result = n >= 0 ? static_cast<int16_t>(n) : static_cast<int16_t>(bad_check);
    note_heard(link, result);
    return result;
}

const char* last_line(Link& link) { return link.last_read ? link.last_read : link.packet_line; }

void read_long_lines_whole(Link& link, int on) { link.packet_lines_whole = on; }

int take_waiting_line(Link& link, const char* text)
{
    if (std::strlen(text) >= static_cast<size_t>(line_limit))
        return 0;
    // Close up the unread part so the channel's waiting characters fit behind it.
    if (link.state.count <= 0) {
        link.state.count = 0;
        link.state.next = 0;
    } else if (link.state.next > 0) {
        std::memmove(link.state.staging, link.state.staging + link.state.next, static_cast<size_t>(link.state.count));
        link.state.next = 0;
    }
    uint16_t pending = serial_pending(link);
    int room = staging_bytes - link.state.count;
    if (pending > 0 && room > 0) {
        uint16_t n = pending < room ? pending : static_cast<uint16_t>(room);
        serial_read(link, link.state.staging + link.state.count, n);
        link.state.count = static_cast<int16_t>(link.state.count + n);
    }
    const int end = link.state.next + link.state.count;
    const char* want = text;
    for (int i = link.state.next; i < end; ++i) {
        char c = static_cast<char>(link.state.staging[i]);
        if (c == '\0')
            continue;
        if (c == '\r') {
            if (*want != '\0')
                return 0;
            link.state.count = static_cast<int16_t>(end - (i + 1));
            link.state.next = static_cast<int16_t>(i + 1);
            return 1;
        }
        if (*want == '\0' || c != *want)
            return 0;
        ++want;
    }
    return 0;  // no complete line yet
}

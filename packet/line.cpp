#include "packet/line.h"

#include <cstring>

#include "base/abort.h"
#include "base/console.h"
#include "packet/channel.h"
#include "packet/log.h"

LineState line_state;
static char packet_line[fast_line_limit + 1];  // a fast line too, when long lines are read whole
static int packet_lines_whole = 0;
static char fast_line[fast_line_limit + 1];
static const char* last_read = packet_line;

void reset_line_state()
{
    std::memset(&line_state, 0, sizeof line_state);
    packet_line[0] = '\0';
    fast_line[0] = '\0';
    last_read = packet_line;
    packet_lines_whole = 0;
}

// The line and its CR in one write: the same characters on the line, and the
// host hands them on together, so the peer gets a whole line at once.
static void transmit(const char* text)
{
    static uint8_t out[fast_line_limit + 2];
    size_t n = std::strlen(text);
    if (n > fast_line_limit)
        n = fast_line_limit;
    std::memcpy(out, text, n);
    out[n] = '\r';
    // After a line the peer took nothing of, the lines before the next wait
    // would only wait as long again: they are dropped, and that wait counts
    // the time-out once.
    if (line_state.send_failed)
        return;
    if (serial_write(out, static_cast<uint16_t>(n + 1)) < n + 1) {
        log_event("> the line took nothing for %d seconds", line_wait_seconds);
        line_state.send_failed = 1;
    }
}

void send_line(const char* text, int seven_bit)
{
    log_sent(text, seven_bit);
    transmit(text);
}

void send_fast_line(const char* text, const uint8_t* frame, int n)
{
    log_fast('>', text, frame, n);
    transmit(text);
}

// A line that has ended for good cannot bring a reply: say why and give up now
// rather than sitting out ten time-outs.
[[noreturn]] static void line_lost()
{
    con_printf("\r\nLine lost: %s\r\n", serial_lost_reason());
    abort_errors();
}

int16_t wait_serial_input(uint8_t* destination, int16_t max, int64_t quiet_ms)
{
    const int32_t deadline = clock_seconds() + line_wait_seconds;
    const int64_t quiet_at = quiet_ms >= 0 ? clock_ms() + quiet_ms : -1;
    if (line_state.send_failed) {
        line_state.send_failed = 0;
        check_interrupt();
        return timed_out;
    }
    for (;;) {
        if (clock_seconds() >= deadline)
            return timed_out;
        if (console_key() == 3)
            abort_user();
        check_interrupt();
        uint16_t pending = serial_pending();
        if (pending > 0) {
            uint16_t n = pending < max ? pending : static_cast<uint16_t>(max);
            serial_read(destination, n);
            return static_cast<int16_t>(n);
        }
        if (serial_lost())
            line_lost();
        if (quiet_at >= 0 && clock_ms() >= quiet_at)
            return line_quiet;
        serial_idle(deadline, quiet_at);
    }
}

// The line reader, going on from the stored characters already in buffer.
static int16_t read_line(char* buffer, int16_t limit, int16_t* stored, int64_t quiet_ms)
{
    if (limit <= 0)
        return 0;
    for (;;) {
        if (line_state.count <= 0) {
            line_state.next = 0;
            line_state.count = wait_serial_input(line_state.staging, staging_bytes, quiet_ms);
            if (line_state.count < 0) {
                int16_t r = line_state.count;
                line_state.count = 0;
                return r;
            }
        }
        uint8_t c = line_state.staging[line_state.next++];
        --line_state.count;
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

int16_t receive_line(char* buffer, int16_t limit)
{
    int16_t stored = 0;
    return read_line(buffer, limit, &stored, -1);
}

// A line into buffer, going on from the part held at the last quiet return
// and holding the part read by this one; empty after a time-out.
static int16_t read_held_line(char* buffer, int16_t limit, int16_t& held, int64_t quiet_ms)
{
    int16_t stored = held;
    held = 0;
    const int16_t r = read_line(buffer, limit, &stored, quiet_ms);
    if (r == line_quiet)
        held = stored;
    else if (r < 0)
        buffer[0] = '\0';
    return r;
}

int16_t receive_packet(Packet& packet, int seven_bit, int64_t quiet_ms)
{
    last_read = packet_line;
    const int16_t limit = packet_lines_whole ? static_cast<int16_t>(fast_line_limit) : static_cast<int16_t>(line_limit);
    const int16_t r = read_held_line(packet_line, limit, line_state.held, quiet_ms);
    if (r == line_quiet)
        return r;
    if (r < 0) {
        log_received(packet_line, r, packet, seven_bit);
        return r;
    }
    int16_t check = seven_bit ? decode_seven(packet_line, packet) : decode_six(packet_line, packet);
    const int16_t result = check < 0 ? static_cast<int16_t>(bad_check) : packet.length();
    log_received(packet_line, result, packet, seven_bit);
    return result;
}

int16_t receive_fast(uint8_t* frame, int64_t quiet_ms)
{
    last_read = fast_line;
    const int16_t r = read_held_line(fast_line, fast_line_limit, line_state.fast_held, quiet_ms);
    if (r == line_quiet)
        return r;
    if (r < 0) {
        log_event("< time-out: nothing for %d seconds", line_wait_seconds);
        return r;
    }
    const int n = fast_decode(fast_line, frame);
    log_fast('<', fast_line, n >= 0 ? frame : nullptr, n);
    return n >= 0 ? static_cast<int16_t>(n) : static_cast<int16_t>(bad_check);
}

const char* last_line() { return last_read; }

void read_long_lines_whole(int on) { packet_lines_whole = on; }

int take_waiting_line(const char* text)
{
    if (std::strlen(text) >= static_cast<size_t>(line_limit))
        return 0;
    // Close up the unread part so the channel's waiting characters fit behind it.
    if (line_state.count <= 0) {
        line_state.count = 0;
        line_state.next = 0;
    } else if (line_state.next > 0) {
        std::memmove(line_state.staging, line_state.staging + line_state.next, static_cast<size_t>(line_state.count));
        line_state.next = 0;
    }
    uint16_t pending = serial_pending();
    int room = staging_bytes - line_state.count;
    if (pending > 0 && room > 0) {
        uint16_t n = pending < room ? pending : static_cast<uint16_t>(room);
        serial_read(line_state.staging + line_state.count, n);
        line_state.count = static_cast<int16_t>(line_state.count + n);
    }
    const int end = line_state.next + line_state.count;
    const char* want = text;
    for (int i = line_state.next; i < end; ++i) {
        char c = static_cast<char>(line_state.staging[i]);
        if (c == '\0')
            continue;
        if (c == '\r') {
            if (*want != '\0')
                return 0;
            line_state.count = static_cast<int16_t>(end - (i + 1));
            line_state.next = static_cast<int16_t>(i + 1);
            return 1;
        }
        if (*want == '\0' || c != *want)
            return 0;
        ++want;
    }
    return 0;  // no complete line yet
}

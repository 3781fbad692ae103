/*
 * Stores what arrives on a line and keeps XON/XOFF flow control in both directions. rx_receive
 * strips those two characters and puts the rest in a ring, from which rx_read takes bytes through
 * rx_take. When the ring fills to xoff_level an XOFF is queued in owed, and when it then drains to
 * xon_level an XON; rx_paid drops bytes from that queue. An XOFF from the peer sets held, which
 * rx_holding clears once its limit has passed. The times compared must come from one clock.
 */
#include "lineio/rx.h"

#include <cstring>

#include "base/abort.h"
#include "base/clock.h"

namespace lineio {

void rx_owe(Rx& r, const uint8_t* p, int n)
{
    const int room = owed_max - r.owed_len;
    if (n > room)
        n = room;
    std::memcpy(r.owed + r.owed_len, p, static_cast<size_t>(n));
    r.owed_len += n;
}

void rx_paid(Rx& r, int n)
{
    r.owed_len -= n;
    std::memmove(r.owed, r.owed + n, static_cast<size_t>(r.owed_len));
}

void rx_receive(Rx& r, const uint8_t* p, int n, int64_t now_ms)
{
    for (int i = 0; i < n; ++i) {
        const uint8_t c = p[i];
        // Whatever arrives ends a hold: a peer that lost our XON must not
        // leave us stopped for good.
        r.held = 0;
        if (c == XOFF) {
            r.held = 1;
            r.held_since_ms = now_ms;
            continue;
        }
        if (c == XON)
            continue;
        if (c == '\r') {
            ++r.lines_in;
            r.last_len = r.line_pos;
            r.line_pos = 0;
        } else {
            ++r.line_pos;
        }
        // The caller must pass no more bytes than the ring has free, or unread ones are
        // overwritten.
        r.ring[r.head] = c;
        r.head = (r.head + 1) % ring_bytes;
        ++r.count;
        if (r.count >= xoff_level && !r.xoff_sent) {
            const uint8_t x = XOFF;
            rx_owe(r, &x, 1);
            r.xoff_sent = 1;
        }
    }
}

int rx_take(Rx& r, uint8_t* dst, int n)
{
    // n must not exceed count. A copy that wraps takes two pieces: with 3 bytes left before the
    // ring's end and n 5, first is 3 and the other 2 come from the start.
    const int first = n < ring_bytes - r.tail ? n : ring_bytes - r.tail;
    std::memcpy(dst, r.ring + r.tail, static_cast<size_t>(first));
    std::memcpy(dst + first, r.ring, static_cast<size_t>(n - first));
    r.tail = (r.tail + n) % ring_bytes;
    r.count -= n;
    if (r.xoff_sent && r.count <= xon_level) {
        const uint8_t x = XON;
        rx_owe(r, &x, 1);
        r.xoff_sent = 0;
        return 1;
    }
    return 0;
}

int64_t rx_write_wait(const Rx& r, int64_t now_ms, int64_t start_ms, int64_t moved_ms, int64_t wait_ms,
                      int64_t ending_until_ms, int hold_limit_ms)
{
    int64_t until = moved_ms + wait_ms;
    if (ending_until_ms >= 0 && ending_until_ms < until)
        until = ending_until_ms;
    const int64_t left = until - now_ms;
    if (left <= 0)
        return 0;
    int64_t timeout = left;
    if (r.held) {
        const int64_t hold = rx_hold_left(r, now_ms, start_ms, hold_limit_ms);
        timeout = hold < timeout ? hold : timeout;
    }
    // A result of 0 means the time is up, so a wait with time left gives at least 1, even when the
    // hold has just run out.
    return timeout > 1 ? timeout : 1;
}

int64_t partial_wait_us(int bps)
{
    if (bps <= 0)
        return 1000;
    const int64_t us = int64_t(wake_chars) * 10000000 / bps;
    return us < 1000 ? 1000 : us > 5000 ? 5000 : us;
}

int rx_wakes(const Rx& r, int64_t lines_before) { return r.lines_in != lines_before || r.count >= wake_fill; }

void rx_read(Rx& r, Base& base, const ReadCalls& calls, uint8_t* dst, int n, int64_t wait_ms)
{
    int done = 0;
    const int64_t until = clock_ms(base) + wait_ms;
    while (done < n) {
        if (r.count == 0)
            calls.fill(calls.ctx);
        // Bytes on hand go out before the time and the line's loss are looked at, so a wait of 0
        // still delivers them.
        if (r.count > 0) {
            const int k = n - done < r.count ? n - done : r.count;
            if (rx_take(r, dst + done, k))
                calls.pay_owed(calls.ctx);
            done += k;
            continue;
        }
        const int64_t left = until - clock_ms(base);
        if (calls.lost(calls.ctx) || left <= 0) {
            std::memset(dst + done, 0, static_cast<size_t>(n - done));
            return;
        }
        check_interrupt(base);
        calls.wait(calls.ctx, left < 1000 ? left : 1000);
    }
}

static int64_t hold_from(const Rx& r, int64_t start_ms)
{
    // A hold older than start_ms counts from start_ms: held since 100, with a start of 500 and a
    // limit of 1000, it ends at 1500.
    return r.held_since_ms > start_ms ? r.held_since_ms : start_ms;
}

int rx_holding(Rx& r, int64_t now_ms, int64_t start_ms, int limit_ms)
{
    if (r.held && now_ms - hold_from(r, start_ms) >= limit_ms)
        r.held = 0;
    return r.held;
}

int64_t rx_hold_left(const Rx& r, int64_t now_ms, int64_t start_ms, int limit_ms)
{
    return hold_from(r, start_ms) + limit_ms - now_ms;
}

void note_sent(Sent& s, const uint8_t* p, int n, int telnet)
{
    for (int i = n - 1; i >= 0; --i) {
        if (p[i] != XON && p[i] != XOFF) {
            s.mid_line = p[i] != '\r';
            break;
        }
    }
    if (telnet) {
        int run = 0;
        while (run < n && p[n - 1 - run] == telnet::IAC)
            ++run;
        // Telnet sends a data byte 255 as two IACs, so an odd run at the end leaves a pair half
        // sent. A run that fills the whole block continues the one before: split_pair 1 and a lone
        // IAC give 0.
        s.split_pair = run == n ? s.split_pair ^ (run & 1) : run & 1;
    }
}

int keep_lines(const uint8_t* in, int n, int (*keep)(const char* line), uint8_t* out)
{
    int kept = 0;
    int start = 0;
    for (int i = 0; i < n; ++i) {
        if (in[i] != '\r')
            continue;
        char text[256];  // longer lines the line reader cuts: never an offer
        int len = 0;
        for (int j = start; j < i && len < static_cast<int>(sizeof text) - 1; ++j)
            if (in[j] != 0)
                text[len++] = static_cast<char>(in[j]);
        text[len] = '\0';
        // The raw length decides, nulls included: a line of 255 bytes or more is dropped without
        // asking keep.
        if (i - start < static_cast<int>(sizeof text) - 1 && keep(text)) {
            std::memcpy(out + kept, in + start, static_cast<size_t>(i + 1 - start));
            kept += i + 1 - start;
        }
        start = i + 1;
    }
    // The start of a line that is arriving now.
    std::memcpy(out + kept, in + start, static_cast<size_t>(n - start));
    return kept + n - start;
}

}  // namespace lineio

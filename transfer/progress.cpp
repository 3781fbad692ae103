#include "base/options.h"
#include "transfer/progress.h"

#include <algorithm>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdint>
#include <cstring>

#include "base/clock.h"
#include "base/console.h"
#include "packet/channel.h"
#include "packet/log.h"
#include "transfer/session.h"
#include "transfer/state.h"

// The status line is redrawn for every block, hundreds of times a second on
// a fast line, and a write to the terminal for each was much of what an end
// spent. Its text is held by the console in order all the same, and reaches
// the screen at most every redraw_ms: whatever else is shown puts it out
// first, and so does a wait on a quiet line (host/line.cpp), so the screen
// ends as it did.
enum { redraw_ms = 100 };

static void redraw(Session& s, const char* fmt, va_list args)
{
    int64_t& last_redraw_ms = s.last_redraw_ms;
    char text[256];
    const int n = std::vsnprintf(text, sizeof text, fmt, args);
    if (n < 0)
        return;
    con_hold(s.base, text, static_cast<size_t>(n) < sizeof text ? static_cast<size_t>(n) : sizeof text - 1);
    const int64_t now = clock_ms(s.base);
    if (now - last_redraw_ms < redraw_ms && now >= last_redraw_ms)
        return;
    last_redraw_ms = now;
    con_release(s.base);
}

static void redraw(Session& s, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
static void redraw(Session& s, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    redraw(s, fmt, args);
    va_end(args);
}

// Progress text that ends a line (a failed try, a block again) shows at once.
void show_progress(Session& s, const char* fmt, ...)
{
    Options& opt = s.base.opt;
    if (opt.quiet)
        return;
    va_list args;
    va_start(args, fmt);
    if (std::strchr(fmt, '\n'))
        con_vprintf(s.base, fmt, args);
    else
        redraw(s, fmt, args);
    va_end(args);
}

void show_file_line(Base& base, const char* name, char mode, int64_t size)
{
    con_printf(base, "\r\"%s\" (%s:%lldbytes)%s\r\n", name, mode == 't' ? "text" : "binary", static_cast<long long>(size),
               erase_to_eol);
}

void show_block_line(Session& s, int32_t block_number)
{
    Options& opt = s.base.opt;
    if (!opt.graph_progress)
        show_progress(s, "\r..Block #%ld", static_cast<long>(block_number));
}

void show_failed_try(Session& s, char mark, const char* text, int32_t block)
{
    Options& opt = s.base.opt;
    log_event(s.link, "failed try: %s", text);
    if (opt.graph_progress)
        show_progress(s, "%c\b", mark);
    else if (block >= 0)
        show_progress(s, "..%s%s\r\n..Block #%ld", text, erase_to_eol, static_cast<long>(block));
    else
        show_progress(s, "..%s%s\r\n", text, erase_to_eol);
}

void progress_begin(Session& s, FileProgress& progress, int64_t size)
{
    Options& opt = s.base.opt;
    RecordCounts& packed = s.packed;
    progress.start_time = clock_seconds(s.base);
    progress.last_estimate_time = -1;
    progress.bytes_done = 0;
    progress.file_size = size;
    progress.remaining_seconds = 0;
    progress.starts_line = 0;
    packed = {};
    if (opt.graph_progress && !opt.quiet) {
        progress.mark_step = size / bar_marks;
        if (progress.mark_step == 0)
            progress.mark_step = size;
        progress.next_mark = progress.mark_step;
        progress.marks_left = bar_marks;
        char bar[bar_marks + 1];
        for (int i = 0; i < bar_marks; ++i)
            bar[i] = '-';
        bar[bar_marks] = '\r';
        con_write(s.base, bar, sizeof bar);
    }
}

// Past the range where the product fits, the estimate is what double
// arithmetic has always given here (each step rounded to 53 bits, to
// nearest, ties to even), worked out in integers: a PC-98 with an 80386 and
// no 80387 has no FPU, and the screen shows the same figures everywhere.
namespace {
// A number as its digits (16 bits each, the lowest first) x 2^e, negative
// when neg is set. Words of 16 bits, in loops, keep the code small where it
// must fit in 64 KB.
enum { wide_words = 8 };
struct Wide {
    uint16_t d[wide_words];
    int e, neg;
};
}  // namespace

static Wide wide_of(uint64_t v, int neg)
{
    Wide x = {{}, 0, neg};
    for (int i = 0; i < 4; ++i, v >>= 16)
        x.d[i] = static_cast<uint16_t>(v);
    return x;
}

static int wide_bit(const Wide& x, int k) { return x.d[k / 16] >> (k % 16) & 1; }

// The number of x's digits, 0 for 0.
static int wide_length(const Wide& x)
{
    int n = 16 * wide_words;
    while (n > 0 && !wide_bit(x, n - 1))
        --n;
    return n;
}

// Twice the digits, half the unit: the same number.
static void wide_double(Wide& x)
{
    unsigned carry = 0;
    for (uint16_t& w : x.d) {
        const unsigned v = w;
        w = static_cast<uint16_t>(v << 1 | carry);
        carry = v >> 15;
    }
    --x.e;
}

// Half the digits, twice the unit; the bit that falls out.
static int wide_halve(Wide& x)
{
    unsigned carry = 0;
    for (int i = wide_words - 1; i >= 0; --i) {
        const unsigned v = x.d[i];
        x.d[i] = static_cast<uint16_t>(v >> 1 | carry << 15);
        carry = v & 1;
    }
    ++x.e;
    return static_cast<int>(carry);
}

// The digits of k added to x's, or taken from them (k's not above x's).
static void wide_add(Wide& x, const Wide& k, int subtract)
{
    uint32_t carry = static_cast<uint32_t>(subtract);
    for (int i = 0; i < wide_words; ++i) {
        carry += x.d[i] + static_cast<uint32_t>(static_cast<uint16_t>(subtract ? ~k.d[i] : k.d[i]));
        x.d[i] = static_cast<uint16_t>(carry);
        carry >>= 16;
    }
}

// Whether x's digits are below k's.
static int wide_below(const Wide& x, const Wide& k)
{
    for (int i = wide_words - 1; i >= 0; --i)
        if (x.d[i] != k.d[i])
            return x.d[i] < k.d[i];
    return 0;
}

// x, and a little more when inexact is set, rounded to a double's 53
// bits: brought to 55, the last of them set by any bit halved out, and
// rounded by the two below the 53.
static void wide_round(Wide& x, int inexact)
{
    if (!wide_length(x))
        return;
    while (wide_length(x) > 55)
        inexact |= wide_halve(x);
    while (wide_length(x) < 55)
        wide_double(x);
    const int up = wide_bit(x, 1) && (wide_bit(x, 0) || inexact || wide_bit(x, 2));
    wide_halve(x);
    wide_halve(x);
    wide_add(x, wide_of(static_cast<uint64_t>(up), 0), 0);
    if (wide_length(x) > 53)
        wide_halve(x);
}

static Wide to_double(int64_t v)
{
    Wide x = wide_of(v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v), v < 0);
    wide_round(x, 0);
    return x;
}

// x times y, or x over y (not 0), rounded.
static void wide_multiply(Wide& x, Wide y, int divide)
{
    Wide result = wide_of(0, x.neg != y.neg);
    int inexact = 0;
    if (divide) {
        // Restoring division of 53-bit numbers: the quotient to 56 bits
        // and more, what remains kept as inexact.
        result.e = x.e - y.e - 56;
        for (int i = 0; i < 57; ++i) {
            wide_double(result);
            if (!wide_below(x, y)) {
                wide_add(x, y, 1);
                result.d[0] |= 1;
            }
            wide_double(x);
        }
        result.e += 57;
        inexact = wide_length(x) != 0;
    } else {
        result.e = x.e + y.e;
        while (wide_length(y)) {
            if (wide_halve(y))
                wide_add(result, x, 0);
            wide_double(x);
        }
    }
    x = result;
    wide_round(x, inexact);
}

static void wide_plus_one(Wide& x)
{
    if (x.e < -120)  // below 2^-67: 1 and it rounds to 1
        x = wide_of(0, 0);
    Wide one = wide_of(1, 0);
    while (x.e > 0)
        wide_double(x);
    while (one.e > x.e)
        wide_double(one);
    if (x.neg && wide_below(x, one)) {
        wide_add(one, x, 1);
        x = one;
    } else {
        wide_add(x, one, x.neg);
    }
    wide_round(x, 0);
}

// Toward zero, held within +-9e18.
static int64_t wide_truncate(Wide x)
{
    while (x.e < 0)
        wide_halve(x);
    while (x.e > 0 && wide_length(x) <= 64)
        wide_double(x);
    uint64_t v = ~UINT64_C(0);
    if (wide_length(x) <= 64) {
        v = 0;
        for (int i = 3; i >= 0; --i)
            v = v << 16 | x.d[i];
    }
    if (v > UINT64_C(9000000000000000000))
        return x.neg ? INT64_MIN : INT64_MAX;
    return x.neg ? -static_cast<int64_t>(v) : static_cast<int64_t>(v);
}

// (size - done) x elapsed / done + 1, the product formed first as the
// display has always done.
int64_t progress_estimate(int64_t to_go, int64_t elapsed, int64_t done)
{
    if (done == 0)
        done = 1;
    if (to_go > -(INT64_C(1) << 40) && to_go < (INT64_C(1) << 40) && elapsed < (INT64_C(1) << 22))
        return to_go * elapsed / done + 1;
    Wide x = to_double(to_go);
    wide_multiply(x, to_double(elapsed), 0);
    wide_multiply(x, to_double(done), 1);
    wide_plus_one(x);
    return wide_truncate(x);
}

void progress_resumed(Session& s, FileProgress& progress, int64_t held)
{
    for (int64_t left = held; left > 0; left -= 1 << 30)
        progress_block(s, progress, static_cast<int32_t>(std::min<int64_t>(left, 1 << 30)));
}

void progress_block(Session& s, FileProgress& progress, int32_t count)
{
    Options& opt = s.base.opt;
    progress.bytes_done += count;
    if (opt.quiet)
        return;
    if (opt.graph_progress) {
        // A step of 0 or less (a size of 0 or below) can never be passed: such a bar gets no marks.
        if (progress.mark_step <= 0)
            return;
        while (progress.bytes_done > progress.next_mark) {
            progress.next_mark += progress.mark_step;
            if (progress.marks_left > 0) {
                con_write(s.base, "#", 1);
                --progress.marks_left;
            }
        }
        return;
    }
    int32_t now = clock_seconds(s.base);
    const int64_t to_go = progress.file_size - progress.bytes_done;
    if (now != progress.last_estimate_time) {
        progress.last_estimate_time = now;
        int64_t elapsed = now - progress.start_time;
        if (elapsed == 0)
            elapsed = 1;
        progress.remaining_seconds = progress_estimate(to_go, elapsed, progress.bytes_done);
    }
    redraw(s, "%s..%lldbytes/%lldsec. remains%s", progress.starts_line ? "\r" : "", static_cast<long long>(to_go),
           static_cast<long long>(progress.remaining_seconds), erase_to_eol);
}

void progress_record(Session& s, int file_bytes, int record_bytes, int compressed)
{
    RecordCounts& packed = s.packed;
    packed.file_bytes += file_bytes;
    packed.record_bytes += record_bytes;
    packed.compressed |= compressed;
}

// "..compressed 2.8:1" when any of the file went compressed: its bytes over
// their records' bytes, in tenths; empty otherwise.
static void compression_note(const RecordCounts& packed, char* out, size_t size)
{
    out[0] = '\0';
    if (!packed.compressed || packed.record_bytes <= 0)
        return;
    const int64_t tenths = (packed.file_bytes * 10 + packed.record_bytes / 2) / packed.record_bytes;
    std::snprintf(out, size, "..compressed %lld.%lld:1", static_cast<long long>(tenths / 10),
                  static_cast<long long>(tenths % 10));
}

void progress_end_file(Session& s, FileProgress& progress, TransferTotals& totals)
{
    RecordCounts& packed = s.packed;
    totals.total_bytes += progress.bytes_done;
    int64_t elapsed = clock_seconds(s.base) - progress.start_time;
    if (elapsed == 0)
        elapsed = 1;
    totals.total_seconds += elapsed;
    char note[48];
    compression_note(packed, note, sizeof note);
    con_printf(s.base, "\r..Transfer succeeded (%lldsec.- %lldbytes/sec.)%s%s\r\n", static_cast<long long>(elapsed),
               static_cast<long long>(progress.bytes_done / elapsed), note, erase_to_eol);
}

void progress_end_transfer(Base& base, const TransferTotals& totals)
{
    long long rate = totals.total_seconds != 0 ? static_cast<long long>(totals.total_bytes / totals.total_seconds) : 0;
    con_printf(base, "\rEnd of Transfer (Total %lldsec.- %lldbytes/sec.)%s\r\n\a\a",
               static_cast<long long>(totals.total_seconds), rate, erase_to_eol);
}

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

// (size - done) x elapsed / done + 1, the product formed first as the
// display has always done; in floating point where it would not fit.
static int64_t estimate(int64_t to_go, int64_t elapsed, int64_t done)
{
    if (done == 0)
        done = 1;
    if (to_go > -(INT64_C(1) << 40) && to_go < (INT64_C(1) << 40) && elapsed < (INT64_C(1) << 22))
        return to_go * elapsed / done + 1;
    const double e = static_cast<double>(to_go) * static_cast<double>(elapsed) / static_cast<double>(done) + 1;
    return e > 9e18 ? INT64_MAX : e < -9e18 ? INT64_MIN : static_cast<int64_t>(e);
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
        progress.remaining_seconds = estimate(to_go, elapsed, progress.bytes_done);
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

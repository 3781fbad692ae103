#include "control/options.h"
#include "transfer/progress.h"

#include <climits>
#include <cstdint>

#include "control/console.h"
#include "packet/channel.h"
#include "transfer/state.h"

void show_file_line(const char* name, char mode, int32_t size)
{
    con_printf("\r\"%s\" (%s:%ldbytes)%s\r\n", name, mode == 't' ? "text" : "binary", static_cast<long>(size),
               erase_to_eol);
}

void show_block_line(int32_t block_number)
{
    if (!opt.graph_progress)
        con_printf("\r..Block #%ld", static_cast<long>(block_number));
}

void show_failed_try(char mark, const char* text, int32_t block)
{
    if (opt.graph_progress) {
        char shown[2] = {mark, '\b'};
        con_write(shown, 2);
    } else if (block >= 0) {
        con_printf("..%s%s\r\n..Block #%ld", text, erase_to_eol, static_cast<long>(block));
    } else {
        con_printf("..%s%s\r\n", text, erase_to_eol);
    }
}

void progress_begin(FileProgress& progress, int32_t size)
{
    progress.start_time = clock_seconds();
    progress.last_estimate_time = -1;
    progress.bytes_done = 0;
    progress.file_size = size;
    progress.remaining_seconds = 0;
    if (opt.graph_progress) {
        progress.mark_step = size / bar_marks;
        if (progress.mark_step == 0)
            progress.mark_step = size;
        progress.next_mark = progress.mark_step;
        progress.marks_left = bar_marks;
        char bar[bar_marks + 1];
        for (int i = 0; i < bar_marks; ++i)
            bar[i] = '-';
        bar[bar_marks] = '\r';
        con_write(bar, sizeof bar);
    }
}

void progress_block(FileProgress& progress, int32_t count)
{
    // Sums wrap like the 32-bit counters they stand for, instead of overflowing.
    progress.bytes_done = static_cast<int32_t>(static_cast<uint32_t>(progress.bytes_done) + static_cast<uint32_t>(count));
    if (opt.graph_progress) {
        // A step of 0 or less (a size of 0 or below) can never be passed: such a bar gets no marks.
        if (progress.mark_step <= 0)
            return;
        while (progress.bytes_done > progress.next_mark) {
            // Past the largest count the mark is still due; no count can then
            // exceed next_mark, so the loop ends.
            int64_t next = static_cast<int64_t>(progress.next_mark) + progress.mark_step;
            progress.next_mark = next > INT32_MAX ? INT32_MAX : static_cast<int32_t>(next);
            if (progress.marks_left > 0) {
                con_write("#", 1);
                --progress.marks_left;
            }
        }
        return;
    }
    int32_t now = clock_seconds();
    int64_t to_go = static_cast<int64_t>(progress.file_size) - progress.bytes_done;
    if (now != progress.last_estimate_time) {
        progress.last_estimate_time = now;
        int32_t elapsed = now - progress.start_time;
        if (elapsed == 0)
            elapsed = 1;
        // Formed in 64 bits so a large file after a long time cannot overflow;
        // the result is what the 32-bit product would give when it fits.
        int64_t estimate = to_go * elapsed / (progress.bytes_done != 0 ? progress.bytes_done : 1) + 1;
        if (estimate > INT32_MAX)
            estimate = INT32_MAX;
        if (estimate < INT32_MIN)
            estimate = INT32_MIN;
        progress.remaining_seconds = static_cast<int32_t>(estimate);
    }
    con_printf("..%ldbytes/%ldsec. remains%s", static_cast<long>(static_cast<int32_t>(to_go)),
               static_cast<long>(progress.remaining_seconds), erase_to_eol);
}

void progress_end_file(FileProgress& progress, TransferTotals& totals)
{
    totals.total_bytes += progress.bytes_done;
    int32_t elapsed = clock_seconds() - progress.start_time;
    if (elapsed == 0)
        elapsed = 1;
    totals.total_seconds += elapsed;
    con_printf("\r..Transfer succeeded (%ldsec.- %ldbytes/sec.)%s\r\n", static_cast<long>(elapsed),
               static_cast<long>(progress.bytes_done / elapsed), erase_to_eol);
}

void progress_end_transfer(const TransferTotals& totals)
{
    long rate = totals.total_seconds != 0 ? static_cast<long>(totals.total_bytes / totals.total_seconds) : 0;
    con_printf("\rEnd of Transfer (Total %ldsec.- %ldbytes/sec.)%s\r\n\a\a", static_cast<long>(totals.total_seconds),
               rate, erase_to_eol);
}

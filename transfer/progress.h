// What the user sees while files move: the file line, per-block progress as
// text or as a bar of 78 marks, the result line and the totals.
#pragma once
#include <cstdint>

struct Base;

struct Session;

// Byte counts and seconds are 64-bit: a run can pass 2 GiB, and the figures
// shown must stay true.
struct FileProgress {
    int64_t file_size;
    int64_t bytes_done;
    int32_t start_time;
    int32_t last_estimate_time;
    int64_t remaining_seconds;
    int64_t mark_step;
    int64_t next_mark;
    int16_t marks_left;
    // The text line is the whole status line (the fast mode's receiver shows
    // no block line for it to follow), so it begins with a CR.
    int16_t starts_line;
};

struct TransferTotals {
    int64_t total_bytes;
    int64_t total_seconds;
};

// The current file's fast-mode records, for the result line: a part of
// the session.
struct RecordCounts {
    int64_t file_bytes;
    int64_t record_bytes;
    int compressed;
};

enum { bar_marks = 78 };

// Text that only shows progress ("..Hand shaking", block lines, reports of
// single tries): written and flushed unless option q asks for quiet.
void show_progress(Session& s, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

void show_file_line(Base& base, const char* name, char mode, int64_t size);
void show_block_line(Session& s, int32_t block_number);
void progress_begin(Session& s, FileProgress& progress, int64_t size);
void progress_block(Session& s, FileProgress& progress, int32_t count);
// A file resumed: the bytes the receiver held count as done.
void progress_resumed(Session& s, FileProgress& progress, int64_t held);
// The seconds the text line says remain: to_go x elapsed / done + 1, in
// integers, with what double arithmetic gave where the product would not
// fit 64 bits.
int64_t progress_estimate(int64_t to_go, int64_t elapsed, int64_t done);
// A fast-mode record of the file being moved: its file bytes, its bytes on
// the line, and whether it went compressed. The result line then says what
// compression gave.
void progress_record(Session& s, int file_bytes, int record_bytes, int compressed);
void progress_end_file(Session& s, FileProgress& progress, TransferTotals& totals);
void progress_end_transfer(Base& base, const TransferTotals& totals);

// A failed try. Graph form: the mark, then a backspace. Text form: "..text",
// the end of the line, and on the sender the block line again (a negative
// block leaves it out: the receiver writes its own before the next try).
void show_failed_try(Session& s, char mark, const char* text, int32_t block = -1);

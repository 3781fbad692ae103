// Console output and the user's typed answers, through the platform's
// console (base/services.h): the screen, standard error and the answer
// reader. The core formats the text here and hands the bytes over, each
// piece out at once. Tests capture the screen with their own console table
// and replace the answer reader.
#pragma once
#include "base/sizes.h"
#include <cstdarg>
#include <cstddef>

struct Base;

// ESC [ K: ends every status line so it clears the rest of a longer line.
extern const char* const erase_to_eol;

// Writes formatted text to the screen. A piece longer than con_piece_bytes
// is cut there.
enum { con_piece_bytes = size_text_piece };
void con_printf(Base& base, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void con_vprintf(Base& base, const char* fmt, va_list args) __attribute__((format(printf, 2, 0)));
void con_write(Base& base, const char* text, size_t n);

// Text held back to go out ahead of the next piece, in one write with it:
// the status line's redraws (transfer/progress.cpp), which reach the screen
// at most every so often. con_release puts it out now; con_holding says
// whether there is any.
enum { con_held_bytes = size_text_piece };
void con_hold(Base& base, const char* text, size_t n);
void con_release(Base& base);
int con_holding(Base& base);

// Whether the screen's current line shows text (what is held counts, as it
// goes out first): a note that must not overwrite that line starts below it.
// An answer read ends the line (the terminal echoed its Enter).
int con_line_shown(Base& base);

// The console's buffers, the run's (Base::con): one piece at a time, so a
// console write is the whole of a piece, and the text held back.
struct ConsoleBuffers {
    char piece[con_piece_bytes];
    char held[con_held_bytes];
    size_t held_len;
    int line_shown;  // text since the last LF put on the screen
};

// Writes formatted text to standard error: whole lines.
void con_error(Base& base, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// Reads one answer line from standard input into buf (size bytes, NUL-terminated,
// without the line end). Returns the length, answer_eof at end of input, or
// answer_too_long when the line did not fit (the rest of it is consumed).
// Waits are interruptible: a pending interrupt calls abort_user. The
// console's reader (a test's console brings its own).
enum { answer_eof = -1, answer_too_long = -2 };
// One answer line gathered from next(ctx), a character at a time (-1 at the
// end of input): the line without its LF or a CR before it, as read_answer
// returns it. For a platform's answer reader.
int gather_answer(int (*next)(void* ctx), void* ctx, char* buf, int size);
int read_answer(Base& base, char* buf, int size);

// Console output and the user's typed answers. Everything goes to standard
// output and is flushed at once; tests point con_out at a memory stream and
// replace the answer reader.
#pragma once
#include <cstdio>

extern FILE* con_out;

// ESC [ K: ends every status line so it clears the rest of a longer line.
extern const char* const erase_to_eol;

// Writes formatted text to the console and flushes it.
void con_printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void con_write(const char* text, size_t n);

// Reads one answer line from standard input into buf (size bytes, NUL-terminated,
// without the line end). Returns the length, answer_eof at end of input, or
// answer_too_long when the line did not fit (the rest of it is consumed).
// Waits are interruptible: a pending interrupt calls abort_user.
enum { answer_eof = -1, answer_too_long = -2 };
using AnswerFn = int (*)(char* buf, int size);
void use_answer_reader(AnswerFn fn);
int read_answer(char* buf, int size);

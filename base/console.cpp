#include "base/console.h"

#include <cstdio>
#include <cstring>

#include "base/services.h"

const char* const erase_to_eol = "\x1b[K";

// One piece at a time: a console write is the whole of a piece.
static char piece[con_piece_bytes];

static size_t format_piece(const char* fmt, va_list args)
{
    const int n = std::vsnprintf(piece, sizeof piece, fmt, args);
    if (n < 0)
        return 0;
    return static_cast<size_t>(n) < sizeof piece ? static_cast<size_t>(n) : sizeof piece - 1;
}

void con_vprintf(const char* fmt, va_list args)
{
    const size_t n = format_piece(fmt, args);
    con_write(piece, n);
}

void con_printf(const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    con_vprintf(fmt, args);
    va_end(args);
}

static char held[con_held_bytes];
static size_t held_len = 0;

static void screen(const char* text, size_t n)
{
    if (services.console)
        services.console->write(services.console->ctx, text, n);
}

void con_release()
{
    const size_t n = held_len;
    held_len = 0;
    if (n > 0)
        screen(held, n);
}

int con_holding() { return held_len > 0; }

void con_hold(const char* text, size_t n)
{
    if (held_len + n > sizeof held)
        con_release();
    if (n > sizeof held) {
        screen(text, n);
        return;
    }
    std::memcpy(held + held_len, text, n);
    held_len += n;
}

// What is held goes first, with the piece when both fit.
void con_write(const char* text, size_t n)
{
    if (held_len > 0 && held_len + n <= sizeof held) {
        con_hold(text, n);
        con_release();
        return;
    }
    con_release();
    screen(text, n);
}

void con_error(const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    const size_t n = format_piece(fmt, args);
    va_end(args);
    con_release();
    if (services.console)
        services.console->write_error(services.console->ctx, piece, n);
}

int read_answer(char* buf, int size)
{
    if (services.console)
        return services.console->read_answer(services.console->ctx, buf, size);
    if (size > 0)
        buf[0] = '\0';
    return answer_eof;
}

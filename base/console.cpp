/*
 * Formats text into the one piece buffer of Base and hands it to the platform's console, while a
 * second buffer keeps held text for the next write. Screen output goes through screen(), which
 * keeps line_shown up to date even when no console is installed. Errors take their own way out but
 * release the held text first, so the order is kept. gather_answer needs no Base: it works on the
 * caller's source of characters.
 */
#include "base/console.h"

#include <cstdio>
#include <cstring>

#include "base/base.h"

const char* const erase_to_eol = "\x1b[K";

static size_t format_piece(Base& base, const char* fmt, va_list args)
{
    char* piece = base.con.piece;
    const int n = std::vsnprintf(piece, con_piece_bytes, fmt, args);
    if (n < 0)
        return 0;
    // vsnprintf returns the length the whole text would have had, so a piece that was cut counts
    // as con_piece_bytes - 1, the NUL left out.
    return static_cast<size_t>(n) < con_piece_bytes ? static_cast<size_t>(n) : con_piece_bytes - 1;
}

void con_vprintf(Base& base, const char* fmt, va_list args)
{
    const size_t n = format_piece(base, fmt, args);
    con_write(base, base.con.piece, n);
}

void con_printf(Base& base, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    con_vprintf(base, fmt, args);
    va_end(args);
}

// A CR leaves the line's text where it is; only an LF moves below it.
static int shown_after(int shown, const char* text, size_t n)
{
    for (size_t i = 0; i < n; ++i) {
        if (text[i] == '\n')
            shown = 0;
        else if (text[i] != '\r')
            shown = 1;
    }
    return shown;
}

int con_line_shown(Base& base)
{
    const ConsoleBuffers& con = base.con;
    return shown_after(con.line_shown, con.held, con.held_len);
}

static void screen(Base& base, const char* text, size_t n)
{
    const ConsoleService* console = base.services.console;
    base.con.line_shown = shown_after(base.con.line_shown, text, n);
    if (console)
        console->write(console->ctx, text, n);
}

void con_release(Base& base)
{
    const size_t n = base.con.held_len;
    base.con.held_len = 0;
    if (n > 0)
        screen(base, base.con.held, n);
}

int con_holding(Base& base) { return base.con.held_len > 0; }

void con_hold(Base& base, const char* text, size_t n)
{
    ConsoleBuffers& con = base.con;
    // What is held goes out first when the new text does not fit behind it; text larger than the
    // whole buffer then follows directly, still in order.
    if (con.held_len + n > sizeof con.held)
        con_release(base);
    if (n > sizeof con.held) {
        screen(base, text, n);
        return;
    }
    std::memcpy(con.held + con.held_len, text, n);
    con.held_len += n;
}

// What is held goes first, with the piece when both fit.
void con_write(Base& base, const char* text, size_t n)
{
    ConsoleBuffers& con = base.con;
    if (con.held_len > 0 && con.held_len + n <= sizeof con.held) {
        con_hold(base, text, n);
        con_release(base);
        return;
    }
    con_release(base);
    screen(base, text, n);
}

void con_error(Base& base, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    const size_t n = format_piece(base, fmt, args);
    va_end(args);
    con_release(base);
    const ConsoleService* console = base.services.console;
    if (console)
        console->write_error(console->ctx, base.con.piece, n);
}

int read_answer(Base& base, char* buf, int size)
{
    const ConsoleService* console = base.services.console;
    base.con.line_shown = 0;
    if (console)
        return console->read_answer(console->ctx, buf, size);
    if (size > 0)
        buf[0] = '\0';
    return answer_eof;
}

int gather_answer(int (*next)(void* ctx), void* ctx, char* buf, int size)
{
    int n = 0;
    int too_long = 0;
    int c = next(ctx);
    // End of input counts as answer_eof only before the first character; after that, the line
    // gathered so far is returned.
    if (c < 0)
        return answer_eof;
    for (; c >= 0 && c != '\n'; c = next(ctx)) {
        // One byte is kept for the NUL, and a CR takes room too: with size 4, "abc" and LF fits,
        // but "abc" and CR LF is too long. Reading goes on to the LF, so the rest is not taken for
        // the next answer.
        if (n < size - 1)
            buf[n++] = static_cast<char>(c);
        else
            too_long = 1;
    }
    if (too_long) {
        if (size > 0)
            buf[0] = '\0';
        return answer_too_long;
    }
    if (n > 0 && buf[n - 1] == '\r')
        --n;
    if (size > 0)
        buf[n] = '\0';
    return n;
}

#include "base/console.h"

#include <cstdarg>
#include <cstring>

FILE* con_out = stdout;
const char* const erase_to_eol = "\x1b[K";

void con_printf(const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    std::vfprintf(con_out, fmt, args);
    va_end(args);
    std::fflush(con_out);
}

void con_write(const char* text, size_t n)
{
    std::fwrite(text, 1, n, con_out);
    std::fflush(con_out);
}

// Plain stdio reader, used until the host installs its interruptible one.
static int stdio_answer(char* buf, int size)
{
    if (!std::fgets(buf, size, stdin))
        return answer_eof;
    size_t n = std::strlen(buf);
    if (n > 0 && buf[n - 1] == '\n') {
        buf[--n] = '\0';
        if (n > 0 && buf[n - 1] == '\r')
            buf[--n] = '\0';
        return static_cast<int>(n);
    }
    if (static_cast<int>(n) == size - 1) {
        int c;
        while ((c = std::fgetc(stdin)) != EOF && c != '\n') {
        }
        buf[0] = '\0';
        return answer_too_long;
    }
    return static_cast<int>(n);
}

static AnswerFn answer_fn = stdio_answer;

void use_answer_reader(AnswerFn fn) { answer_fn = fn ? fn : stdio_answer; }
int read_answer(char* buf, int size) { return answer_fn(buf, size); }

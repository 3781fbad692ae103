// Names and text between the local charset and the wire's, through
// Windows' own code page tables: a character at a time, through UTF-16, so
// that the one that has no form in the other charset is found where it is.
#include "win/charset_win.h"

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

struct WinConversion {
    UINT local;  // code pages
    UINT wire;
};

// The port's names are UTF-8, whatever the console's code page.
static void locale_codeset(char* out, int size)
{
    if (size > 0)
        std::snprintf(out, static_cast<size_t>(size), "%s", "UTF-8");
}

static char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The code page a charset's name stands for, 0 for none: the name
// lower-cased without '-', '_', '.' and ' ', so that "Shift_JIS" and
// "shiftjis" are one.
static UINT code_page(const char* name)
{
    char squeezed[64];
    size_t n = 0;
    for (const char* p = name; *p && n + 1 < sizeof squeezed; ++p)
        if (!std::strchr("-_. ", *p))
            squeezed[n++] = lower(*p);
    squeezed[n] = '\0';
    struct Known {
        const char* name;
        UINT page;
    };
    static const Known known[] = {
        {"utf8", CP_UTF8},     {"shiftjis", 932}, {"sjis", 932},     {"csshiftjis", 932}, {"cp932", 932},
        {"ms932", 932},        {"windows31j", 932}, {"mskanji", 932}, {"eucjp", 20932},
    };
    for (const Known& k : known)
        if (std::strcmp(squeezed, k.name) == 0)
            return k.page;
    if (std::strncmp(squeezed, "cp", 2) == 0 && squeezed[2] >= '1' && squeezed[2] <= '9') {
        char* end = nullptr;
        const unsigned long page = std::strtoul(squeezed + 2, &end, 10);
        if (*end == '\0' && page < 65536)
            return static_cast<UINT>(page);
    }
    return 0;
}

static void* open_conversion(const char* local, const char* wire, char* why, int size)
{
    const UINT local_page = code_page(local), wire_page = code_page(wire);
    const char* bad = !local_page || !IsValidCodePage(local_page) ? local
                      : !wire_page || !IsValidCodePage(wire_page) ? wire
                                                                  : nullptr;
    if (bad) {
        std::snprintf(why, static_cast<size_t>(size), "IsValidCodePage: no code page for %s", bad);
        return nullptr;
    }
    WinConversion* c = static_cast<WinConversion*>(std::malloc(sizeof(WinConversion)));
    if (!c) {
        std::snprintf(why, static_cast<size_t>(size), "malloc: out of memory");
        return nullptr;
    }
    c->local = local_page;
    c->wire = wire_page;
    return c;
}

static void close_conversion(void* conversion) { std::free(conversion); }

// How many bytes the character at in takes in page (of in_left bytes
// there): 0 when it ends past them, -1 when it is no character.
static int char_length(UINT page, const char* in, size_t in_left)
{
    const unsigned char c = static_cast<unsigned char>(in[0]);
    int n = 1;
    if (page == CP_UTF8)
        n = c < 0x80 ? 1 : c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : -1;
    else if (IsDBCSLeadByteEx(page, c))
        n = 2;
    if (n < 0)
        return -1;
    return static_cast<size_t>(n) > in_left ? 0 : n;
}

// Single bytes Windows' table for code page 932 gives a character that
// Shift-JIS has not (0x80 as U+0080, 0xA0 and 0xFD..0xFF as private ones):
// no character on the wire, as for iconv's CP932.
static bool no_shift_jis(UINT page, const char* in, int n)
{
    const unsigned char c = static_cast<unsigned char>(in[0]);
    return page == 932 && n == 1 && (c == 0x80 || c == 0xA0 || c >= 0xFD);
}

// One character of page (n bytes) as UTF-16 into wide (room for 2): its
// length there, 0 when it is none.
static int to_wide(UINT page, const char* in, int n, wchar_t* wide)
{
    if (no_shift_jis(page, in, n))
        return 0;
    return MultiByteToWideChar(page, MB_ERR_INVALID_CHARS, in, n, wide, 2);
}

// UTF-16 into page (out, room bytes), refused when page has no form for it
// rather than the nearest one: the bytes put, 0 for none, -1 when there is
// no room.
static int from_wide(UINT page, const wchar_t* wide, int n, char* out, size_t room)
{
    char buf[8];
    int put;
    if (page == CP_UTF8 || page == 65000) {
        put = WideCharToMultiByte(page, page == CP_UTF8 ? WC_ERR_INVALID_CHARS : 0, wide, n, buf, sizeof buf, nullptr,
                                  nullptr);
    } else {
        BOOL guessed = FALSE;
        put = WideCharToMultiByte(page, WC_NO_BEST_FIT_CHARS, wide, n, buf, sizeof buf, nullptr, &guessed);
        if (guessed)
            return 0;
        // A round trip makes sure: what comes back is what went.
        wchar_t back[2];
        if (put > 0 && (to_wide(page, buf, put, back) != n || std::memcmp(back, wide, n * sizeof(wchar_t)) != 0))
            return 0;
    }
    if (put <= 0 || no_shift_jis(page, buf, put))
        return 0;
    if (static_cast<size_t>(put) > room)
        return -1;
    std::memcpy(out, buf, static_cast<size_t>(put));
    return put;
}

static int convert(void* conversion, int from_wire, const char** in, size_t* in_left, char** out, size_t* out_left)
{
    const WinConversion* c = static_cast<WinConversion*>(conversion);
    const UINT from = from_wire ? c->wire : c->local;
    const UINT to = from_wire ? c->local : c->wire;
    while (*in_left > 0) {
        const int n = char_length(from, *in, *in_left);
        if (n == 0)
            return charset_cut;
        wchar_t wide[2];
        const int w = n < 0 ? 0 : to_wide(from, *in, n, wide);
        if (w <= 0)
            return charset_refused;
        const int put = from_wide(to, wide, w, *out, *out_left);
        if (put == 0)
            return charset_refused;
        if (put < 0)
            return charset_full;
        *in += n;
        *in_left -= static_cast<size_t>(n);
        *out += put;
        *out_left -= static_cast<size_t>(put);
    }
    return charset_done;
}

// No code page of Windows' keeps a state between characters.
static int restart(void*, int, char**, size_t*) { return 0; }

static size_t local_length(void* conversion, const char* in, size_t in_left)
{
    const UINT page = static_cast<WinConversion*>(conversion)->local;
    const int n = in_left ? char_length(page, in, in_left) : 1;
    wchar_t wide[2];
    return n > 0 && to_wide(page, in, n, wide) > 0 ? static_cast<size_t>(n) : 1;
}

const Charset win_charset = {locale_codeset, open_conversion, close_conversion, convert, restart, local_length};

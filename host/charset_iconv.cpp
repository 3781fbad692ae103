// Names and text between the local charset and the wire's, through iconv.
#include "host/charset_iconv.h"

#include <iconv.h>
#include <langinfo.h>

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// The three descriptors live and die together: open_conversion hands out the struct only when all
// are open. Each keeps its own shift state, so measuring a character leaves to_wire's undisturbed.
struct IconvConversion {
    iconv_t to_wire;    // local -> wire
    iconv_t from_wire;  // wire -> local
    iconv_t measure;    // local -> UTF-32LE: how long the local character is that to_wire refused
};

// The environment's LC_CTYPE only while its codeset is read: the program's
// own stays "C", so that nothing else changes with the user's locale.
static void locale_codeset(char* out, int size)
{
    // Copied, since a later setlocale may overwrite the string it returned.
    char saved[128] = "C";
    if (const char* now = std::setlocale(LC_CTYPE, nullptr))
        std::snprintf(saved, sizeof saved, "%s", now);
    // Stays empty when the environment's locale cannot be set.
    if (size > 0)
        *out = '\0';
    if (std::setlocale(LC_CTYPE, ""))
        std::snprintf(out, static_cast<size_t>(size), "%s", nl_langinfo(CODESET));
    std::setlocale(LC_CTYPE, saved);
}

// Also takes a half-opened conversion: calloc's zeros mark the descriptors not yet opened, and
// those are skipped.
static void close_conversion(void* conversion)
{
    IconvConversion* c = static_cast<IconvConversion*>(conversion);
    iconv_t open[] = {c->to_wire, c->from_wire, c->measure};
    for (iconv_t cd : open)
        if (cd)
            iconv_close(cd);
    std::free(c);
}

// An open descriptor, or null.
static iconv_t open_descriptor(const char* to, const char* from)
{
    iconv_t cd = iconv_open(to, from);
    return cd == reinterpret_cast<iconv_t>(-1) ? nullptr : cd;
}

static void* open_conversion(const char* local, const char* wire, char* why, int size)
{
    IconvConversion* c = static_cast<IconvConversion*>(std::calloc(1, sizeof(IconvConversion)));
    if (!c) {
        std::snprintf(why, static_cast<size_t>(size), "calloc: %s", std::strerror(errno));
        return nullptr;
    }
    // Stops at the first failure, leaving the later descriptors null. Naming the byte order in
    // UTF-32LE keeps a byte order mark from taking the place of the measured character.
    if (!(c->to_wire = open_descriptor(wire, local)) || !(c->from_wire = open_descriptor(local, wire)) ||
        !(c->measure = open_descriptor("UTF-32LE", local))) {
        // Closing and freeing may change errno, so the reason is saved first.
        const int saved = errno;
        close_conversion(c);
        std::snprintf(why, static_cast<size_t>(size), "iconv_open: %s", std::strerror(saved));
        return nullptr;
    }
    return c;
}

static iconv_t direction(void* conversion, int from_wire)
{
    IconvConversion* c = static_cast<IconvConversion*>(conversion);
    return from_wire ? c->from_wire : c->to_wire;
}

static int convert(void* conversion, int from_wire, const char** in, size_t* in_left, char** out, size_t* out_left)
{
    char* src = const_cast<char*>(*in);
    const size_t r = iconv(direction(conversion, from_wire), &src, in_left, out, out_left);
    *in = src;
    // Any other result counts inexact conversions, which still pass as done.
    if (r != static_cast<size_t>(-1))
        return charset_done;
    if (errno == E2BIG)
        return charset_full;
    // The input ends inside a character; *in is left at its first byte.
    if (errno == EINVAL)
        return charset_cut;
    return charset_refused;
}

static int restart(void* conversion, int from_wire, char** out, size_t* out_left)
{
    iconv_t cd = direction(conversion, from_wire);
    // Without out only the shift state is reset; with it, the bytes returning the output to its
    // initial state are written too, which fails if they do not fit.
    if (!out) {
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
        return 0;
    }
    return iconv(cd, nullptr, nullptr, out, out_left) == static_cast<size_t>(-1) ? -1 : 0;
}

// Converted alone into one UTF-32 character: the bytes that took.
static size_t local_length(void* conversion, const char* in, size_t in_left)
{
    iconv_t measure = static_cast<IconvConversion*>(conversion)->measure;
    iconv(measure, nullptr, nullptr, nullptr, nullptr);
    char* src = const_cast<char*>(in);
    size_t src_left = in_left < 8 ? in_left : 8;
    // Room for exactly one character, so iconv stops before a second. In UTF-8, C3 A9 61 fills it
    // from two bytes, 61 no longer fits, and the result is 2.
    char one[4];
    char* dst = one;
    size_t dst_left = sizeof one;
    iconv(measure, &src, &src_left, &dst, &dst_left);
    // Nothing converted, as with an invalid byte, counts as 1, so the result is never 0.
    return dst_left == 0 && src > in ? static_cast<size_t>(src - in) : 1;
}

const Charset charset_iconv = {locale_codeset, open_conversion, close_conversion, convert, restart, local_length};

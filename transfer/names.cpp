// File names and text between this host and the line: Shift-JIS aware
// cutting and sanitizing, and the charset conversion through the
// platform's charset.
#include "transfer/names.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "base/ascii.h"
#include "base/services.h"

static const char wire_charset[] = "CP932";

void names_close(NamesState& names_state)
{
    const Charset* charset = names_state.charset;
    if (names_state.conversion)
        charset->close(names_state.conversion);
    if (names_state.utf8)
        charset->close(names_state.utf8);
    std::memset(&names_state, 0, sizeof names_state);
    names_state.charset = charset;
}

// ---- Settings ----

// A charset name lower-cased without '-', '_', '.' and ' ', so that "UTF-8"
// and "utf8" compare equal.
static void squeeze(const char* name, char* out, size_t size)
{
    size_t n = 0;
    for (const char* p = name; *p && n + 1 < size; ++p)
        if (!std::strchr("-_. ", *p))
            out[n++] = static_cast<char>(ascii_lower(*p));
    out[n] = '\0';
}

static int codeset_is(const char* codeset, const char* const* list)
{
    char squeezed[64];
    squeeze(codeset, squeezed, sizeof squeezed);
    for (; *list; ++list)
        if (std::strcmp(squeezed, *list) == 0)
            return 1;
    return 0;
}

// Codesets whose bytes go on the line as they are: the wire's own, and ASCII.
static const char* const passing_codesets[] = {
    "",      "ansix341968", "ascii", "usascii", "646",       "shiftjis",
    "sjis", "csshiftjis",  "cp932", "ms932",   "windows31j", nullptr,
};
static const char* const utf8_codesets[] = {"utf8", nullptr};
static const char* const sjis_codesets[] = {
    "shiftjis", "sjis", "csshiftjis", "cp932", "ms932", "windows31j", nullptr,
};

// The exact names between two ferrys are UTF-8: a local charset that is
// neither UTF-8 nor unknown (ASCII says nothing of the other bytes) gets its
// own conversion to it.
static int open_utf8(NamesState& names_state, const char* local, const char* what)
{
    if (codeset_is(local, utf8_codesets))
        return 0;
    char why[128] = "";
    names_state.utf8 = names_state.charset->open(local, "UTF-8", why, sizeof why);
    if (names_state.utf8)
        return 0;
    names_close(names_state);
    std::snprintf(names_state.error, sizeof names_state.error, "ferry: %.200s: %s", what, why);
    return -1;
}

static int open_conversion(NamesState& names_state, const char* local, const char* what)
{
    char why[128] = "";
    std::snprintf(names_state.local, sizeof names_state.local, "%s", local);
    names_state.conversion = names_state.charset->open(local, wire_charset, why, sizeof why);
    if (!names_state.conversion) {
        names_close(names_state);
        std::snprintf(names_state.error, sizeof names_state.error, "ferry: %.200s: %s", what, why);
        return -1;
    }
    names_state.convert = 1;
    return open_utf8(names_state, local, what);
}

int names_choose(NamesState& names_state, const char* setting, const char* codeset)
{
    names_close(names_state);
    char what[160];
    if (setting && *setting) {
        if (ascii_same_nocase(setting, "none"))
            return 0;
        std::snprintf(what, sizeof what, "FERRY_CHARSET=%.100s", setting);
        if (!names_state.charset) {
            // Names that would go unconverted are a setting not kept.
            if (codeset_is(setting, passing_codesets))
                return 0;
            std::snprintf(names_state.error, sizeof names_state.error,
                          "ferry: %s: this build converts no charset", what);
            return -1;
        }
        return open_conversion(names_state, setting, what);
    }
    if (!names_state.charset)
        return 0;
    std::snprintf(what, sizeof what, "locale codeset %.100s", codeset ? codeset : "");
    // A Shift-JIS locale has the header's bytes already, but not the UTF-8
    // of the exact names.
    if (codeset && codeset_is(codeset, sjis_codesets))
        return open_utf8(names_state, codeset, what);
    if (!codeset || codeset_is(codeset, passing_codesets))
        return 0;
    return open_conversion(names_state, codeset_is(codeset, utf8_codesets) ? "UTF-8" : codeset, what);
}

int names_setup(Base& base, NamesState& names_state)
{
    char codeset[64] = "";
    if (names_state.charset)
        names_state.charset->locale_codeset(codeset, sizeof codeset);
    return names_choose(names_state, env_get(base, "FERRY_CHARSET"), codeset);
}

// ---- Cutting and sanitizing ----

static int sjis_trail(unsigned char c) { return (c >= 0x40 && c <= 0x7e) || (c >= 0x80 && c <= 0xfc); }

// A double-byte character at p: a lead byte and a trail byte.
static int sjis_pair(const unsigned char* p) { return sjis_lead(p[0]) && sjis_trail(p[1]); }

const char* names_last_part(const char* wire)
{
    const char* part = wire;
    for (const char* p = wire; *p; ++p) {
        if (sjis_lead(static_cast<unsigned char>(*p))) {
            if (p[1])
                ++p;
        } else if (*p == '\\' || *p == '/' || *p == ':') {
            part = p + 1;
        }
    }
    return part;
}

static int control_character(unsigned char c) { return c < 0x20 || c == 0x7f; }

// Whether the single byte c at position i of a received name must go.
static int unsafe_byte(unsigned char c, size_t i, int* seen_dot)
{
    if (control_character(c) || sjis_lead(c) || std::strchr(" /:\\,<>?;*]~[\"`|", c))
        return 1;
    if (c == '.') {
        int unsafe = *seen_dot || i == 0;
        *seen_dot = 1;
        return unsafe;
    }
    return c == '-' && i == 0;
}

int names_sanitize(char* name)
{
    unsigned char* p = reinterpret_cast<unsigned char*>(name);
    int seen_dot = 0, replaced = 0;
    for (size_t i = 0; p[i]; ++i) {
        if (sjis_pair(p + i)) {
            ++i;
        } else if (unsafe_byte(p[i], i, &seen_dot)) {
            p[i] = '_';
            replaced = 1;
        }
    }
    return replaced;
}

int join_path(char* out, int size, const char* dir, const char* name)
{
    const size_t dir_len = std::strlen(dir);
    int n;
    if (dir_len == 0)
        n = std::snprintf(out, static_cast<size_t>(size), "%s", name);
    else if (std::strchr(":/\\", dir[dir_len - 1]))
        n = std::snprintf(out, static_cast<size_t>(size), "%s%s", dir, name);
    else
        n = std::snprintf(out, static_cast<size_t>(size), "%s%c%s", dir, '/', name);
    return n >= 0 && n <= 255 && n < size ? 0 : -1;
}

int names_sanitize_local(char* name)
{
    int changed = 0;
    for (char* p = name; *p; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (control_character(c) || (p == name && (c == '.' || c == '-'))) {
            *p = '_';
            changed = 1;
        }
    }
    return changed;
}

const char* names_local_base(const char* path)
{
    const char* slash = std::strrchr(path, '/');
    return slash ? slash + 1 : path;
}

// ---- Conversion ----

// One run of the conversion over in, with '_' for what it refuses.
struct Span {
    const char* in;
    size_t in_left;
    char* out;
    size_t out_left;
    int replaced;
};

// How many bytes of in make the character the conversion refused: on the
// wire, a lead byte with its trail byte, else one; a local character is
// measured by the charset.
// A conversion and its direction: the wire's CP932, or the UTF-8 of the
// exact names.
struct Route {
    void* conversion;
    int from_wire;
    int utf8;
};

static size_t utf8_length(const unsigned char* p, size_t left)
{
    const size_t n = p[0] >= 0xf0 && p[0] <= 0xf4 ? 4 : p[0] >= 0xe0 ? 3 : p[0] >= 0xc2 && p[0] < 0xe0 ? 2 : 1;
    if (n > left || p[0] > 0xf4)
        return 1;
    for (size_t i = 1; i < n; ++i)
        if ((p[i] & 0xc0) != 0x80)
            return 1;
    return n;
}

static size_t refused_length(NamesState& names_state, const Route& r, const char* in, size_t in_left)
{
    const unsigned char* p = reinterpret_cast<const unsigned char*>(in);
    if (r.from_wire && r.utf8)
        return utf8_length(p, in_left);
    if (r.from_wire)
        return in_left >= 2 && sjis_pair(p) ? 2 : 1;
    return names_state.charset->local_length(r.conversion, in, in_left);
}

static int put_replacement(Span& s)
{
    if (s.out_left == 0)
        return -1;
    *s.out++ = '_';
    --s.out_left;
    s.replaced = 1;
    return 0;
}

// Converts s.in. Returns 0 when all of it is done, 1 when a character cut
// off at its end is left (s.in points at it), -1 when out is full (s.in
// points at the first character that did not fit).
static int convert_span(NamesState& names_state, const Route& route, Span& s)
{
    while (s.in_left > 0) {
        const int r = names_state.charset->convert(route.conversion, route.from_wire, &s.in, &s.in_left, &s.out,
                                                   &s.out_left);
        if (r == charset_done)
            return 0;
        if (r == charset_full)
            return -1;
        if (r == charset_cut)
            return 1;
        if (put_replacement(s) < 0)
            return -1;
        size_t skip = refused_length(names_state, route, s.in, s.in_left);
        s.in += skip;
        s.in_left -= skip;
    }
    return 0;
}

// The longest prefix of at most limit bytes that cuts no double-byte
// character.
static size_t whole_prefix(const char* text, size_t limit)
{
    size_t n = 0;
    while (n < limit && text[n]) {
        size_t step = sjis_lead(static_cast<unsigned char>(text[n])) && text[n + 1] ? 2 : 1;
        if (n + step > limit)
            break;
        n += step;
    }
    return n;
}

// The same for UTF-8: no continuation byte left without its lead.
static size_t whole_utf8_prefix(const char* text, size_t limit)
{
    size_t n = limit;
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xc0) == 0x80)
        --n;
    return n;
}

static int copy_name(const char* name, char* out, int size, int utf8)
{
    size_t len = std::strlen(name);
    size_t room = static_cast<size_t>(size) - 1;
    size_t n = len <= room ? len : utf8 ? whole_utf8_prefix(name, room) : whole_prefix(name, room);
    std::memcpy(out, name, n);
    out[n] = '\0';
    return n == len ? static_cast<int>(n) : -1;
}

static int convert_name(NamesState& names_state, const Route& route, const char* name, char* out, int size, int* replaced)
{
    if (replaced)
        *replaced = 0;
    if (size <= 0)
        return -1;
    if (!route.conversion)
        return copy_name(name, out, size, route.utf8);
    const Charset* charset = names_state.charset;
    charset->restart(route.conversion, route.from_wire, nullptr, nullptr);
    Span s = {name, std::strlen(name), out, static_cast<size_t>(size) - 1, 0};
    int r = convert_span(names_state, route, s);
    if (r == 1)  // a character cut off at the end of the name
        r = put_replacement(s);
    if (r == 0 && charset->restart(route.conversion, route.from_wire, &s.out, &s.out_left) < 0)
        r = -1;
    *s.out = '\0';
    if (replaced)
        *replaced = s.replaced;
    return r < 0 ? -1 : static_cast<int>(s.out - out);
}

static void* wire_conversion(NamesState& names_state) { return names_state.convert ? names_state.conversion : nullptr; }

int names_to_wire(NamesState& names_state, const char* local, char* out, int size, int* replaced)
{
    return convert_name(names_state, Route{wire_conversion(names_state), 0, 0}, local, out, size, replaced);
}

int names_from_wire(NamesState& names_state, const char* wire, char* out, int size, int* replaced)
{
    return convert_name(names_state, Route{wire_conversion(names_state), 1, 0}, wire, out, size, replaced);
}

int names_to_utf8(NamesState& names_state, const char* local, char* out, int size, int* replaced)
{
    return convert_name(names_state, Route{names_state.utf8, 0, 1}, local, out, size, replaced);
}

int names_from_utf8(NamesState& names_state, const char* utf8, char* out, int size, int* replaced)
{
    return convert_name(names_state, Route{names_state.utf8, 1, 1}, utf8, out, size, replaced);
}

int names_received_name(NamesState& names_state, const char* header_name, char* out, int size, int* changed)
{
    char name[256];
    const char* part = names_last_part(header_name);
    int replaced = 0;
    if (changed)
        *changed = 0;
    if (std::strlen(part) >= sizeof name) {
        if (size > 0)
            *out = '\0';
        return -1;
    }
    std::strcpy(name, part);
    int sanitized = names_sanitize(name);
    int n = names_from_wire(names_state, name, out, size, &replaced);
    if (changed)
        *changed = sanitized || replaced;
    return n;
}

// ---- Names too long for this host ----

// FNV-1a: the mark that keeps two cut names apart.
static uint32_t name_hash(const char* name)
{
    uint32_t h = 2166136261u;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p; ++p)
        h = (h ^ *p) * 16777619u;
    return h;
}

// The length of the local character at p, measured by the charset when one
// is set; without one the bytes are taken as UTF-8, which cuts no other
// byte sequence worse than bytes would.
static size_t local_character(const NamesState& names_state, const char* p, size_t left)
{
    void* measure = names_state.utf8 ? names_state.utf8 : names_state.convert ? names_state.conversion : nullptr;
    if (measure)
        return names_state.charset->local_length(measure, p, left);
    return utf8_length(reinterpret_cast<const unsigned char*>(p), left);
}

// A Shift-JIS character: a lead byte and its trail byte, or one byte.
static size_t wire_character(const NamesState&, const char* p, size_t left)
{
    return left >= 2 && sjis_pair(reinterpret_cast<const unsigned char*>(p)) ? 2 : 1;
}

typedef size_t (*CharacterFn)(const NamesState& names_state, const char* p, size_t left);
static int cut_name(const NamesState& names_state, char* name, size_t limit, CharacterFn character);

int names_cut_to_fit(NamesState& names_state, char* name, size_t limit)
{
    return cut_name(names_state, name, limit, local_character);
}

int names_cut_wire_to_fit(NamesState& names_state, char* name, size_t limit)
{
    return cut_name(names_state, name, limit, wire_character);
}

static int cut_name(const NamesState& names_state, char* name, size_t limit, CharacterFn character)
{
    const size_t len = std::strlen(name);
    if (len <= limit)
        return 0;
    if (limit < cut_mark_bytes + 1)
        return -1;
    const char* dot = std::strrchr(name, '.');
    size_t ext = dot && dot != name ? len - static_cast<size_t>(dot - name) : 0;
    if (ext > cut_extension_most || ext + cut_mark_bytes + 1 > limit)
        ext = 0;
    const size_t room = limit - cut_mark_bytes - ext;
    size_t stem = 0;
    while (stem < len - ext) {
        const size_t step = character(names_state, name + stem, len - ext - stem);
        if (stem + step > room)
            break;
        stem += step;
    }
    if (stem == 0)
        return -1;
    char mark[cut_mark_bytes + 1];
    std::snprintf(mark, sizeof mark, "-%08x", static_cast<unsigned>(name_hash(name)));
    // stem + mark ends before the extension begins: len > limit >= it.
    std::memmove(name + stem + cut_mark_bytes, name + len - ext, ext + 1);
    std::memcpy(name + stem, mark, cut_mark_bytes);
    return 1;
}

int names_sanitize_tree_part(char* part)
{
    int changed = 0;
    for (char* p = part; *p; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (control_character(c) || (p == part && c == '-')) {
            *p = '_';
            changed = 1;
        }
    }
    if (std::strcmp(part, ".") == 0 || std::strcmp(part, "..") == 0) {
        part[0] = '_';
        changed = 1;
    }
    return changed;
}

int names_header_name(NamesState& names_state, const char* base, char* out, int size, int* changed)
{
    int n = names_to_wire(names_state, base, out, size, changed);
    unsigned char* p = reinterpret_cast<unsigned char*>(out);
    for (size_t i = 0; size > 0 && p[i]; ++i) {
        if (sjis_pair(p + i)) {
            ++i;
        } else if (p[i] == ':' || p[i] == '\\' || control_character(p[i])) {
            p[i] = '_';
            if (changed)
                *changed = 1;
        }
    }
    return n;
}

// ---- File text ----

void names_text_begin(NamesState& names_state, int to_wire)
{
    names_state.text_to_wire = to_wire;
    names_state.held_len = 0;
    if (names_state.convert)
        names_state.charset->restart(names_state.conversion, !to_wire, nullptr, nullptr);
}

// Converts in through a small stage, with the held bytes in front, so a
// character cut by the end of the block (or of the stage) is held again.
static int convert_text(NamesState& names_state, const char* in, size_t n, Span& s)
{
    const Route route = {names_state.conversion, !names_state.text_to_wire, 0};
    do {
        char stage[64];
        size_t held = static_cast<size_t>(names_state.held_len);
        size_t take = n < sizeof stage - held ? n : sizeof stage - held;
        std::memcpy(stage, names_state.held, held);
        std::memcpy(stage + held, in, take);
        in += take;
        n -= take;
        s.in = stage;
        s.in_left = held + take;
        names_state.held_len = 0;
        int r = convert_span(names_state, route, s);
        if (r < 0)
            return -1;
        if (r == 1 && s.in_left > sizeof names_state.held) {  // too long to be a character
            if (put_replacement(s) < 0)
                return -1;
        } else if (r == 1) {
            std::memcpy(names_state.held, s.in, s.in_left);
            names_state.held_len = static_cast<int>(s.in_left);
        }
    } while (n > 0);
    return 0;
}

int names_text_block(NamesState& names_state, const char* in, int n, char* out, int size, int* replaced)
{
    if (replaced)
        *replaced = 0;
    if (n < 0 || size < 0)
        return -1;
    if (!names_state.convert) {
        if (n > size)
            return -1;
        std::memcpy(out, in, static_cast<size_t>(n));
        return n;
    }
    Span s = {nullptr, 0, out, static_cast<size_t>(size), 0};
    int r = n > 0 ? convert_text(names_state, in, static_cast<size_t>(n), s) : 0;
    if (replaced)
        *replaced = s.replaced;
    return r < 0 ? -1 : static_cast<int>(s.out - out);
}

int names_text_end(NamesState& names_state, char* out, int size, int* replaced)
{
    if (replaced)
        *replaced = 0;
    if (!names_state.convert || size < 0)
        return size < 0 ? -1 : 0;
    Span s = {nullptr, 0, out, static_cast<size_t>(size), 0};
    int r = names_state.held_len > 0 ? put_replacement(s) : 0;
    names_state.held_len = 0;
    const int from_wire = !names_state.text_to_wire;
    if (r == 0 && names_state.charset->restart(names_state.conversion, from_wire, &s.out, &s.out_left) < 0)
        r = -1;
    if (replaced)
        *replaced = s.replaced;
    return r < 0 ? -1 : static_cast<int>(s.out - out);
}

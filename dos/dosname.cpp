// The names the DOS disk holds where the core's cannot be 8.3 names.
#include <cstdio>
#include <cstring>

#include "dos/dos.h"

// A part file's name, NAME.part for the core, cannot be an 8.3 name: on
// the disk it is NAME with the extension's third letter $ (NOTE.TXT.part
// is NOTE.TX$, README.part README.$$$).
const char* dos_disk_name(const char* name, char* out, size_t size)
{
    const size_t n = std::strlen(name);
    if (n < 6 || std::strcmp(name + n - 5, ".part") != 0 || n - 5 >= size)
        return name;
    std::memcpy(out, name, n - 5);
    out[n - 5] = 0;
    char* dot = std::strrchr(out, '.');
    if (!dot) {
        std::snprintf(out + n - 5, size - (n - 5), ".$$$");
    } else {
        const size_t ext = std::strlen(dot + 1);
        if (ext >= 3)
            dot[3] = '$', dot[4] = 0;
        else
            std::snprintf(dot + 1 + ext, size - static_cast<size_t>(dot + 1 + ext - out), "%s", ext == 2 ? "$" : ext == 1 ? "$$" : "$$$");
    }
    return out;
}

// A Shift-JIS lead byte: it and the byte after it are one character.
static bool lead_byte(unsigned char c) { return (c >= 0x81 && c <= 0x9f) || (c >= 0xe0 && c <= 0xfc); }

// Up to room bytes of from (to end, or its end) into out, upper case,
// what DOS refuses as _, never half a double-byte character. Returns the
// bytes written.
static int cut_part(const char* from, const char* end, char* out, int room)
{
    int n = 0;
    for (const char* p = from; p < end && *p;) {
        const unsigned char c = static_cast<unsigned char>(*p);
        const int width = lead_byte(c) && p + 1 < end && p[1] ? 2 : 1;
        if (n + width > room)
            break;
        if (width == 2) {
            out[n++] = *p++;
            out[n++] = *p++;
            continue;
        }
        out[n++] = c < 0x21 || std::strchr("\"*+,./:;<=>?[\\]|", c) ? '_' : c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : *p;
        ++p;
    }
    return n;
}

int dos_fit_83(const char* part, char* out)
{
    const char* dot = std::strrchr(part, '.');
    const char* end = dot ? dot : part + std::strlen(part);
    char ext[5] = ".";
    ext[dot ? 1 + cut_part(dot + 1, dot + std::strlen(dot), ext + 1, 3) : 0] = 0;
    if (!ext[1])
        ext[0] = 0;
    char base[9];
    int n = cut_part(part, end, base, 8);
    if (n == 0)
        base[n++] = '_';
    base[n] = 0;
    std::snprintf(out, 13, "%s%s", base, ext);
    // A name DOS takes as it is, but for the case DOS folds itself.
    size_t i = 0;
    while (part[i] && (out[i] == part[i] || (part[i] >= 'a' && part[i] <= 'z' && out[i] == part[i] - 32)))
        ++i;
    if (!part[i] && !out[i])
        return 0;
    // Any other: the base's first bytes, ~ and four hex digits of the whole
    // name's FNV-1a hash, so that the same name is cut the same way each
    // time (and finds the file it made before) and names that cut alike
    // part.
    uint32_t hash = 2166136261u;
    for (const char* p = part; *p; ++p)
        hash = (hash ^ static_cast<unsigned char>(*p)) * 16777619u;
    n = cut_part(base, base + 8, out, 3);
    std::snprintf(out + n, 13 - static_cast<size_t>(n), "~%04X%s", static_cast<unsigned>((hash >> 16 ^ hash) & 0xffff), ext);
    return 1;
}

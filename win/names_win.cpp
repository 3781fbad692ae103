// Received names fitted to Windows (the rule is in names_win.h).
#include "win/names_win.h"

#include <cstring>

static char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Whether the n bytes at p, in any case, are word.
static bool same_nocase(const char* p, size_t n, const char* word)
{
    if (std::strlen(word) != n)
        return false;
    for (size_t i = 0; i < n; ++i)
        if (upper(p[i]) != word[i])
            return false;
    return true;
}

// A device's name: what comes before the first dot, spaces before it not
// counted, as Windows reads it.
static bool device_name(const char* name)
{
    size_t n = std::strcspn(name, ".");
    while (n > 0 && name[n - 1] == ' ')
        --n;
    static const char* const devices[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
    for (const char* device : devices)
        if (same_nocase(name, n, device))
            return true;
    if (n < 4 || !(same_nocase(name, 3, "COM") || same_nocase(name, 3, "LPT")))
        return false;
    const char* digit = name + 3;
    if (n == 4)
        return *digit >= '0' && *digit <= '9';
    // The superscript digits one, two and three (U+00B9, U+00B2, U+00B3).
    return n == 5 && static_cast<unsigned char>(digit[0]) == 0xC2 &&
           (static_cast<unsigned char>(digit[1]) == 0xB9 || static_cast<unsigned char>(digit[1]) == 0xB2 ||
            static_cast<unsigned char>(digit[1]) == 0xB3);
}

int win_fit_name(const char* part, char* out, int size)
{
    const size_t n = std::strlen(part);
    if (std::strcmp(part, ".") == 0 || std::strcmp(part, "..") == 0) {
        if (n + 1 > static_cast<size_t>(size))
            return -1;
        std::memcpy(out, part, n + 1);
        return 0;
    }
    const bool device = device_name(part);
    const size_t length = n + (device ? 1 : 0);
    if (size <= 0 || length + 1 > static_cast<size_t>(size))
        return -1;
    char* at = out;
    if (device)
        *at++ = '_';
    int changed = device;
    for (size_t i = 0; i < n; ++i) {
        const unsigned char c = static_cast<unsigned char>(part[i]);
        const bool refused = c < 32 || std::strchr("<>:\"/\\|?*", c);
        changed |= refused;
        at[i] = refused ? '_' : part[i];
    }
    // Windows drops dots and spaces at the end of a name.
    for (size_t i = n; i > 0 && (at[i - 1] == '.' || at[i - 1] == ' '); --i) {
        at[i - 1] = '_';
        changed = 1;
    }
    at[n] = '\0';
    return changed;
}

// Letters of ASCII alone, whatever the C library's locale: names on the line
// and settings are compared as bytes.
#pragma once

inline char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether a and b are the same but for the case of ASCII letters.
inline int ascii_same_nocase(const char* a, const char* b)
{
    for (; *a && ascii_lower(*a) == ascii_lower(*b); ++a, ++b) {
    }
    return ascii_lower(*a) == ascii_lower(*b);
}

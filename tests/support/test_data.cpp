#include "support/test_data.h"

std::string pattern(size_t n, unsigned seed)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) {
        seed = seed * 1103515245u + 12345u;
        s[i] = static_cast<char>(seed >> 16);
    }
    return s;
}

std::string noise(size_t n, const std::string& from, unsigned seed)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) {
        seed = seed * 1103515245u + 12345u;
        s[i] = from[(seed >> 16) % from.size()];
    }
    return s;
}

std::string range(int first, int last)
{
    std::string s;
    for (int c = first; c <= last; ++c)
        if (c != '\r')
            s.push_back(static_cast<char>(c));
    return s;
}

size_t count_of(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

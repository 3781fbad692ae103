/*
 * Makes repeatable test strings and moves whole files to and from disk. The generators depend on
 * their arguments alone, so a failing test sees the same data again.
 */
#include "support/test_data.h"

#include <fstream>
#include <sstream>

std::string pattern(size_t n, unsigned seed)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) {
        seed = seed * 1103515245u + 12345u;
        // Takes bits 16 to 23, since the low bits of such a generator repeat after very few steps.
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
    // Moving on by one counts overlaps: "aa" stands twice in "aaa".
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

std::string bytes(std::initializer_list<int> codes)
{
    std::string s;
    for (int c : codes)
        s.push_back(static_cast<char>(c));
    return s;
}

// Filled at run time by bytes, so static initializers in other source files must not rely on them.
const std::string offer_six = bytes({0x31, 0x30, 0x30, 0x30, 0x45, 0x60, 0x41, 0x37, 0x30, 0x4A, 0x4C});
const std::string offer_seven = bytes({0x32, 0x30, 0x30, 0x35, 0x68, 0x41, 0x3E, 0x31, 0xBE, 0xBA, 0xA0});
const std::string ack0_six = bytes({0x30, 0x40, 0x34, 0x30, 0x40, 0x44, 0x3C});
const std::string ack0_seven = bytes({0x30, 0xA0, 0x50, 0x34, 0x38, 0xC5, 0xA2});

std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_file(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

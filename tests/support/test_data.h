// Small makers of test data shared by the test files.
#pragma once
#include <cstddef>
#include <initializer_list>
#include <string>

// n bytes of every value, the same for the same seed.
std::string pattern(size_t n, unsigned seed = 1);
// n characters drawn from the given set (none of them added: a set without CR gives no CR).
std::string noise(size_t n, const std::string& from, unsigned seed);
// The characters first..last, CR left out.
std::string range(int first, int last);
// How many times what stands in text (overlaps counted).
size_t count_of(const std::string& text, const std::string& what);

// A file's whole bytes ("" when it cannot be read), and a file made anew
// to hold text.
std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& text);

// A string of the given character codes.
std::string bytes(std::initializer_list<int> codes);

// The fixed lines of the protocol (without CR), as the receiver sends them.
extern const std::string offer_six, offer_seven, ack0_six, ack0_seven;

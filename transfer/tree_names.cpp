// The names of a tree's directories in one arena (tree_names.h).
#include "transfer/tree_names.h"

#include <algorithm>
#include <cstring>

namespace {

enum { slot = tree_name_max + 1 };

// The room a directory read in parts keeps before its names: the last name
// of the part before, and the first name left out of this one.
char* after_slot(NameArena& a, const NameList& l) { return a.bytes + l.first_byte; }
char* bound_slot(NameArena& a, const NameList& l) { return a.bytes + l.first_byte + slot; }

int wanted(const char* n)
{
    return std::strcmp(n, ".") != 0 && std::strcmp(n, "..") != 0 && std::strlen(n) <= tree_name_max;
}

void by_name(NameArena& a, int first, int count)
{
    std::sort(a.at + first, a.at + first + count,
              [&a](uint32_t x, uint32_t y) { return std::strcmp(a.bytes + x, a.bytes + y) < 0; });
}

int fits(const NameArena& a, const NameList& l, size_t length)
{
    return a.top_bytes + static_cast<int64_t>(length) + 1 <= l.limit_bytes && a.top_names < l.limit_names;
}

void add(NameArena& a, const char* n, size_t length)
{
    std::memcpy(a.bytes + a.top_bytes, n, length + 1);
    a.at[a.top_names++] = static_cast<uint32_t>(a.top_bytes);
    a.top_bytes += static_cast<int>(length) + 1;
}

// The part is full: the smallest names that take half its room stay (one
// at least), the first of the others becomes the bound of the part, and
// the names kept move down together.
void cut(NameArena& a, NameList& l)
{
    const int count = a.top_names - l.first;
    by_name(a, l.first, count);
    const int half_bytes = (l.limit_bytes - l.names_byte) / 2, half_names = (l.limit_names - l.first) / 2;
    int kept = 0, bytes = 0;
    while (kept < count) {
        const int length = static_cast<int>(std::strlen(a.bytes + a.at[l.first + kept])) + 1;
        if (kept > 0 && (bytes + length > half_bytes || kept + 1 > half_names))
            break;
        bytes += length;
        ++kept;
    }
    std::memcpy(bound_slot(a, l), a.bytes + a.at[l.first + kept], std::strlen(a.bytes + a.at[l.first + kept]) + 1);
    // In the order they lie, each moves down to the end of the last.
    std::sort(a.at + l.first, a.at + l.first + kept);
    int to = l.names_byte;
    for (int i = l.first; i < l.first + kept; ++i) {
        const size_t length = std::strlen(a.bytes + a.at[i]) + 1;
        std::memmove(a.bytes + to, a.bytes + a.at[i], length);
        a.at[i] = static_cast<uint32_t>(to);
        to += static_cast<int>(length);
    }
    a.top_bytes = to;
    a.top_names = l.first + kept;
}

// A read of a part as the names come.
struct PartRead {
    NameArena& a;
    NameList& l;
    int first_part;
    int bounded;
};

void take_for_part(void* arg, const char* n)
{
    PartRead& r = *static_cast<PartRead*>(arg);
    NameArena& a = r.a;
    NameList& l = r.l;
    if (!wanted(n) || (!r.first_part && std::strcmp(n, after_slot(a, l)) <= 0))
        return;
    if (r.bounded && std::strcmp(n, bound_slot(a, l)) >= 0)
        return;
    const size_t length = std::strlen(n);
    if (!fits(a, l, length)) {
        cut(a, l);
        r.bounded = l.more = 1;
        if (std::strcmp(n, bound_slot(a, l)) >= 0)
            return;
    }
    add(a, n, length);
}

// The names after the after slot's (all of them for the first part), as
// many of the smallest as fit.
void read_part(NameArena& a, const NameSource& src, NameList& l, int first_part)
{
    a.top_bytes = l.names_byte;
    a.top_names = l.first;
    l.more = 0;
    PartRead r = {a, l, first_part, 0};
    src.names(src.ctx, take_for_part, &r);
    l.count = a.top_names - l.first;
    by_name(a, l.first, l.count);
}

// The first read, which takes every name while they fit.
struct FirstRead {
    NameArena& a;
    int all;
};

void take_while_fits(void* arg, const char* n)
{
    FirstRead& r = *static_cast<FirstRead*>(arg);
    if (!r.all || !wanted(n))
        return;
    const size_t length = std::strlen(n);
    if (r.a.top_bytes + static_cast<int64_t>(length) + 1 > r.a.bytes_most || r.a.top_names == r.a.names_most) {
        r.all = 0;
        return;
    }
    add(r.a, n, length);
}

}  // namespace

void name_arena_reset(NameArena& a, int bytes_most, int names_most)
{
    a.top_bytes = a.top_names = 0;
    a.bytes_most = bytes_most > 0 && bytes_most < tree_names_bytes ? bytes_most : tree_names_bytes;
    a.names_most = names_most > 0 && names_most < tree_names_most ? names_most : tree_names_most;
}

int names_read(NameArena& a, const NameSource& src, NameList& l)
{
    l = NameList{};
    l.first = a.top_names;
    l.first_byte = l.names_byte = a.top_bytes;
    // Once, as it comes, while it fits.
    FirstRead r = {a, 1};
    src.names(src.ctx, take_while_fits, &r);
    if (r.all) {
        l.count = a.top_names - l.first;
        by_name(a, l.first, l.count);
        return 1;
    }
    // In parts, in half the room left: the slots, and two names at least.
    l.parts = 1;
    l.limit_bytes = l.first_byte + (a.bytes_most - l.first_byte) / 2;
    l.limit_names = l.first + (a.names_most - l.first) / 2;
    l.names_byte = l.first_byte + 2 * slot;
    if (l.limit_bytes - l.names_byte < 2 * slot || l.limit_names - l.first < 2) {
        a.top_bytes = l.first_byte;
        a.top_names = l.first;
        return names_no_room;
    }
    read_part(a, src, l, 1);
    return 0;
}

int names_next_part(NameArena& a, const NameSource& src, NameList& l)
{
    if (!l.parts || !l.more || l.count == 0)
        return 0;
    const char* last = name_at(a, l, l.count - 1);
    std::memmove(after_slot(a, l), last, std::strlen(last) + 1);
    read_part(a, src, l, 0);
    return l.count > 0;
}

void names_end(NameArena& a, const NameList& l)
{
    a.top_bytes = l.first_byte;
    a.top_names = l.first;
}

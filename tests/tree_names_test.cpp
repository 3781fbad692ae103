// A tree's directory names in one arena: all at once in byte order when they
// fit, in parts that keep that order when they do not, and never a name
// lost, whether the directory is read alone or below others still open.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "transfer/tree_names.h"

namespace {

// A directory's names in the order a directory read gives them.
struct Listing {
    std::vector<std::string> names;
    int reads = 0;
};

void names_of(void* ctx, void (*each)(void* arg, const char* name), void* arg)
{
    Listing& l = *static_cast<Listing*>(ctx);
    ++l.reads;
    for (const std::string& n : l.names)
        each(arg, n.c_str());
}

std::string joined(const NameArena& a, const NameList& l)
{
    std::string s;
    for (int i = 0; i < l.count; ++i)
        s += (i ? " " : "") + std::string(name_at(a, l, i));
    return s;
}

// Every part of a directory, each as its names joined by spaces.
std::vector<std::string> parts_of(NameArena& a, Listing& dir, int* read)
{
    const NameSource src = {names_of, &dir};
    NameList l;
    *read = names_read(a, src, l);
    std::vector<std::string> parts;
    if (*read == names_no_room)
        return parts;
    for (int more = 1; more; more = names_next_part(a, src, l))
        parts.push_back(joined(a, l));
    names_end(a, l);
    return parts;
}

// n names, backwards (stride 0) or stepping through them by stride (prime
// to n): the read's order is no help.
std::vector<std::string> numbered(int n, const std::string& prefix, int stride = 0)
{
    std::vector<std::string> v;
    for (int i = 0; i < n; ++i)
        v.push_back(prefix + std::to_string(100 + (stride ? i * stride % n : n - 1 - i)));
    return v;
}

TEST(TreeNames, ADirectorysNamesComeInByteOrderInAsFewPartsAsTheRoomAllows)
{
    struct Case {
        const char* what;
        std::vector<std::string> names;
        int bytes_most, names_most;
        int read;  // names_read's answer
        std::vector<std::string> parts;
        int reads;  // of the directory
    } cases[] = {
        {"all at once, in byte order, dots and all", {"b", ".", "B", "a", "..", "ab", "\xe3\x81\x82", "Z"}, 0, 0, 1,
         {"B Z a ab b \xe3\x81\x82"}, 1},
        {"an empty directory", {".", ".."}, 0, 0, 1, {""}, 1},
        {"a name too long for a path part is left out", {"x", std::string(256, 'n'), std::string(255, 'm')}, 0, 0, 1,
         {std::string(255, 'm') + " x"}, 1},
        {"more names than fit: parts of half the room, in order",
         numbered(6, "f"), 0, 4, 0, {"f100 f101", "f102 f103", "f104 f105"}, 4},
        {"more names than fit, in no order: parts in order", numbered(23, "g", 5), 0, 6, 0, {}, 0},
        {"more bytes than fit: parts of half the room, in order", numbered(12, std::string(195, 'n')), 2048, 0, 0, {}, 0},
        {"more bytes than fit, in no order: parts in order", numbered(13, std::string(195, 'n'), 4), 2048, 0, 0, {}, 0},
        {"no room for a part", {"a", "b", "c"}, 4, 0, names_no_room, {}, 1},
    };
    for (Case& c : cases) {
        static NameArena a;
        name_arena_reset(a, c.bytes_most, c.names_most);
        Listing dir{c.names};
        int read = 0;
        const std::vector<std::string> parts = parts_of(a, dir, &read);
        EXPECT_EQ(read, c.read) << c.what;
        if (!c.parts.empty()) {
            EXPECT_EQ(parts, c.parts) << c.what;
            EXPECT_EQ(dir.reads, c.reads) << c.what;
        }
        // Whatever the parts, every name in order, once.
        if (read != names_no_room) {
            std::string all, expected;
            for (const std::string& p : parts)
                if (!p.empty())
                    all += (all.empty() ? "" : " ") + p;
            std::vector<std::string> sorted;
            for (const std::string& n : c.names)
                if (n != "." && n != ".." && n.size() <= tree_name_max)
                    sorted.push_back(n);
            std::sort(sorted.begin(), sorted.end());
            for (const std::string& n : sorted)
                expected += (expected.empty() ? "" : " ") + n;
            EXPECT_EQ(all, expected) << c.what;
        }
        EXPECT_EQ(a.top_bytes, 0) << c.what;
        EXPECT_EQ(a.top_names, 0) << c.what;
    }
}

// The walk reads a directory below while a part of the one above is in use:
// each keeps its own names, and the one above goes on where it was.
TEST(TreeNames, ADirectoryBelowTakesTheRoomAboveThePartInUse)
{
    static NameArena a;
    name_arena_reset(a, 0, 8);
    Listing top{numbered(10, "t", 3)};
    const NameSource src = {names_of, &top};
    NameList l;
    ASSERT_EQ(names_read(a, src, l), 0);
    std::vector<std::string> seen;
    for (int more = 1; more; more = names_next_part(a, src, l)) {
        for (int i = 0; i < l.count; ++i) {
            const std::string name = name_at(a, l, i);
            seen.push_back(name);
            Listing below{{"z", "y", name}};
            int read = 0;
            const std::vector<std::string> parts = parts_of(a, below, &read);
            EXPECT_EQ(read, 1) << name;
            EXPECT_EQ(parts, std::vector<std::string>{name + " y z"}) << name;
            EXPECT_EQ(name_at(a, l, i), name) << "the part in use is as it was";
        }
    }
    names_end(a, l);
    std::vector<std::string> expected = numbered(10, "t");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(seen, expected);
    EXPECT_GE(top.reads, 3) << "read in parts";
}

}  // namespace

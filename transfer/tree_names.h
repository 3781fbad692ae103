// The names of the directories open on the way down a tree being sent, in
// byte order, in one arena made once: each directory's names go above those
// of the one it is in and are let go when it is done. A directory's names
// are read once when they fit; when they do not, it is read in parts, each
// the smallest names left that fit in half the room there is (the other half
// stays for the directories below), so every name still goes, in order.
#pragma once
#include "base/sizes.h"
#include <cstdint>

enum {
    tree_names_bytes = size_tree_names,  // names (each with its NUL) of the directories open at once
    tree_names_most = size_tree_names_most,        // names of the directories open at once
    tree_name_max = 255,           // longer names are left out: a path part cannot hold them
};

struct NameArena {
    char bytes[tree_names_bytes];
    uint32_t at[tree_names_most];  // where each name begins in bytes
    int top_bytes, top_names;      // the first free of each
    int bytes_most, names_most;    // the room used, at most the room there is
};
// Empty, using at most bytes_most and names_most of the room (0: all of it).
void name_arena_reset(NameArena& a, int bytes_most = 0, int names_most = 0);

// Where a directory's names come from: names calls each(arg, name) for
// every one of them ("." and ".." among them or not), from the first, each
// time it is called.
struct NameSource {
    void (*names)(void* ctx, void (*each)(void* arg, const char* name), void* arg);
    void* ctx;
};

// One directory's names, or the part of them read.
struct NameList {
    int first, count;    // in a.at
    int first_byte;      // where the directory's room begins
    int parts;           // read in parts
    int more;            // names beyond this part are left
    int names_byte, limit_bytes, limit_names;
};

enum { names_no_room = -1 };
// Reads the names of a directory: all of them (returns 1), or, when they do
// not fit, the first part (returns 0, and parts is set). Returns
// names_no_room when the room left cannot hold a part either.
int names_read(NameArena& a, const NameSource& src, NameList& l);
// The next part of a directory read in parts, in place of the last one.
// Returns 0 when none is left.
int names_next_part(NameArena& a, const NameSource& src, NameList& l);
inline const char* name_at(const NameArena& a, const NameList& l, int i) { return a.bytes + a.at[l.first + i]; }
// Lets the directory's names go.
void names_end(NameArena& a, const NameList& l);

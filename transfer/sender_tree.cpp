// ferry s DIR in the fast mode: the tree under DIR, each directory (empty
// ones too) and each regular file with its path relative to DIR's parent;
// no symbolic link followed. Each directory below DIR is opened from the one
// it is in, and each file from its directory, with no link followed, so a
// link swapped in for one during the walk leads nowhere.
#include <cstdio>
#include <cstring>

#include "base/console.h"
#include "base/options.h"
#include "transfer/fast.h"
#include "transfer/names.h"
#include "transfer/progress.h"
#include "transfer/sender.h"
#include "transfer/session.h"
#include "transfer/state.h"
#include "transfer/tree_names.h"

// The receiver of this exchange takes a tree: it speaks the fast mode and
// said so. Takes its offer, which stays for the entry's own handshake.
static int receiver_takes_paths(Session& s)
{
    TransferState& xfer = s.xfer;
    FastState& fast = s.fast;
    if (fast_batch_going(s))
        return fast.peer.features & feature_paths;  // no offer comes in a batch
    sender_handshake(s);
    sender_hold_last_offer(s);
    return fast.allowed && fast.peer.offered && xfer.seven_bit_agreed && (fast.peer.features & feature_paths);
}

// One entry: a directory with no data, or a regular file, name in dir.
// Returns 1 when the receiver has it.
static int send_entry(Session& s, int dir, const char* name, const Walk& walk, int directory, TransferTotals& totals)
{
    SenderState& sender = s.sender;
    const char* sent = s.tree_path_as_sent ? s.tree_path_as_sent(walk.path) : walk.path;
    // The path goes in UTF-8, which must fit its field.
    char utf8[256];
    const int too_long = names_to_utf8(s.names, sent, utf8, sizeof utf8, nullptr) < 0;
    if (too_long || !receiver_takes_paths(s)) {
        con_printf(s.base, "\r\"%s\" not sent: %s%s\r\n", walk.path,
                   too_long ? "its path is too long" : "the receiver does not take directories", erase_to_eol);
        return 0;
    }
    int64_t size = 0;
    if (!directory) {
        size = open_for_send_at(s, dir, name);
        if (size < 0) {
            con_printf(s.base, "\rCannot open \"%s\"%s\r\n", walk.local, erase_to_eol);
            return 0;
        }
    }
    sender.tree_path = sent;
    sender.tree_directory = directory;
    const int ok = send_file(s, walk.local, size, totals);
    sender.tree_path = nullptr;
    sender.tree_directory = 0;
    return ok;
}

// The names in a directory in byte order, read once: a directory of many
// entries must not cost a read of all of it for each. Names too long for a
// path part are left out, as a path cannot hold them. The names of the
// directories open on the way down share one arena (the session's).

// A directory of the walk, for its names: its handle and the port's.
struct DirNames {
    const FilePort* port;
    int dir;
};

// The names of the directory ctx (a DirNames) points at. One that cannot be
// read (any more) has the names read so far, as a directory read ends.
static void names_in(void* ctx, void (*each)(void* arg, const char* name), void* arg)
{
    const DirNames& d = *static_cast<const DirNames*>(ctx);
    d.port->dir_names(d.port->ctx, d.dir, each, arg);
}

static void count_name(void* arg, const char*) { ++*static_cast<int*>(arg); }

// Adds "/name" to both paths; returns their old lengths, or -1 when they
// do not fit.
static int descend(Walk& walk, const char* name, size_t* local_len, size_t* path_len)
{
    *local_len = std::strlen(walk.local);
    *path_len = std::strlen(walk.path);
    const int a = std::snprintf(walk.local + *local_len, walk_bytes - *local_len, "/%s", name);
    const int b = std::snprintf(walk.path + *path_len, walk_bytes - *path_len, "/%s", name);
    if (a < 0 || b < 0 || static_cast<size_t>(a) >= walk_bytes - *local_len ||
        static_cast<size_t>(b) >= walk_bytes - *path_len) {
        walk.local[*local_len] = walk.path[*path_len] = '\0';
        return -1;
    }
    return 0;
}

// The directory dir (a handle, taken over; -1 when it could not be read),
// then what is in it. Returns how many entries did not go.
static int send_dir(Session& s, int dir, Walk& walk, TransferTotals& totals)
{
    NameArena& names = s.tree_names;
    int not_sent = send_entry(s, dir, "", walk, 1, totals) ? 0 : 1;
    if (dir < 0)
        return not_sent;
    const FilePort& port = files(s);
    walk.dirs[walk.depth++] = dir;
    DirNames here = {&port, dir};
    const NameSource source = {names_in, &here};
    NameList list;
    const int read = names_read(names, source, list);
    if (read == names_no_room) {
        // Below so many directories of many names there is no room left for
        // this one's: what is in it is counted as not sent.
        int left = 0;
        port.dir_names(port.ctx, dir, count_name, &left);
        con_printf(s.base, "\r\"%s\": %d names not sent: no room for them%s\r\n", walk.path, left, erase_to_eol);
        port.dir_close(port.ctx, walk.dirs[--walk.depth]);
        return not_sent + left;
    }
    if (read == 0)
        con_printf(s.base, "\r\"%s\" has more names than fit at once: read in parts%s\r\n", walk.path, erase_to_eol);
    // Each part in turn: the directory's names all at once, when they fit.
    for (int part = 1; part; part = names_next_part(names, source, list)) {
        for (int i = 0; i < list.count; ++i) {
            const char* name = name_at(names, list, i);
            size_t local_len, path_len;
            if (descend(walk, name, &local_len, &path_len) < 0) {
                con_printf(s.base, "\r\"%s/%s\" not sent: its path is too long%s\r\n", walk.path, name, erase_to_eol);
                ++not_sent;
                continue;
            }
            FileInfo info;
            if (port.info_at(port.ctx, dir, name, &info) != 0) {
                // Gone meanwhile.
            } else if (info.kind == kind_directory) {
                const int sub = port.dir_step(port.ctx, dir, name, 0);
                // One that is no longer a directory is left as one gone; one that
                // cannot be read goes empty.
                if (sub >= 0 || (file_error(s) != file_not_directory && file_error(s) != file_link))
                    not_sent += send_dir(s, sub, walk, totals);
            } else if (info.kind == kind_regular) {
                not_sent += send_entry(s, dir, name, walk, 0, totals) ? 0 : 1;
            } else {
                con_printf(s.base, "\r\"%s\" is %s: not sent%s\r\n", walk.path,
                           info.kind == kind_link ? "a symbolic link" : "not a regular file", erase_to_eol);
            }
            walk.local[local_len] = walk.path[path_len] = '\0';
        }
    }
    names_end(names, list);
    port.dir_close(port.ctx, walk.dirs[--walk.depth]);
    return not_sent;
}

// The name the tree goes under: the directory's base name, or for "." and
// "..", and a path that ends in a separator (which have none of their own),
// the name of the directory they are. Returns -1 for a root ("/"), which
// has no name at all.
static int tree_top_name(Session& s, const char* local, char* out, size_t size)
{
    const char* base = typed_base(s, local);
    if (!*base || std::strcmp(base, ".") == 0 || std::strcmp(base, "..") == 0)
        return files(s).dir_name(files(s).ctx, local, out, static_cast<int>(size)) == 0 && *out ? 0 : -1;
    std::snprintf(out, size, "%s", base);
    return 0;
}

// Separators at the end of local (n bytes) name nothing more: "tree/" is
// "tree". A root ("/", "C:\\") keeps its own, which is all it is, and a
// drive its ':'.
static bool ends_in_separator(Session& s, const char* local, size_t n)
{
    if (!size_platform_names)
        return local[n - 1] == '/';
    return !*typed_base(s, local) && local[n - 1] != ':' && local[n - 2] != ':';
}

void send_tree_cleanup(Session& s)
{
    Walk& walk = s.walk;
    while (walk.depth > 0)
        files(s).dir_close(files(s).ctx, walk.dirs[--walk.depth]);
}

int send_tree(Session& s, const char* name, TransferTotals& totals)
{
    Walk& walk = s.walk;
    NameArena& names = s.tree_names;
    // The directory named is followed if a link: the user chose it.
    const FilePort& port = files(s);
    FileInfo info;
    if (port.info_path(port.ctx, name, &info) != 0 || info.kind != kind_directory)
        return -1;
    name_arena_reset(names);
    if (std::snprintf(walk.local, sizeof walk.local, "%s", name) >= static_cast<int>(sizeof walk.local))
        return -1;
    for (size_t n = std::strlen(walk.local); n > 1 && ends_in_separator(s, walk.local, n); --n)
        walk.local[n - 1] = '\0';
    if (tree_top_name(s, walk.local, walk.path, sizeof walk.path) < 0)
        return -1;
    if (!receiver_takes_paths(s))
        return -1;
    return send_dir(s, port.dir_open(port.ctx, walk.local), walk, totals);
}

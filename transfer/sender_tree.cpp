// ferry s DIR in the fast mode: the tree under DIR, each directory (empty
// ones too) and each regular file with its path relative to DIR's parent;
// no symbolic link followed.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "control/console.h"
#include "control/options.h"
#include "transfer/fast.h"
#include "transfer/names.h"
#include "transfer/progress.h"
#include "transfer/sender.h"
#include "transfer/state.h"

const char* (*tree_path_as_sent)(const char* path) = nullptr;

// The receiver of this exchange takes a tree: it speaks the fast mode and
// said so. Takes its offer, which stays for the entry's own handshake.
static int receiver_takes_paths()
{
    sender_handshake();
    sender_hold_last_offer();
    return fast.allowed && fast.peer.offered && xfer.seven_bit_agreed && (fast.peer.features & feature_paths);
}

// One entry: a directory with no data, or a regular file. Returns 1 when
// the receiver has it.
static int send_entry(const std::string& local, const std::string& path, int directory, TransferTotals& totals)
{
    const std::string sent = tree_path_as_sent ? tree_path_as_sent(path.c_str()) : path;
    if (sent.size() > 255 || !receiver_takes_paths()) {
        con_printf("\r\"%s\" not sent: %s%s\r\n", path.c_str(),
                   sent.size() > 255 ? "its path is too long" : "the receiver does not take directories", erase_to_eol);
        return 0;
    }
    int64_t size = 0;
    if (!directory) {
        size = open_for_send(local.c_str());
        if (size < 0) {
            con_printf("\rCannot open \"%s\"%s\r\n", local.c_str(), erase_to_eol);
            return 0;
        }
    }
    sender.tree_path = sent.c_str();
    sender.tree_directory = directory;
    const int ok = send_file(local.c_str(), size, totals);
    sender.tree_path = nullptr;
    sender.tree_directory = 0;
    return ok;
}

static std::vector<std::string> entries_of(const std::string& dir)
{
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    if (!d)
        return names;
    while (const dirent* e = readdir(d))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            names.emplace_back(e->d_name);
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

// The directory, then what is in it. Returns how many entries did not go.
static int send_dir(const std::string& local, const std::string& path, TransferTotals& totals)
{
    int not_sent = send_entry(local, path, 1, totals) ? 0 : 1;
    for (const std::string& name : entries_of(local)) {
        const std::string l = local + "/" + name, p = path + "/" + name;
        struct stat st;
        if (lstat(l.c_str(), &st) != 0)
            continue;
        if (S_ISDIR(st.st_mode))
            not_sent += send_dir(l, p, totals);
        else if (S_ISREG(st.st_mode))
            not_sent += send_entry(l, p, 0, totals) ? 0 : 1;
        else
            con_printf("\r\"%s\" is %s: not sent%s\r\n", p.c_str(),
                       S_ISLNK(st.st_mode) ? "a symbolic link" : "not a regular file", erase_to_eol);
    }
    return not_sent;
}

int send_tree(const char* name, TransferTotals& totals)
{
    struct stat st;
    if (stat(name, &st) != 0 || !S_ISDIR(st.st_mode))
        return -1;
    std::string local = name;
    while (local.size() > 1 && local.back() == '/')
        local.pop_back();
    const std::string base = names_local_base(local.c_str());
    // "." and "/" have no name of their own to be the top of the tree.
    if (base.empty() || base == "." || base == "..")
        return -1;
    if (!receiver_takes_paths())
        return -1;
    return send_dir(local, base, totals);
}

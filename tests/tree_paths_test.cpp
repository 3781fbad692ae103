// The receiver's rules for paths in a tree (ferry s DIR): each part
// sanitized as a name is, empty parts left out, everything under DOWNDIR;
// and the directories made for it, never through something that is not one.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "app/run.h"
#include "support/host_services.h"
#include "support/mem_channel.h"
#include "transfer/receiver.h"
#include "transfer/session.h"
#include "transfer/state.h"

namespace {

TEST(TreePaths, EveryPartIsANameUnderDowndir)
{
    Session& s = test_session();
    ReceiverState& receiver = s.receiver;
    struct Case {
        const char* sent;
        const char* want;  // null: refused
    } cases[] = {
        {"t/a/file", "down/t/a/file"},
        {"../../etc/passwd", "down/_./_./etc/passwd"},
        {"/abs/x", "down/abs/x"},
        {"a//b/./c/", "down/a/b/_/c"},
        {".profile/-rf", "down/_profile/_rf"},
        {"t/.git/.x/../.", "down/t/.git/.x/_./_"},  // dot names below the first part stay
        {"a/\x01\x7f/b", "down/a/__/b"},
        {"", nullptr},
        {"///", nullptr},
    };
    for (const Case& c : cases) {
        use_host_services(test_session_new());
        std::strcpy(receiver.download_dir, "down");
        char out[path_scratch];
        const int r = tree_local_path(s, c.sent, out, sizeof out);
        if (!c.want) {
            EXPECT_EQ(r, -1) << c.sent;
            continue;
        }
        EXPECT_EQ(r, 0) << c.sent;
        EXPECT_STREQ(out, c.want) << c.sent;
    }
    // Longer than a path may be: refused, not cut.
    std::string deep;
    for (int i = 0; i < 30; ++i)
        deep += "abcdefghij/";
    char out[path_scratch];
    EXPECT_EQ(tree_local_path(s, deep.c_str(), out, sizeof out), -1);
}

TEST(TreePaths, DirectoriesAreMadeButNeverThroughALink)
{
    Session& s = test_session();
    ReceiverState& receiver = s.receiver;
    char dir[] = "/tmp/ferry_tree.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string down = std::string(dir) + "/down", outside = std::string(dir) + "/outside";
    ASSERT_EQ(mkdir(down.c_str(), 0777), 0);
    ASSERT_EQ(mkdir(outside.c_str(), 0777), 0);
    ASSERT_EQ(symlink(outside.c_str(), (down + "/link").c_str()), 0);
    ASSERT_EQ(close(creat((down + "/plain").c_str(), 0666)), 0);
    use_host_services(test_session_new());
    std::strcpy(receiver.download_dir, down.c_str());
    struct stat st;
    EXPECT_EQ(make_tree_directories(s, "a/b/file", 0), 0);
    EXPECT_EQ(stat((down + "/a/b").c_str(), &st), 0);
    EXPECT_NE(stat((down + "/a/b/file").c_str(), &st), 0) << "the file's own name is no directory";
    EXPECT_EQ(make_tree_directories(s, "e/mpty", 1), 0);
    EXPECT_TRUE(stat((down + "/e/mpty").c_str(), &st) == 0 && S_ISDIR(st.st_mode));
    EXPECT_EQ(make_tree_directories(s, "link/x/file", 0), -1);
    EXPECT_STREQ(receiver.create_error, "a part of its path is there and is not a directory");
    EXPECT_EQ(make_tree_directories(s, "plain/file", 0), -1);
    EXPECT_EQ(make_tree_directories(s, "link", 1), -1);
    EXPECT_NE(stat((outside + "/x").c_str(), &st), 0) << "nothing made beyond the link";
    EXPECT_EQ(std::system(("rm -rf " + std::string(dir)).c_str()), 0);
}

// Every entry below dir, each with the contents of its files.
std::string listing(const std::string& dir)
{
    std::string out;
    FILE* p = popen(("cd '" + dir + "' && find . | sort | while read -r f; do "
                     "if [ -L \"$f\" ]; then echo \"$f link\"; elif [ -f \"$f\" ]; then echo \"$f $(cat \"$f\")\"; "
                     "else echo \"$f\"; fi; done").c_str(),
                    "r");
    char buf[512];
    while (p && std::fgets(buf, sizeof buf, p))
        out += buf;
    if (p)
        pclose(p);
    return out;
}

struct Swap {
    std::string when;    // the path the hook sees when the swap is made
    std::string dir;     // the directory of the tree swapped for a link
    std::string target;  // where the link leads
    int done;
} swap;

void swap_in_link(const char* path)
{
    if (swap.done || swap.when != path)
        return;
    swap.done = 1;
    ASSERT_EQ(rename(swap.dir.c_str(), (swap.dir + ".moved").c_str()), 0);
    ASSERT_EQ(symlink(swap.target.c_str(), swap.dir.c_str()), 0);
}

// Another local user swaps a directory of a tree for a link to one outside
// DOWNDIR between its check and its use: while the tree is being made, or
// once it is there and before the file is created in it. The file is
// refused and nothing outside is made or written.
TEST(TreePaths, ALinkSwappedInForADirectoryLeadsNowhere)
{
    Session& s = test_session();
    ReceiverState& receiver = s.receiver;
    struct Case {
        const char* when;    // under down/: a directory just there, or the file
        const char* dir;     // under down/
        const char* target;  // under outside/
    } cases[] = {
        {"t/a", "t/a", "empty"},
        {"t/a/b", "t", "tree"},
        {"t/a/b/file", "t/a/b", "tree/a/b"},
        {"t/a/b/file", "t", "tree"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.dir) + " when at " + c.when);
        char dir[] = "/tmp/ferry_race.XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        const std::string down = std::string(dir) + "/down", outside = std::string(dir) + "/outside";
        ASSERT_EQ(std::system(("mkdir -p " + down + " " + outside + "/empty " + outside + "/tree/a/b && echo keep >" +
                               outside + "/tree/a/b/file")
                                  .c_str()),
                  0);
        const std::string before = listing(outside);
        use_host_services(test_session_new());
        std::strcpy(receiver.download_dir, down.c_str());
        swap = {down + "/" + c.when, down + "/" + c.dir, outside + "/" + c.target, 0};
        s.receive_race_hook = swap_in_link;
        char path[path_scratch];
        ASSERT_EQ(tree_local_path(s, "t/a/b/file", path, sizeof path), 0);
        int created = make_tree_directories(s, "t/a/b/file", 0) == 0 ? create_for_receive(s, path) : -1;
        if (created == 0) {
            write_chunk(s, reinterpret_cast<const uint8_t*>("data\n"), 5);
            finish_received_file(s);
        }
        s.receive_race_hook = nullptr;
        EXPECT_TRUE(swap.done);
        EXPECT_EQ(created, -1);
        EXPECT_STREQ(receiver.create_error, "a part of its path is there and is not a directory");
        EXPECT_EQ(listing(outside), before);
        close_current(s);
        EXPECT_EQ(std::system(("rm -rf " + std::string(dir)).c_str()), 0);
    }
}

// Something planted in DOWNDIR where the tree wants a directory, or where
// its file goes: each refused with its reason, without waiting on a FIFO,
// and nothing made or written beyond it.
TEST(TreePaths, WhatIsPlantedInTheTreeIsNeitherGoneThroughNorReplaced)
{
    Session& s = test_session();
    ReceiverState& receiver = s.receiver;
    const char* const not_a_directory = "a part of its path is there and is not a directory";
    struct Case {
        const char* kind;  // "link" (to outside), "dangling", "fifo", "file", "dir"
        const char* at;    // under down/
        const char* tree;  // the path sent
        int directory;     // it names a directory
        const char* why;
    } cases[] = {
        {"link", "t", "t/a/file", 0, not_a_directory},
        {"dangling", "t", "t/a/file", 0, not_a_directory},
        {"fifo", "t", "t/a/file", 0, not_a_directory},
        {"file", "t", "t/a/file", 0, not_a_directory},
        {"link", "t/a", "t/a/b/file", 0, not_a_directory},
        {"dangling", "t/a", "t/a/b/file", 0, not_a_directory},
        {"fifo", "t/a", "t/a/b/file", 0, not_a_directory},
        {"file", "t/a", "t/a/b/file", 0, not_a_directory},
        {"link", "t/a", "t/a", 1, not_a_directory},
        {"fifo", "t/a", "t/a", 1, not_a_directory},
        {"file", "t/a", "t/a", 1, not_a_directory},
        {"link", "t/f", "t/f", 0, "it is not a regular file"},
        {"dangling", "t/f", "t/f", 0, "it is not a regular file"},
        {"fifo", "t/f", "t/f", 0, "it is not a regular file"},
        {"dir", "t/f", "t/f", 0, "it is a directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.kind) + " at " + c.at + " for " + c.tree);
        char dir[] = "/tmp/ferry_planted.XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        const std::string down = std::string(dir) + "/down", outside = std::string(dir) + "/outside";
        const std::string at = down + "/" + c.at, kind = c.kind;
        ASSERT_EQ(std::system(("mkdir -p " + at.substr(0, at.rfind('/')) + " " + outside +
                               "/a/b && echo keep >" + outside + "/f")
                                  .c_str()),
                  0);
        if (kind == "link")
            ASSERT_EQ(symlink((outside + (std::strcmp(c.at, "t/f") == 0 ? "/f" : "")).c_str(), at.c_str()), 0);
        else if (kind == "dangling")
            ASSERT_EQ(symlink((outside + "/none").c_str(), at.c_str()), 0);
        else if (kind == "fifo")
            ASSERT_EQ(mkfifo(at.c_str(), 0600), 0);
        else if (kind == "file")
            ASSERT_EQ(close(creat(at.c_str(), 0666)), 0);
        else
            ASSERT_EQ(mkdir(at.c_str(), 0777), 0);
        const std::string before = listing(dir);
        use_host_services(test_session_new());
        std::strcpy(receiver.download_dir, down.c_str());
        char path[path_scratch];
        ASSERT_EQ(tree_local_path(s, c.tree, path, sizeof path), 0);
        int r = make_tree_directories(s, c.tree, c.directory);
        if (r == 0 && !c.directory)
            r = create_for_receive(s, path);
        EXPECT_EQ(r, -1);
        EXPECT_STREQ(receiver.create_error, c.why);
        EXPECT_EQ(listing(dir), before);
        close_current(s);
        EXPECT_EQ(std::system(("rm -rf " + std::string(dir)).c_str()), 0);
    }
}

}  // namespace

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

#include "control/run.h"
#include "transfer/receiver.h"

namespace {

TEST(TreePaths, EveryPartIsANameUnderDowndir)
{
    struct Case {
        const char* sent;
        const char* want;  // null: refused
    } cases[] = {
        {"t/a/file", "down/t/a/file"},
        {"../../etc/passwd", "down/_./_./etc/passwd"},
        {"/abs/x", "down/abs/x"},
        {"a//b/./c/", "down/a/b/_/c"},
        {".profile/-rf", "down/_profile/_rf"},
        {"a/\x01\x7f/b", "down/a/__/b"},
        {"", nullptr},
        {"///", nullptr},
    };
    for (const Case& c : cases) {
        reset_run_state();
        std::strcpy(receiver.download_dir, "down");
        char out[path_scratch];
        const int r = tree_local_path(c.sent, out, sizeof out);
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
    EXPECT_EQ(tree_local_path(deep.c_str(), out, sizeof out), -1);
}

TEST(TreePaths, DirectoriesAreMadeButNeverThroughALink)
{
    char dir[] = "/tmp/ferry_tree.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string down = std::string(dir) + "/down", outside = std::string(dir) + "/outside";
    ASSERT_EQ(mkdir(down.c_str(), 0777), 0);
    ASSERT_EQ(mkdir(outside.c_str(), 0777), 0);
    ASSERT_EQ(symlink(outside.c_str(), (down + "/link").c_str()), 0);
    ASSERT_EQ(close(creat((down + "/plain").c_str(), 0666)), 0);
    reset_run_state();
    std::strcpy(receiver.download_dir, down.c_str());
    struct stat st;
    EXPECT_EQ(make_tree_directories("a/b/file", 0), 0);
    EXPECT_EQ(stat((down + "/a/b").c_str(), &st), 0);
    EXPECT_NE(stat((down + "/a/b/file").c_str(), &st), 0) << "the file's own name is no directory";
    EXPECT_EQ(make_tree_directories("e/mpty", 1), 0);
    EXPECT_TRUE(stat((down + "/e/mpty").c_str(), &st) == 0 && S_ISDIR(st.st_mode));
    EXPECT_EQ(make_tree_directories("link/x/file", 0), -1);
    EXPECT_STREQ(receiver.create_error, "a part of its path is there and is not a directory");
    EXPECT_EQ(make_tree_directories("plain/file", 0), -1);
    EXPECT_EQ(make_tree_directories("link", 1), -1);
    EXPECT_NE(stat((outside + "/x").c_str(), &st), 0) << "nothing made beyond the link";
    EXPECT_EQ(std::system(("rm -rf " + std::string(dir)).c_str()), 0);
}

}  // namespace

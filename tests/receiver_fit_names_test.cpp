// The receiver fits every received name and path part to the platform
// through the file port's fit_name before it uses it, and says so on the
// screen: here over a port whose fit_name is a table, as a platform that
// refuses some names would have it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "app/run.h"
#include "support/host_services.h"
#include "support/mem_channel.h"
#include "support/scripted_sender.h"
#include "support/test_data.h"
#include "support/work_dir.h"
#include "transfer/receiver.h"
#include "transfer/session.h"
#include "transfer/state.h"

namespace fs = std::filesystem;

namespace {

// The names this platform will not have, and what it makes of them.
const std::map<std::string, std::string> refused = {
    {"CON", "_CON"}, {"aux.txt", "_aux.txt"}, {"name_", "name_x"}, {"sub", "sub_"}, {"LONG", std::string(300, 'L')},
    {"NOFIT", ""},  // the port cannot fit it at all
    {"NOTE.TXT.1", "NOTE_1.TXT"}, {"NOTE.TXT.2", "NOTE_2.TXT"},
};

int table_fit(void*, const char* part, char* out, int size)
{
    const auto found = refused.find(part);
    const std::string made = found == refused.end() ? part : found->second;
    if (made.empty() || made.size() + 1 > static_cast<size_t>(size))
        return -1;
    std::memcpy(out, made.c_str(), made.size() + 1);
    return found != refused.end();
}

// The session's file port, the host's with fit_name the table.
void use_table_port(Session& s)
{
    static FilePort port;
    port = *s.xfer.files;
    port.fit_name = table_fit;
    s.xfer.files = &port;
}

TEST(ReceivedNamesFitted, EveryPartGoesThroughThePort)
{
    struct Case {
        const char* sent;
        int tree;          // a tree path rather than a header's name
        const char* want;  // null: refused
        int fitted;
    };
    const Case cases[] = {
        {"README.TXT", 0, "down/README.TXT", 0},
        {"CON", 0, "down/_CON", 1},
        {"A:\\DOS\\CON", 0, "down/_CON", 1},  // the last part, as it is kept
        {"aux.txt", 1, "down/_aux.txt", 1},
        {"sub/CON", 1, "down/sub_/_CON", 1},  // each part of a tree
        {"t/sub/x", 1, "down/t/sub_/x", 1},
        {"t/a/b", 1, "down/t/a/b", 0},
        {"NOFIT", 0, nullptr, 0},
        {"t/NOFIT/x", 1, nullptr, 0},
        {"t/LONG/x", 1, nullptr, 0},  // a tree's part is not cut: too long, refused
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sent);
        Session& s = test_session_new();
        use_host_services(s);
        use_table_port(s);
        std::strcpy(s.receiver.download_dir, "down");
        s.receiver.name_was_fitted = 0;
        char out[path_scratch];
        const int r = c.tree ? tree_local_path(s, c.sent, out, sizeof out) : local_path(s, c.sent, out, sizeof out);
        if (!c.want) {
            EXPECT_EQ(r, -1);
            continue;
        }
        ASSERT_EQ(r, 0);
        EXPECT_STREQ(out, c.want);
        EXPECT_EQ(s.receiver.name_was_fitted, c.fitted);
    }
    // A name made longer than a name may be is then cut to fit, as any.
    Session& s = test_session_new();
    use_host_services(s);
    use_table_port(s);
    std::strcpy(s.receiver.download_dir, "down");
    s.receiver.name_was_fitted = s.receiver.name_was_cut = 0;
    char out[path_scratch];
    ASSERT_EQ(local_path(s, "LONG", out, sizeof out), 0);
    EXPECT_EQ(s.receiver.name_was_fitted, 1);
    EXPECT_EQ(s.receiver.name_was_cut, 1);
    EXPECT_EQ(std::string(out).compare(0, 10, "down/LLLLL"), 0) << out;
}

// A received file whose name was fitted arrives under the new name, and the
// screen says what it was made.
TEST(ReceivedNamesFitted, TheScreenSaysWhatTheNameWasMade)
{
    WorkDir work;
    ASSERT_TRUE(work.enter("fit"));
    const fs::path root = work.root;
    unsetenv("DOWNDIR");
    for (const char* name : {"CON", "PLAIN"}) {
        SCOPED_TRACE(name);
        MemChannel& ch = mem_channel_reset();
        use_table_port(test_session());
        SenderPeer peer;
        peer.files = {{name, "data"}};
        attach_peer(peer, ch);
        static char program[] = "ferry", receive[] = "r";
        char* argv[] = {program, receive, nullptr};
        EXPECT_EQ(ferry_run(test_session(), 2, argv, nullptr), 0);
        const bool fitted = std::strcmp(name, "CON") == 0;
        const std::string made = fitted ? "_CON" : name;
        EXPECT_EQ(read_file((root / made).string()), "data");
        EXPECT_EQ(console_text().find("..The name is not one this system takes: made \"_CON\"") != std::string::npos,
                  fitted)
            << console_text();
        mem_channel_release();
    }
    work.leave();
}

// A name typed at the existing file's question, and the numbered names the
// receiver makes beside it, are fitted as a received name is.
TEST(ReceivedNamesFitted, TypedAndNumberedNamesToo)
{
    WorkDir work;
    ASSERT_TRUE(work.enter("fit"));
    const fs::path root = work.root;
    unsetenv("DOWNDIR");
    const struct {
        std::vector<std::string> answers;
        const char* policy;  // FERRY_EXISTING
        const char* downdir;
        std::vector<std::string> there;
        std::map<std::string, std::string> after;
    } cases[] = {
        {{"n", "CON"}, nullptr, nullptr, {}, {{"NOTE.TXT", "old"}, {"_CON", "new"}}},
        {{}, nullptr, nullptr, {}, {{"NOTE.TXT", "old"}, {"NOTE_1.TXT", "new"}}},  // no one answers
        {{}, "rename", nullptr, {"NOTE_1.TXT"}, {{"NOTE.TXT", "old"}, {"NOTE_1.TXT", "old"}, {"NOTE_2.TXT", "new"}}},
        {{}, "backup", nullptr, {}, {{"NOTE.TXT", "new"}, {"NOTE_1.TXT", "old"}}},
        // DOWNDIR a prefix of the names: only the name past it is fitted.
        {{}, "rename", "pre:", {}, {{"pre:NOTE.TXT", "old"}, {"pre:NOTE_1.TXT", "new"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.policy ? c.policy : c.answers.empty() ? "(end of input)" : c.answers.back());
        for (const auto& entry : fs::directory_iterator(root))
            fs::remove_all(entry.path());
        write_file((root / (std::string(c.downdir ? c.downdir : "") + "NOTE.TXT")).string(), "old");
        if (c.downdir)
            setenv("DOWNDIR", c.downdir, 1);
        for (const std::string& name : c.there)
            write_file((root / name).string(), "old");
        if (c.policy)
            setenv("FERRY_EXISTING", c.policy, 1);
        MemChannel& ch = mem_channel_reset();
        use_table_port(test_session());
        SenderPeer peer;
        peer.files = {{"NOTE.TXT", "new"}};
        attach_peer(peer, ch);
        queue_answers(c.answers);
        static char program[] = "ferry", receive[] = "r";
        char* argv[] = {program, receive, nullptr};
        EXPECT_EQ(ferry_run(test_session(), 2, argv, nullptr), 0);
        unsetenv("FERRY_EXISTING");
        unsetenv("DOWNDIR");
        size_t files = 0;
        for (const auto& entry : fs::directory_iterator(root))
            files += entry.is_regular_file();
        EXPECT_EQ(files, c.after.size());
        for (const auto& [name, content] : c.after)
            EXPECT_EQ(read_file((root / name).string()), content) << name;
        mem_channel_release();
    }
    work.leave();
}

}  // namespace

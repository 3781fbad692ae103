// The sender names a file it sends by the last part of the path the user
// typed, as the file port's platform parts its paths: here over a port that
// parts them at '\' too, as Windows' does, beside the POSIX one, where a
// '\' is part of a name.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/mem_channel.h"
#include "support/scripted_receiver.h"
#include "tests/support/abort_point.h"
#include "transfer/files.h"
#include "transfer/session.h"
#include "transfer/state.h"

namespace fs = std::filesystem;

namespace {

const char* backslash_base(void*, const char* path)
{
    const char* base = path;
    for (const char* p = path; *p; ++p)
        if (*p == '\\' || *p == '/')
            base = p + 1;
    return base;
}

TEST(SenderPathBase, TheNameSentIsThePlatformsLastPart)
{
    struct Case {
        const char* typed;
        bool backslashes;     // the port parts paths at '\' too
        const char* updir;    // where else a plain name is looked for
        const char* planted;  // the file there is, under the test's directory
        const char* sent;     // the header's name; null: nothing sent
    };
    const Case cases[] = {
        {"docs\\NOTE.TXT", false, nullptr, "docs\\NOTE.TXT", "docs_NOTE.TXT"},
        {"docs\\NOTE.TXT", true, nullptr, "docs\\NOTE.TXT", "NOTE.TXT"},
        // A name with a directory part is not looked for in UPDIR.
        {"sub\\NOTE.TXT", false, "up", "up/sub\\NOTE.TXT", "sub_NOTE.TXT"},
        {"sub\\NOTE.TXT", true, "up", "up/sub\\NOTE.TXT", nullptr},
        {"NOTE.TXT", true, "up", "up/NOTE.TXT", "NOTE.TXT"},
        {"docs\\", true, nullptr, "docs\\", nullptr},  // no name of its own to send
    };
    const fs::path cwd = fs::current_path();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.typed) + (c.backslashes ? " (parted at \\)" : ""));
        MemChannel& ch = mem_channel_reset();
        std::string tmpl = (fs::temp_directory_path() / "ferry-path-base-XXXXXX").string();
        ASSERT_NE(mkdtemp(&tmpl[0]), nullptr);
        fs::current_path(tmpl);
        fs::create_directory("up");
        std::ofstream(c.planted, std::ios::binary) << "data";
        if (c.updir)
            setenv("UPDIR", c.updir, 1);
        else
            unsetenv("UPDIR");
        static FilePort port;
        port = files(test_session());
        if (c.backslashes)
            port.path_base = backslash_base;
        test_session().xfer.files = &port;
        ScriptedReceiver rx;
        rx.attach(ch);
        ch.on_line = [&rx](const std::string& line) { rx.on_line(line); };
        queue_answers({"y", "y"});
        std::string typed = c.typed;
        char* argv[] = {&typed[0]};
        run_until_abort(test_session(), [&] { send_files(test_session(), 1, argv); });
        if (c.sent) {
            ASSERT_EQ(rx.files.size(), 1u) << console_text();
            EXPECT_EQ(rx.files[0].name, c.sent);
            EXPECT_EQ(rx.files[0].data, "data");
        } else {
            EXPECT_TRUE(rx.files.empty()) << console_text();
        }
        unsetenv("UPDIR");
        fs::current_path(cwd);
        fs::remove_all(tmpl);
        mem_channel_release();
    }
}

}  // namespace

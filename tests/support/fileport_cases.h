// The promises every file port keeps alike, as tables of cases that a
// port's own test runs over it (tests/fileport_posix_test.cpp,
// tests/fileport_win_test.cpp): what a name in a directory may be opened
// as where no link is in the way, and the modification times that come
// back, to the port's precision. Only std::filesystem plants and checks
// them, so the same cases run on either system.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "transfer/fileport.h"

namespace fileport_cases {

namespace fs = std::filesystem;

inline void put(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

inline std::string get(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

struct OpenCase {
    const char* what;
    // What is in "in" before the operation.
    std::function<void(const fs::path& in)> plant;
    // The operation on the port, with the handle of "in"; its result.
    std::function<int(const FilePort& port, int dir)> run;
    FileError want;  // file_no_error: it succeeds
    // What must hold of "in" afterwards.
    std::function<void(const fs::path& in)> check;
    bool gives_directory = false;  // what run returns is a directory handle
};

inline void nothing(const fs::path&) {}

inline int open_to_send(const FilePort& p, int d, const char* name)
{
    FileInfo info{};
    return p.open_read_at(p.ctx, d, name, &info);
}

inline const std::vector<OpenCase>& open_cases()
{
    static const std::vector<OpenCase> cases = {
        {"a new name is created, empty", nothing,
         [](const FilePort& p, int d) { return p.create_at(p.ctx, d, "F.part"); }, file_no_error,
         [](const fs::path& in) { EXPECT_EQ(fs::file_size(in / "F.part"), 0u); }},
        {"a name taken by a file is refused and the file kept", [](const fs::path& in) { put(in / "F.part", "held"); },
         [](const FilePort& p, int d) { return p.create_at(p.ctx, d, "F.part"); }, file_exists,
         [](const fs::path& in) { EXPECT_EQ(get(in / "F.part"), "held"); }},
        {"a part file is reopened", [](const fs::path& in) { put(in / "F.part", "held"); },
         [](const FilePort& p, int d) { return p.reopen_at(p.ctx, d, "F.part"); }, file_no_error, nothing},
        {"a missing part is not made by a reopen", nothing,
         [](const FilePort& p, int d) { return p.reopen_at(p.ctx, d, "F.part"); }, file_not_found,
         [](const fs::path& in) { EXPECT_FALSE(fs::exists(in / "F.part")); }},
        {"a directory is not reopened as a part", [](const fs::path& in) { fs::create_directory(in / "F.part"); },
         [](const FilePort& p, int d) { return p.reopen_at(p.ctx, d, "F.part"); }, file_is_directory, nothing},
        {"a file of a tree is opened to send", [](const fs::path& in) { put(in / "A.TXT", "data"); },
         [](const FilePort& p, int d) { return open_to_send(p, d, "A.TXT"); }, file_no_error, nothing},
        {"a directory in a tree is not opened as a file", [](const fs::path& in) { fs::create_directory(in / "D"); },
         [](const FilePort& p, int d) { return open_to_send(p, d, "D"); }, file_is_directory, nothing},
        {"a missing file of a tree", nothing, [](const FilePort& p, int d) { return open_to_send(p, d, "NONE"); },
         file_not_found, nothing},
        {"a missing directory is made by a step with make", nothing,
         [](const FilePort& p, int d) { return p.dir_step(p.ctx, d, "SUB", 1); }, file_no_error,
         [](const fs::path& in) { EXPECT_TRUE(fs::is_directory(in / "SUB")); }, true},
        {"a directory there is as good for a step with make",
         [](const fs::path& in) { fs::create_directory(in / "SUB"); },
         [](const FilePort& p, int d) { return p.dir_step(p.ctx, d, "SUB", 1); }, file_no_error, nothing, true},
        {"a missing directory is not made by a step without make", nothing,
         [](const FilePort& p, int d) { return p.dir_step(p.ctx, d, "SUB", 0); }, file_not_found,
         [](const fs::path& in) { EXPECT_FALSE(fs::exists(in / "SUB")); }},
        {"a file is no directory to step into", [](const fs::path& in) { put(in / "SUB", "x"); },
         [](const FilePort& p, int d) { return p.dir_step(p.ctx, d, "SUB", 1); }, file_not_directory,
         [](const fs::path& in) { EXPECT_EQ(get(in / "SUB"), "x"); }},
        {"a file is removed", [](const fs::path& in) { put(in / "F", "x"); },
         [](const FilePort& p, int d) { return p.remove_at(p.ctx, d, "F"); }, file_no_error,
         [](const fs::path& in) { EXPECT_FALSE(fs::exists(in / "F")); }},
        {"a missing file is not removed", nothing, [](const FilePort& p, int d) { return p.remove_at(p.ctx, d, "F"); },
         file_not_found, nothing},
        {"a part is renamed over the old file", [](const fs::path& in) { put(in / "F", "old"), put(in / "F.part", "new"); },
         [](const FilePort& p, int d) { return p.rename_at(p.ctx, d, "F.part", "F"); }, file_no_error,
         [](const fs::path& in) {
             EXPECT_EQ(get(in / "F"), "new");
             EXPECT_FALSE(fs::exists(in / "F.part"));
         }},
        {"a missing part is not renamed", [](const fs::path& in) { put(in / "F", "old"); },
         [](const FilePort& p, int d) { return p.rename_at(p.ctx, d, "F.part", "F"); }, file_not_found,
         [](const fs::path& in) { EXPECT_EQ(get(in / "F"), "old"); }},
    };
    return cases;
}

inline void remove_all(const fs::path& at) { fs::remove_all(at); }

// Runs each case in in, made empty (by empty: links in it must go, not what
// they lead to) and opened anew for it (dir is the port's handle of in,
// given back and opened again), and checks what came of it. release(h,
// directory) gives back what a case returned.
inline void run_open_cases(const FilePort& port, const fs::path& in, int& dir, const std::vector<OpenCase>& cases,
                           const std::function<void(int, bool)>& release,
                           const std::function<void(const fs::path&)>& empty = remove_all)
{
    for (const OpenCase& c : cases) {
        SCOPED_TRACE(c.what);
        port.dir_close(port.ctx, dir);
        empty(in);
        fs::create_directory(in);
        dir = port.dir_open(port.ctx, in.u8string().c_str());
        ASSERT_GE(dir, 0) << port.error_text(port.ctx);
        c.plant(in);
        const int got = c.run(port, dir);
        if (c.want == file_no_error) {
            EXPECT_GE(got, 0) << port.error_text(port.ctx);
        } else {
            EXPECT_EQ(got, -1);
            EXPECT_EQ(port.error(port.ctx), c.want) << port.error_text(port.ctx);
            EXPECT_STRNE(port.error_text(port.ctx), "");
        }
        if (got >= 0)
            release(got, c.gives_directory);
        c.check(in);
    }
}

// Times set on a file and read back by its handle and by its name, each
// rounded down to the port's precision (nanoseconds a step).
inline void check_times(const FilePort& port, int dir, const char* name, int32_t step)
{
    const FileTime times[] = {
        {0, 0},
        {1234567890, 123456789},
        {1234567890, 999999999},
        {-86400, 500},      // before 1970
        {4102444800LL, 1},  // 2100, past 32-bit seconds
    };
    const int file = port.create_at(port.ctx, dir, name);
    ASSERT_GE(file, 0) << port.error_text(port.ctx);
    for (const FileTime& t : times) {
        SCOPED_TRACE(t.seconds);
        ASSERT_EQ(port.set_time(port.ctx, file, &t), 0) << port.error_text(port.ctx);
        FileInfo by_handle{}, by_name{};
        ASSERT_EQ(port.info(port.ctx, file, &by_handle), 0);
        ASSERT_EQ(port.info_at(port.ctx, dir, name, &by_name), 0);
        for (const FileInfo& got : {by_handle, by_name}) {
            EXPECT_EQ(got.modified.seconds, t.seconds);
            EXPECT_EQ(got.modified.nanos, t.nanos / step * step);
        }
    }
    const FileTime bad = {1, 1000000000};
    EXPECT_EQ(port.set_time(port.ctx, file, &bad), -1);
    port.close(port.ctx, file);
}

}  // namespace fileport_cases

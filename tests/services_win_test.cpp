// The Win32 platform's services (cross-built, run under wine): the
// environment's UTF-16 values made UTF-8 and kept where the core holds
// them; the log's file appended to, and a failure to open it naming the
// call; the screen on a file or a pipe as its bytes are, following
// standard output when it is made another stream; the wide command line.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "base/base.h"
#include "base/services.h"
#include "win/console_win.h"
#include "win/services_win.h"

namespace {

struct WinServicesTest : ::testing::Test {
    WinConsole console;
    WinServices services;
    void SetUp() override { win_services_open(services, &console); }
    void TearDown() override { win_services_restore(services); }
};

std::string read_all(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

TEST_F(WinServicesTest, TheEnvironmentInUtf8)
{
    const EnvService& env = services.env_table;
    const std::wstring long_value(2000, L'x');  // past the first try's room
    const std::string long_got(2000, 'x');
    const struct {
        const char* what;
        const wchar_t* value;  // null: not set
        const char* got;       // null: not set
    } table[] = {
        {"ASCII", L"COM3", "COM3"},
        {"Japanese", L"\u30bd\u30d5\u30c8", "\xe3\x82\xbd\xe3\x83\x95\xe3\x83\x88"},
        {"empty", L"", ""},
        {"not set", nullptr, nullptr},
        {"long", long_value.c_str(), long_got.c_str()},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.what);
        ASSERT_TRUE(SetEnvironmentVariableW(L"FERRY_SERVICES_TEST", row.value));
        const char* got = env.lookup(env.ctx, "FERRY_SERVICES_TEST");
        if (row.got) {
            ASSERT_NE(got, nullptr);
            EXPECT_EQ(std::string(got), row.got);
        } else {
            EXPECT_EQ(got, nullptr);
        }
    }
    SetEnvironmentVariableW(L"FERRY_SERVICES_TEST", nullptr);
}

// The core keeps the pointer a lookup gave while it looks up other names.
TEST_F(WinServicesTest, AValueStaysWhileOthersAreLookedUp)
{
    const EnvService& env = services.env_table;
    SetEnvironmentVariableW(L"FERRY_SERVICES_A", L"first");
    SetEnvironmentVariableW(L"FERRY_SERVICES_B", L"second");
    const char* a = env.lookup(env.ctx, "FERRY_SERVICES_A");
    const char* b = env.lookup(env.ctx, "FERRY_SERVICES_B");
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_STREQ(a, "first");
    EXPECT_STREQ(b, "second");
    SetEnvironmentVariableW(L"FERRY_SERVICES_A", nullptr);
    SetEnvironmentVariableW(L"FERRY_SERVICES_B", nullptr);
}

TEST_F(WinServicesTest, TheLogIsAppendedToAndAFailureNamesTheCall)
{
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / "ferry_services_win_test";
    std::filesystem::remove_all(dir);
    std::filesystem::create_directory(dir);
    const std::string path = (dir / "\xe3\x83\xad\xe3\x82\xb0.log").u8string();  // a Japanese name
    const LogFileService& log = services.log_table;
    for (const char* text : {"one\n", "two\n"}) {
        const char* why = "";
        void* file = log.open_append(log.ctx, path.c_str(), &why);
        ASSERT_NE(file, nullptr) << why;
        log.write(log.ctx, file, text, std::strlen(text));
        log.close(log.ctx, file);
    }
    EXPECT_EQ(read_all(std::filesystem::u8path(path)), "one\ntwo\n");

    const char* why = "";
    EXPECT_EQ(log.open_append(log.ctx, (dir / "missing" / "x.log").string().c_str(), &why), nullptr);
    EXPECT_EQ(std::string(why).rfind("CreateFileW: ", 0), 0u) << why;
    std::filesystem::remove_all(dir);
}

// Standard output made a file after the services were opened: the screen
// follows it, and a file gets the bytes as they are, escape sequences and
// a UTF-8 character cut between two writes included.
TEST_F(WinServicesTest, TheScreenOnAFileFollowsStandardOutput)
{
    wchar_t dir[MAX_PATH + 1], name[MAX_PATH + 1];
    ASSERT_TRUE(GetTempPathW(MAX_PATH + 1, dir));
    ASSERT_TRUE(GetTempFileNameW(dir, L"fsv", 0, name));
    HANDLE file = CreateFileW(name, GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    HANDLE before = GetStdHandle(STD_OUTPUT_HANDLE);
    SetStdHandle(STD_OUTPUT_HANDLE, file);
    const ConsoleService& con = services.console_table;
    const std::string text = "\r..Block #1\x1b[K\r\n\xe3\x82";
    con.write(con.ctx, text.data(), text.size());
    con.write(con.ctx, "\xbd!", 2);
    SetStdHandle(STD_OUTPUT_HANDLE, before);
    CloseHandle(file);
    EXPECT_EQ(read_all(name), text + "\xbd!");
    DeleteFileW(name);
}

TEST(WinUtf8, BothWays)
{
    const struct {
        const wchar_t* wide;
        const char* utf8;
    } table[] = {
        {L"", ""},
        {L"ferry", "ferry"},
        {L"\u30bd\u30d5\u30c8.TXT", "\xe3\x82\xbd\xe3\x83\x95\xe3\x83\x88.TXT"},
        {L"\U0001F600", "\xf0\x9f\x98\x80"},  // beyond the BMP: a surrogate pair
    };
    for (const auto& row : table) {
        char out[64];
        wchar_t back[64];
        EXPECT_EQ(win_utf8_from_wide(row.wide, -1, out, sizeof out), static_cast<int>(std::strlen(row.utf8)));
        EXPECT_STREQ(out, row.utf8);
        EXPECT_EQ(win_wide_from_utf8(row.utf8, back, 64), static_cast<int>(std::wcslen(row.wide)));
        EXPECT_EQ(std::wstring(back), row.wide);
    }
    char small[4];
    EXPECT_EQ(win_utf8_from_wide(L"\u30bd\u30d5", -1, small, sizeof small), -1);  // 6 bytes and the NUL
    wchar_t wide[8];
    EXPECT_EQ(win_wide_from_utf8("\xff\xfe", wide, 8), -1);  // no UTF-8
}

}  // namespace

// The file port on Windows, through its table only (cross-built, run under
// Wine): the cases every port keeps alike (tests/support/fileport_cases.h),
// then what is Windows' own: reparse points not followed nor written
// through, names in Japanese as UTF-16 on the disk, paths past MAX_PATH,
// times to 100 ns, the read-only attribute for the bits, and the received
// names Windows refuses, fitted by the stated rule. And the charset over
// Windows' code page tables: Shift-JIS names both ways, a character with no
// form refused. Each case runs in a fresh temporary directory, beside a file
// and a directory outside the one the port is given, that no case may reach.
#include <gtest/gtest.h>

#include <windows.h>
#include <winioctl.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "support/fileport_cases.h"
#include "win/charset_win.h"
#include "win/fileport_win.h"
#include "win/names_win.h"

namespace fs = std::filesystem;
using fileport_cases::get;
using fileport_cases::put;

namespace {

const std::string outside_text = "not to be touched";

// Under Wine, the Unix path a Windows path stands for ("" elsewhere).
std::string unix_path(const fs::path& path)
{
    using Convert = char*(__cdecl*)(const wchar_t*);
    const Convert convert = reinterpret_cast<Convert>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32"), "wine_get_unix_file_name")));
    const char* got = convert ? convert(path.c_str()) : nullptr;
    return got ? got : "";
}

// A shell command run by Wine, which starts Unix programs too (no double
// quote in it): its exit status, -1 when it could not be started or did
// not end within 30 s (it takes milliseconds). Wine's handle of a Unix
// process can neither be waited on nor asked its status, so the command
// writes its status to a file, looked for every 10 ms.
int run_unix(const std::string& command)
{
    wchar_t unique[64];
    swprintf(unique, 64, L"ferry-unix-%lu-%lu.status", GetCurrentProcessId(), GetTickCount());
    const fs::path status_file = fs::temp_directory_path() / unique;
    const std::string script = command + "; echo $? > '" + unix_path(status_file) + "'";
    std::wstring line = L"Z:\\bin\\sh -c \"" + fs::u8path(script).wstring() + L"\"";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(L"Z:\\bin\\sh", &line[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
        return -1;
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    for (int waited = 0; waited < 3000; ++waited) {
        const std::string status = get(status_file);
        if (!status.empty() && status.back() == '\n') {
            fs::remove(status_file);
            return std::atoi(status.c_str());
        }
        Sleep(10);
    }
    return -1;
}

bool under_wine() { return !unix_path(fs::temp_directory_path()).empty(); }

// A symbolic link: under Wine a Unix one (Wine's CreateSymbolicLinkW makes
// nothing), on Windows as Windows makes one; false where neither can be.
bool make_link(const fs::path& link, const fs::path& target, bool directory)
{
    if (under_wine())
        return run_unix("ln -s '" + unix_path(target) + "' '" + unix_path(link) + "'") == 0;
    const DWORD flags = directory ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0;
    if (!CreateSymbolicLinkW(link.c_str(), target.c_str(), flags | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) &&
        !CreateSymbolicLinkW(link.c_str(), target.c_str(), flags))
        return false;
    return GetFileAttributesW(link.c_str()) != INVALID_FILE_ATTRIBUTES;
}

struct WinFilePortTest : ::testing::Test {
    WinFiles state{};
    FilePort port = win_file_port(&state);
    fs::path root, in;
    int dir = -1;

    void SetUp() override
    {
        wchar_t unique[64];
        swprintf(unique, 64, L"ferry-fileport-%lu-%lu", GetCurrentProcessId(), GetTickCount());
        root = fs::temp_directory_path() / unique;
        fs::create_directories(root);
        in = root / "in";
        fs::create_directory(in);
        put(root / "outside.txt", outside_text);
        fs::create_directory(root / "outside_dir");
        dir = port.dir_open(port.ctx, in.u8string().c_str());
        ASSERT_GE(dir, 0) << port.error_text(port.ctx);
    }
    void TearDown() override
    {
        port.dir_close(port.ctx, dir);
        win_file_port_close_all(&state);
        // Nothing reached past the directory the port was given.
        EXPECT_EQ(get(root / "outside.txt"), outside_text);
        EXPECT_TRUE(fs::is_empty(root / "outside_dir"));
        remove_tree(root);
    }
    // Under Wine by Unix's rm: Wine's own removal of a Unix link removes
    // what it leads to.
    static void remove_tree(const fs::path& at)
    {
        if (under_wine()) {
            EXPECT_EQ(run_unix("rm -rf '" + unix_path(at) + "'"), 0);
            return;
        }
        std::error_code ignored;
        fs::remove_all(at, ignored);
    }
    void release(int handle, bool directory)
    {
        if (directory)
            port.dir_close(port.ctx, handle);
        else
            port.close(port.ctx, handle);
    }
    int write_text(int file, const std::string& text)
    {
        return port.write(port.ctx, file, reinterpret_cast<const uint8_t*>(text.data()), static_cast<int>(text.size()));
    }
    std::string read_all(int file)
    {
        std::string got;
        uint8_t buf[7];
        for (int n; (n = port.read(port.ctx, file, buf, sizeof buf)) > 0;)
            got.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
        return got;
    }
    FileInfo info_of(const char* name)
    {
        FileInfo info{};
        EXPECT_EQ(port.info_at(port.ctx, dir, name, &info), 0) << name << ": " << port.error_text(port.ctx);
        return info;
    }
};

TEST_F(WinFilePortTest, WhatANameMayBeOpenedAs)
{
    fileport_cases::run_open_cases(port, in, dir, fileport_cases::open_cases(),
                                   [this](int h, bool directory) { release(h, directory); });
}

// The part is written, read back by another program as it comes, and put in
// place over the old file, a read-only one too (as on POSIX, where only the
// directory's rights count).
TEST_F(WinFilePortTest, APartFileIsRenamedIntoPlaceOverTheOldFile)
{
    for (bool read_only : {false, true}) {
        SCOPED_TRACE(read_only ? "read-only" : "writable");
        put(in / "F", "old contents");
        if (read_only)
            SetFileAttributesW((in / "F").c_str(), FILE_ATTRIBUTE_READONLY);
        const int file = port.create_at(port.ctx, dir, "F.part");
        ASSERT_GE(file, 0) << port.error_text(port.ctx);
        ASSERT_EQ(write_text(file, "new"), 0);
        EXPECT_EQ(get(in / "F.part"), "new");
        EXPECT_EQ(info_of("F.part").size, 3);
        EXPECT_EQ(port.sync(port.ctx, file), 0);
        EXPECT_EQ(port.close(port.ctx, file), 0);
        EXPECT_EQ(port.rename_at(port.ctx, dir, "F.part", "F"), 0) << port.error_text(port.ctx);
        EXPECT_EQ(port.dir_sync(port.ctx, dir), 0);
        EXPECT_EQ(get(in / "F"), "new");
        EXPECT_FALSE(fs::exists(in / "F.part"));
        SetFileAttributesW((in / "F").c_str(), FILE_ATTRIBUTE_NORMAL);
        fs::remove(in / "F");
    }
}

// A resume reads what the part holds and writes on after it; a part found
// not the sender's is emptied and written from its start.
TEST_F(WinFilePortTest, APartIsReadBackAndWrittenOnForAResume)
{
    const std::string held(10000, 'h');
    put(in / "F.part", held);
    int file = port.reopen_at(port.ctx, dir, "F.part");
    ASSERT_GE(file, 0) << port.error_text(port.ctx);
    EXPECT_EQ(read_all(file), held);
    ASSERT_EQ(write_text(file, "more"), 0);
    EXPECT_EQ(port.close(port.ctx, file), 0);
    EXPECT_EQ(get(in / "F.part"), held + "more");
    file = port.reopen_at(port.ctx, dir, "F.part");
    ASSERT_GE(file, 0);
    ASSERT_EQ(port.rewind(port.ctx, file), 0);
    ASSERT_EQ(port.truncate(port.ctx, file), 0);
    ASSERT_EQ(write_text(file, "fresh"), 0);
    EXPECT_EQ(port.close(port.ctx, file), 0);
    EXPECT_EQ(get(in / "F.part"), "fresh");
}

// ---- Reparse points --------------------------------------------------------------

// Symbolic links, to a file and a directory outside, and leading nowhere:
// neither created through, reopened through, sent, nor stepped into.
TEST_F(WinFilePortTest, ALinkIsNeitherFollowedNorWrittenThrough)
{
    if (!make_link(in / "probe", root / "outside.txt", false))
        GTEST_SKIP() << "no symbolic links here (error " << GetLastError() << ")";
    remove_tree(in / "probe");
    using fileport_cases::OpenCase;
    const bool wine = under_wine();
    const std::vector<OpenCase> cases = {
        {"a link to a file outside is not created through",
         [this](const fs::path& in) { ASSERT_TRUE(make_link(in / "F.part", root / "outside.txt", false)); },
         [](const FilePort& p, int d) { return p.create_at(p.ctx, d, "F.part"); }, file_exists, fileport_cases::nothing},
        {"a link leading nowhere is not created through",
         [this](const fs::path& in) { ASSERT_TRUE(make_link(in / "F.part", root / "outside_dir" / "made", false)); },
         [](const FilePort& p, int d) { return p.create_at(p.ctx, d, "F.part"); }, file_exists, fileport_cases::nothing},
        {"a link is not reopened through",
         [this](const fs::path& in) { ASSERT_TRUE(make_link(in / "F.part", root / "outside.txt", false)); },
         [](const FilePort& p, int d) { return p.reopen_at(p.ctx, d, "F.part"); }, file_link, fileport_cases::nothing},
        {"a link in a tree is not opened to send",
         [this](const fs::path& in) { ASSERT_TRUE(make_link(in / "A.TXT", root / "outside.txt", false)); },
         [](const FilePort& p, int d) { return fileport_cases::open_to_send(p, d, "A.TXT"); }, file_link,
         fileport_cases::nothing},
        {"a link to a directory outside is no directory to step into",
         [this](const fs::path& in) { ASSERT_TRUE(make_link(in / "SUB", root / "outside_dir", true)); },
         [](const FilePort& p, int d) { return p.dir_step(p.ctx, d, "SUB", 1); }, file_not_directory,
         fileport_cases::nothing},
        {"a link renamed over is replaced itself, not what it leads to",
         [this](const fs::path& in) {
             ASSERT_TRUE(make_link(in / "F", root / "outside.txt", false));
             put(in / "F.part", "new");
         },
         [](const FilePort& p, int d) { return p.rename_at(p.ctx, d, "F.part", "F"); }, file_no_error,
         [](const fs::path& in) { EXPECT_EQ(get(in / "F"), "new"); }},
        // Windows removes the link itself; Wine would remove what a Unix
        // link leads to, so there it is refused.
        {"a link removed is the link itself, or refused",
         [this](const fs::path& in) { ASSERT_TRUE(make_link(in / "F", root / "outside.txt", false)); },
         [](const FilePort& p, int d) { return p.remove_at(p.ctx, d, "F"); }, wine ? file_link : file_no_error,
         [wine](const fs::path& in) { EXPECT_EQ(fs::exists(fs::symlink_status(in / "F")), wine); }},
    };
    fileport_cases::run_open_cases(
        port, in, dir, cases, [this](int h, bool directory) { release(h, directory); }, remove_tree);
    // What a walk sees of them: links, by their own kind.
    ASSERT_TRUE(make_link(in / "to_file", root / "outside.txt", false));
    ASSERT_TRUE(make_link(in / "to_dir", root / "outside_dir", true));
    EXPECT_EQ(info_of("to_file").kind, kind_link);
    EXPECT_EQ(info_of("to_dir").kind, kind_link);
}

// A junction (a mount point reparse point) made as Windows' own tools make
// one; false where the file system will not (Wine 8: ERROR_NOT_SUPPORTED).
bool make_junction(const fs::path& at, const fs::path& target)
{
    if (!CreateDirectoryW(at.c_str(), nullptr))
        return false;
    const HANDLE h = CreateFileW(at.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    const std::wstring name = L"\\??\\" + fs::absolute(target).wstring();
    const WORD bytes = static_cast<WORD>(name.size() * sizeof(wchar_t));
    struct {
        DWORD tag;
        WORD length, reserved, name_at, name_bytes, print_at, print_bytes;
        wchar_t names[1024];
    } point = {};
    point.tag = IO_REPARSE_TAG_MOUNT_POINT;
    std::memcpy(point.names, name.c_str(), bytes);
    point.name_bytes = bytes;
    point.print_at = static_cast<WORD>(bytes + sizeof(wchar_t));
    point.length = static_cast<WORD>(8 + bytes + 2 * sizeof(wchar_t));
    DWORD got = 0;
    const BOOL ok = DeviceIoControl(h, FSCTL_SET_REPARSE_POINT, &point, 8 + point.length, nullptr, 0, &got, nullptr);
    const DWORD why = GetLastError();
    CloseHandle(h);
    if (!ok) {
        RemoveDirectoryW(at.c_str());
        SetLastError(why);
    }
    return ok;
}

// A junction to a directory outside is no directory to step into, nor a
// directory a walk goes down.
TEST_F(WinFilePortTest, AJunctionIsNotSteppedInto)
{
    if (!make_junction(in / "SUB", root / "outside_dir"))
        GTEST_SKIP() << "no junctions here (error " << GetLastError() << ")";
    EXPECT_EQ(info_of("SUB").kind, kind_link);
    EXPECT_EQ(port.dir_step(port.ctx, dir, "SUB", 1), -1);
    EXPECT_EQ(port.error(port.ctx), file_not_directory);
    EXPECT_EQ(port.create_at(port.ctx, dir, "SUB"), -1);
    RemoveDirectoryW((in / "SUB").c_str());  // the junction itself
}

// ---- Names and paths ---------------------------------------------------------------

void collect(void* arg, const char* name) { static_cast<std::vector<std::string>*>(arg)->push_back(name); }

// The names on the disk, as Windows has them (UTF-16), sorted.
std::vector<std::wstring> wide_names(const fs::path& at)
{
    std::vector<std::wstring> names;
    for (const auto& e : fs::directory_iterator(at))
        names.push_back(e.path().filename().wstring());
    std::sort(names.begin(), names.end());
    return names;
}

// A tree made through the port with Japanese names arrives as the same
// names in UTF-16, and a walk gives them back in UTF-8.
TEST_F(WinFilePortTest, JapaneseNamesAreUtf16OnTheDiskAndUtf8InThePort)
{
    const char* sub = "\xe3\x82\xbd\xe3\x83\x95\xe3\x83\x88";                 // ソフト
    const char* file = "\xe8\xa1\xa8\xe7\xa4\xba.TXT";                         // 表示.TXT
    const char* deeper = "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e \xe3\x81\x82";  // 日本語 あ
    const int s = port.dir_step(port.ctx, dir, sub, 1);
    ASSERT_GE(s, 0) << port.error_text(port.ctx);
    const int d = port.dir_step(port.ctx, s, deeper, 1);
    ASSERT_GE(d, 0) << port.error_text(port.ctx);
    const int f = port.create_at(port.ctx, d, file);
    ASSERT_GE(f, 0) << port.error_text(port.ctx);
    ASSERT_EQ(write_text(f, "data"), 0);
    ASSERT_EQ(port.close(port.ctx, f), 0);

    EXPECT_EQ(wide_names(in), std::vector<std::wstring>{L"\u30bd\u30d5\u30c8"});
    EXPECT_EQ(wide_names(in / L"\u30bd\u30d5\u30c8"), std::vector<std::wstring>{L"\u65e5\u672c\u8a9e \u3042"});
    EXPECT_EQ(get(in / L"\u30bd\u30d5\u30c8" / L"\u65e5\u672c\u8a9e \u3042" / L"\u8868\u793a.TXT"), "data");

    std::vector<std::string> names;
    ASSERT_EQ(port.dir_names(port.ctx, d, collect, &names), 0);
    EXPECT_EQ(names, std::vector<std::string>{file});
    FileInfo info{};
    const int again = port.open_read_at(port.ctx, d, names[0].c_str(), &info);
    ASSERT_GE(again, 0);
    EXPECT_EQ(info.size, 4);
    EXPECT_EQ(read_all(again), "data");
    port.close(port.ctx, again);
    char own[64];
    ASSERT_EQ(port.dir_name(port.ctx, (in / L"\u30bd\u30d5\u30c8").u8string().c_str(), own, sizeof own), 0);
    EXPECT_STREQ(own, sub);
    port.dir_close(port.ctx, d);
    port.dir_close(port.ctx, s);

    // Seen from Linux through Wine's Z: drive, the same names in UTF-8.
    if (!under_wine())
        return;
    const fs::path listing = root / "listing";
    ASSERT_EQ(run_unix("cd '" + unix_path(in) + "' && find . | LC_ALL=C sort > '" + unix_path(listing) + "'"), 0);
    EXPECT_EQ(get(listing), std::string(".\n./") + sub + "\n./" + sub + "/" + deeper + "\n./" + sub + "/" + deeper +
                                "/" + file + "\n");
}

// A tree deeper than MAX_PATH (260) is made, written and walked.
TEST_F(WinFilePortTest, APathPastMaxPathIsNoLimit)
{
    const std::string part(60, 'd');
    int at = port.dir_again(port.ctx, dir);
    ASSERT_GE(at, 0);
    for (int i = 0; i < 6; ++i) {
        const int next = port.dir_step(port.ctx, at, part.c_str(), 1);
        port.dir_close(port.ctx, at);
        ASSERT_GE(next, 0) << i << ": " << port.error_text(port.ctx);
        at = next;
    }
    const int file = port.create_at(port.ctx, at, "deep.txt");
    ASSERT_GE(file, 0) << port.error_text(port.ctx);
    ASSERT_EQ(write_text(file, "deep"), 0);
    ASSERT_EQ(port.close(port.ctx, file), 0);
    EXPECT_EQ(info_of(part.c_str()).kind, kind_directory);
    FileInfo info{};
    ASSERT_EQ(port.info_at(port.ctx, at, "deep.txt", &info), 0);
    EXPECT_EQ(info.size, 4);
    uint64_t room = 0;
    EXPECT_EQ(port.free_bytes(port.ctx, at, &room), 0);
    EXPECT_GT(room, 0u);
    port.dir_close(port.ctx, at);
}

// A walk holds a directory for each level of a tree: far more than a
// handful at once (Wine's look-ups of paths this deep are slow, so not the
// full 512 a tree's path may have).
TEST_F(WinFilePortTest, ADeepTreeIsHeldOpenALevelAtATime)
{
    std::vector<int> held = {port.dir_again(port.ctx, dir)};
    for (int level = 0; level < 100; ++level) {
        const int next = port.dir_step(port.ctx, held.back(), "a", 1);
        ASSERT_GE(next, 0) << level << ": " << port.error_text(port.ctx);
        held.push_back(next);
    }
    for (int h : held)
        port.dir_close(port.ctx, h);
}

// Names that are no name of one part here are refused, not taken as a path
// or a stream.
TEST_F(WinFilePortTest, ANameOfMoreThanOnePartIsRefused)
{
    for (const char* name : {"a\\b", "a/b", "F:stream", "..", "."}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(port.create_at(port.ctx, dir, name), -1);
        EXPECT_EQ(port.error(port.ctx), file_failed);
    }
    EXPECT_TRUE(fs::is_empty(in));
}

// A part with a second name could be a file elsewhere that another planted:
// not one to write through.
TEST_F(WinFilePortTest, APartWithASecondNameIsNotSole)
{
    put(in / "F.part", "x");
    EXPECT_EQ(info_of("F.part").sole, 1);
    ASSERT_TRUE(CreateHardLinkW((in / "other").c_str(), (in / "F.part").c_str(), nullptr)) << GetLastError();
    EXPECT_EQ(info_of("F.part").sole, 0);
    const int file = port.reopen_at(port.ctx, dir, "F.part");
    ASSERT_GE(file, 0);
    FileInfo info{};
    ASSERT_EQ(port.info(port.ctx, file, &info), 0);
    EXPECT_EQ(info.sole, 0);
    port.close(port.ctx, file);
}

// ---- Times and bits ---------------------------------------------------------------

TEST_F(WinFilePortTest, TimesSetAreReadBackTo100Nanoseconds)
{
    fileport_cases::check_times(port, dir, "F", 100);
    const int file = port.reopen_at(port.ctx, dir, "F");
    ASSERT_GE(file, 0);
    ASSERT_EQ(port.set_time(port.ctx, file, nullptr), 0);
    FileInfo info{};
    ASSERT_EQ(port.info(port.ctx, file, &info), 0);
    EXPECT_LE(std::llabs(info.modified.seconds - static_cast<long long>(time(nullptr))), 5);
    port.close(port.ctx, file);
}

// Windows has the read-only attribute and no more: what the bits say of
// the user's write is kept, the rest reads back as Windows allows.
TEST_F(WinFilePortTest, BitsAreTheReadOnlyAttribute)
{
    struct BitsCase {
        unsigned given, kept;
        bool read_only;
    };
    const BitsCase cases[] = {
        {0644, 0666, false}, {0444, 0444, true}, {0755, 0666, false}, {0555, 0444, true},
        {0, 0444, true},     {0600, 0666, false}, {07777, 0666, false},
    };
    const int file = port.create_at(port.ctx, dir, "F");
    ASSERT_GE(file, 0);
    for (const BitsCase& c : cases) {
        SCOPED_TRACE(c.given);
        ASSERT_EQ(port.set_bits(port.ctx, file, c.given), 0) << port.error_text(port.ctx);
        FileInfo info{};
        ASSERT_EQ(port.info(port.ctx, file, &info), 0);
        EXPECT_EQ(info.bits, c.kept);
        EXPECT_EQ(info.special_bits, 0u);
        const DWORD attributes = GetFileAttributesW((in / "F").c_str());
        EXPECT_EQ((attributes & FILE_ATTRIBUTE_READONLY) != 0, c.read_only);
    }
    port.set_bits(port.ctx, file, 0644);
    port.close(port.ctx, file);
        uint64_t most = 0;
    EXPECT_EQ(port.size_limit(port.ctx, &most), 0);
    EXPECT_EQ(most, UINT64_MAX);
    EXPECT_EQ(port.creation_mask(port.ctx), 0u);
}

// ---- The directory to receive in ---------------------------------------------------

TEST_F(WinFilePortTest, TheDirectoryToReceiveInIsTakenAsNamed)
{
    FileInfo info{};
    ASSERT_EQ(port.info_path(port.ctx, in.u8string().c_str(), &info), 0);
    EXPECT_EQ(info.kind, kind_directory);
    EXPECT_EQ(port.may_create_in(port.ctx, in.u8string().c_str()), 0);
    EXPECT_TRUE(fs::is_empty(in)) << "the look leaves nothing behind";
    EXPECT_EQ(port.dir_open(port.ctx, (root / "outside.txt").u8string().c_str()), -1);
    EXPECT_EQ(port.error(port.ctx), file_not_directory);
    EXPECT_EQ(port.dir_open(port.ctx, (root / "none").u8string().c_str()), -1);
    EXPECT_EQ(port.error(port.ctx), file_not_found);
    EXPECT_STRNE(port.error_text(port.ctx), "");
    fs::create_directory(in / "sub");
    struct NameCase {
        std::string path, name;
    } names[] = {{(in / "sub" / ".").u8string(), "sub"},
                 {(in / "sub" / "..").u8string(), "in"},
                 {(in / "sub").u8string() + "/", "sub"},
                 {"C:\\", ""}};
    for (const NameCase& c : names) {
        char name[256] = "?";
        ASSERT_EQ(port.dir_name(port.ctx, c.path.c_str(), name, sizeof name), 0) << c.path;
        EXPECT_EQ(name, c.name) << c.path;
    }
    // The user's file to send, and a directory named as one.
    put(in / "S", "0123456789");
    const int file = port.open_read(port.ctx, (in / "S").u8string().c_str(), &info);
    ASSERT_GE(file, 0);
    EXPECT_EQ(info.size, 10);
    EXPECT_EQ(read_all(file), "0123456789");
    port.close(port.ctx, file);
    EXPECT_EQ(port.open_read(port.ctx, (in / "sub").u8string().c_str(), &info), -1);
    EXPECT_EQ(port.error(port.ctx), file_is_directory);
}

// The last part of a path the user typed, where Windows parts its paths.
TEST(WinPaths, ThePathsLastPartIsPastEverySeparator)
{
    struct Case {
        const char *typed, *base;
    };
    const Case cases[] = {
        {"NOTE.TXT", "NOTE.TXT"},
        {"C:\\DATA\\NOTE.TXT", "NOTE.TXT"},
        {"docs/sub/NOTE.TXT", "NOTE.TXT"},
        {"docs\\sub/NOTE.TXT", "NOTE.TXT"},
        {"C:NOTE.TXT", "NOTE.TXT"},
        {"\\\\server\\share\\NOTE.TXT", "NOTE.TXT"},
        {"\xe3\x83\x84\xe3\x83\xaa\xe3\x83\xbc\\\xe8\xa1\xa8.TXT", "\xe8\xa1\xa8.TXT"},  // ツリー\表.TXT
        {"tree\\", ""},
        {"C:", ""},
    };
    WinFiles state{};
    const FilePort port = win_file_port(&state);
    for (const Case& c : cases)
        EXPECT_STREQ(port.path_base(port.ctx, c.typed), c.base) << c.typed;
}

// ---- Received names Windows refuses ---------------------------------------------

TEST(WinNames, ARefusedNameIsFittedByTheRule)
{
    struct Case {
        const char* sent;
        const char* made;  // null: as it came
    };
    const Case cases[] = {
        {"README.TXT", nullptr},
        {"\xe3\x82\xbd\xe3\x83\x95\xe3\x83\x88.TXT", nullptr},  // ソフト.TXT
        {"CON", "_CON"},
        {"con", "_con"},
        {"Con.txt", "_Con.txt"},
        {"con.tar.gz", "_con.tar.gz"},
        {"CON .txt", "_CON .txt"},
        {"PRN", "_PRN"},
        {"AUX.c", "_AUX.c"},
        {"nul", "_nul"},
        {"COM1", "_COM1"},
        {"com9.log", "_com9.log"},
        {"COM0", "_COM0"},
        {"LPT1", "_LPT1"},
        {"lpt9.txt", "_lpt9.txt"},
        {"COM\xc2\xb9", "_COM\xc2\xb9"},  // COM with a superscript one
        {"LPT\xc2\xb3.x", "_LPT\xc2\xb3.x"},
        {"CONIN$", "_CONIN$"},
        {"conout$.txt", "_conout$.txt"},
        {"COM10", nullptr},
        {"CONSOLE", nullptr},
        {"ACON", nullptr},
        {"LPT", nullptr},
        {"NUL_", nullptr},
        {"COM\xc2\xb2" "0", nullptr},
        {"name.", "name_"},
        {"name...", "name___"},
        {"name ", "name_"},
        {"name. .", "name___"},
        {"a.b", nullptr},
        {" lead", nullptr},
        {"a<b>c", "a_b_c"},
        {"12:30.log", "12_30.log"},
        {"say \"hi\"", "say _hi_"},
        {"a|b?c*d", "a_b_c_d"},
        {"a/b\\c", "a_b_c"},
        {"tab\there", "tab_here"},
        {"bell\x07\x1f", "bell__"},
        {"del\x7f", nullptr},
        {"CON.", "_CON_"},
        {"nul:", "nul_"},  // no device once the colon is gone
        {".", nullptr},
        {"..", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sent);
        char out[64];
        const int r = win_fit_name(c.sent, out, sizeof out);
        EXPECT_EQ(r, c.made ? 1 : 0);
        EXPECT_STREQ(out, c.made ? c.made : c.sent);
        // Through the port's table, as the receiver calls it.
        WinFiles state{};
        const FilePort port = win_file_port(&state);
        char by_port[64];
        EXPECT_EQ(port.fit_name(port.ctx, c.sent, by_port, sizeof by_port), r);
        EXPECT_STREQ(by_port, out);
    }
    // No room for the _ in front.
    char small[4];
    EXPECT_EQ(win_fit_name("CON", small, sizeof small), -1);
    EXPECT_EQ(win_fit_name("ABC", small, sizeof small), 0);
}

// What the rule makes is a name Windows keeps as it is: created, it is
// found again by that name, and nothing else was made.
TEST_F(WinFilePortTest, AFittedNameIsKeptAsItIs)
{
    for (const char* sent : {"CON", "aux.txt", "COM1.log", "name.", "trail ", "a<b>c", "12:30.log", "q?.txt"}) {
        SCOPED_TRACE(sent);
        char made[64];
        ASSERT_GE(port.fit_name(port.ctx, sent, made, sizeof made), 0);
        const int file = port.create_at(port.ctx, dir, made);
        ASSERT_GE(file, 0) << port.error_text(port.ctx);
        ASSERT_EQ(write_text(file, sent), 0);
        ASSERT_EQ(port.close(port.ctx, file), 0);
        std::vector<std::string> names;
        ASSERT_EQ(port.dir_names(port.ctx, dir, collect, &names), 0);
        EXPECT_EQ(names, std::vector<std::string>{made});
        EXPECT_EQ(port.remove_at(port.ctx, dir, made), 0);
    }
}

// ---- The charset -------------------------------------------------------------------

struct Converted {
    int result;
    std::string out;
    size_t taken;
};

Converted convert(void* c, int from_wire, const std::string& in, size_t room = 256)
{
    std::string out(room, '\0');
    const char* src = in.data();
    size_t src_left = in.size();
    char* dst = &out[0];
    size_t dst_left = room;
    const int r = win_charset.convert(c, from_wire, &src, &src_left, &dst, &dst_left);
    out.resize(room - dst_left);
    return {r, out, static_cast<size_t>(src - in.data())};
}

TEST(WinCharset, NamesGoBetweenUtf8AndShiftJisByWindowsTables)
{
    char why[128] = "";
    void* c = win_charset.open("UTF-8", "CP932", why, sizeof why);
    ASSERT_NE(c, nullptr) << why;
    struct Case {
        const char* what;
        std::string local, wire;
    };
    const Case cases[] = {
        {"ASCII", "README.TXT", "README.TXT"},
        {"katakana, a trail byte 0x5C among them", "\xe3\x82\xbd\xe3\x83\x95\xe3\x83\x88.TXT",
         "\x83\x5c\x83\x74\x83\x67.TXT"},
        {"kanji", "\xe8\xa1\xa8\xe7\xa4\xba", "\x95\x5c\x8e\xa6"},
        {"hiragana", "\xe3\x81\x82\xe3\x81\x84", "\x82\xa0\x82\xa2"},
        {"half-width katakana", "\xef\xbd\xb1", "\xb1"},
        {"a full-width tilde, as Windows maps it", "\xef\xbd\x9e", "\x81\x60"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        const Converted to = convert(c, 0, k.local);
        EXPECT_EQ(to.result, charset_done);
        EXPECT_EQ(to.out, k.wire);
        const Converted back = convert(c, 1, k.wire);
        EXPECT_EQ(back.result, charset_done);
        EXPECT_EQ(back.out, k.local);
    }
    char* none = nullptr;
    EXPECT_EQ(win_charset.restart(c, 0, nullptr, nullptr), 0);
    size_t zero = 0;
    EXPECT_EQ(win_charset.restart(c, 1, &none, &zero), 0);
    win_charset.close(c);
}

// A character with no form is refused where it stands, never replaced by
// the nearest one; the input cut inside a character, or an output too
// small, stop before it.
TEST(WinCharset, ACharacterWithNoFormIsRefusedWhereItStands)
{
    char why[128] = "";
    void* c = win_charset.open("utf8", "Shift_JIS", why, sizeof why);
    ASSERT_NE(c, nullptr) << why;
    struct Case {
        const char* what;
        int from_wire;
        std::string in;
        size_t room;
        int result;
        std::string out;
    };
    const Case cases[] = {
        {"an accented letter (best fit would give e)", 0, "ab\xc3\xa9" "cd", 64, charset_refused, "ab"},
        {"a character past the BMP", 0, "x\xf0\x9f\x98\x80", 64, charset_refused, "x"},
        {"Korean", 0, "\xea\xb0\x80", 64, charset_refused, ""},
        {"no UTF-8", 0, "a\xff", 64, charset_refused, "a"},
        {"a surrogate in UTF-8", 0, "a\xed\xa0\x80", 64, charset_refused, "a"},
        {"UTF-8 cut inside a character", 0, "a\xe3\x82", 64, charset_cut, "a"},
        {"Shift-JIS cut after a lead byte", 1, "a\x83", 64, charset_cut, "a"},
        {"a lead byte with no trail", 1, "a\x83\x20", 64, charset_refused, "a"},
        {"a byte Shift-JIS has not", 1, "a\xa0", 64, charset_refused, "a"},
        // Windows' table gives these single bytes characters of their own.
        {"0x80, which Windows makes U+0080", 1, "a\x80", 64, charset_refused, "a"},
        {"0xFD, which Windows makes a private character", 1, "a\xfd", 64, charset_refused, "a"},
        {"U+0080, which Windows makes 0x80", 0, "a\xc2\x80", 64, charset_refused, "a"},
        {"no room for the next character", 0, "ab\xe3\x82\xbd", 3, charset_full, "ab"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        const Converted got = convert(c, k.from_wire, k.in, k.room);
        EXPECT_EQ(got.result, k.result);
        EXPECT_EQ(got.out, k.out);
        // What went before it is ASCII, a byte for a byte: the input stops at the character.
        EXPECT_EQ(got.taken, k.out.size());
    }
    EXPECT_EQ(win_charset.local_length(c, "\xe3\x82\xbd", 3), 3u);
    EXPECT_EQ(win_charset.local_length(c, "a", 1), 1u);
    EXPECT_EQ(win_charset.local_length(c, "\xff", 1), 1u);
    EXPECT_EQ(win_charset.local_length(c, "\xf0\x9f\x98\x80", 4), 4u);
    win_charset.close(c);
    EXPECT_EQ(win_charset.open("UTF-8", "NO-SUCH-CHARSET", why, sizeof why), nullptr);
    EXPECT_NE(std::strstr(why, "NO-SUCH-CHARSET"), nullptr) << why;
    char codeset[16];
    win_charset.locale_codeset(codeset, sizeof codeset);
    EXPECT_STREQ(codeset, "UTF-8");
}

}  // namespace

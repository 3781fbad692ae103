// The file port on POSIX, through its table only: what a name in a
// directory may and may not be opened as (links, FIFOs, taken names), a walk
// of a tree that no link leads out of, the part file's life (written, read
// back for a resume, renamed into place), times and bits set and read back,
// and the room on the disk. Each case runs in a fresh temporary directory,
// beside a file and a directory outside the one the port is given, that no
// case may reach.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "host/fileport_posix.h"
#include "support/fileport_cases.h"
#include "support/test_data.h"

namespace fs = std::filesystem;

namespace {



const std::string outside_text = "not to be touched";

struct FilePortTest : ::testing::Test {
    PosixFiles state;
    FilePort port = posix_file_port(&state);
    fs::path root, in;
    int dir = -1;

    void SetUp() override
    {
        std::string tmpl = (fs::temp_directory_path() / "ferry-fileport-XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        root = tmpl;
        in = root / "in";
        fs::create_directory(in);
        write_file(root / "outside.txt", outside_text);
        fs::create_directory(root / "outside_dir");
        dir = port.dir_open(port.ctx, in.c_str());
        ASSERT_GE(dir, 0) << port.error_text(port.ctx);
    }
    void TearDown() override
    {
        port.dir_close(port.ctx, dir);
        // Nothing reached past the directory the port was given.
        EXPECT_EQ(read_file(root / "outside.txt"), outside_text);
        EXPECT_TRUE(fs::is_empty(root / "outside_dir"));
        fs::remove_all(root);
    }

    // A file of the port's, read to its end.
    std::string read_all(int file)
    {
        std::string got;
        uint8_t buf[7];  // small, so that a read is short of the file
        for (int n; (n = port.read(port.ctx, file, buf, sizeof buf)) > 0;)
            got.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
        return got;
    }
    int write_text(int file, const std::string& text)
    {
        return port.write(port.ctx, file, reinterpret_cast<const uint8_t*>(text.data()), static_cast<int>(text.size()));
    }
    FileInfo info_of(const char* name)
    {
        FileInfo info{};
        EXPECT_EQ(port.info_at(port.ctx, dir, name, &info), 0) << name << ": " << port.error_text(port.ctx);
        return info;
    }
};

// ---- What a name may be opened as ----------------------------------------------

struct OpenCase {
    const char* what;
    // What is in "in" (and around it) before the operation.
    std::function<void(const fs::path& in)> plant;
    // The operation on the port, with the handle of "in"; its result.
    std::function<int(FilePort& port, int dir)> run;
    FileError want;  // file_no_error: it succeeds
    // What must hold of "in" afterwards.
    std::function<void(const fs::path& in)> check;
};

void nothing(const fs::path&) {}

const OpenCase open_cases[] = {
    {"a link to a file outside is not created through",
     [](const fs::path& in) { fs::create_symlink("../outside.txt", in / "F.part"); },
     [](FilePort& p, int d) { return p.create_at(p.ctx, d, "F.part"); }, file_exists,
     [](const fs::path& in) { EXPECT_TRUE(fs::is_symlink(in / "F.part")); }},
    {"a link leading nowhere is not created through",
     [](const fs::path& in) { fs::create_symlink("../outside_dir/made", in / "F.part"); },
     [](FilePort& p, int d) { return p.create_at(p.ctx, d, "F.part"); }, file_exists, nothing},
    {"a link is not reopened through",
     [](const fs::path& in) { fs::create_symlink("../outside.txt", in / "F.part"); },
     [](FilePort& p, int d) { return p.reopen_at(p.ctx, d, "F.part"); }, file_link, nothing},
    {"a link in a tree is not opened to send",
     [](const fs::path& in) { fs::create_symlink("../outside.txt", in / "A.TXT"); },
     [](FilePort& p, int d) {
         FileInfo info{};
         return p.open_read_at(p.ctx, d, "A.TXT", &info);
     },
     file_link, nothing},
    // Opened without waiting: a FIFO with no writer would hang a blocking open.
    {"a FIFO in a tree is refused at once", [](const fs::path& in) { ASSERT_EQ(mkfifo((in / "P").c_str(), 0600), 0); },
     [](FilePort& p, int d) {
         FileInfo info{};
         return p.open_read_at(p.ctx, d, "P", &info);
     },
     file_not_regular, nothing},
    {"a link to a directory outside is no directory to step into",
     [](const fs::path& in) { fs::create_directory_symlink("../outside_dir", in / "SUB"); },
     [](FilePort& p, int d) { return p.dir_step(p.ctx, d, "SUB", 1); }, file_not_directory, nothing},
    {"a FIFO is no directory, and does not hold the step",
     [](const fs::path& in) { ASSERT_EQ(mkfifo((in / "SUB").c_str(), 0600), 0); },
     [](FilePort& p, int d) { return p.dir_step(p.ctx, d, "SUB", 0); }, file_not_directory, nothing},
    {"a directory named as a file to send is refused", [](const fs::path& in) { fs::create_directory(in / "D"); },
     [](FilePort& p, int) {
         FileInfo info{};
         return p.open_read(p.ctx, "D", &info);
     },
     file_is_directory, nothing},
    {"a missing file to send", nothing,
     [](FilePort& p, int) {
         FileInfo info{};
         return p.open_read(p.ctx, "NONE", &info);
     },
     file_not_found, nothing},
    {"a file named through a link is the user's choice and opened",
     [](const fs::path& in) { fs::create_symlink("../outside.txt", in / "L"); },
     [](FilePort& p, int) {
         FileInfo info{};
         return p.open_read(p.ctx, "L", &info);
     },
     file_no_error, nothing},
};

// The cases every port keeps alike.
TEST_F(FilePortTest, WhatANameMayBeOpenedAsOnAnyPort)
{
    fileport_cases::run_open_cases(port, in, dir, fileport_cases::open_cases(), [this](int h, bool directory) {
        if (directory)
            port.dir_close(port.ctx, h);
        else
            port.close(port.ctx, h);
    });
}

// What is POSIX's own: links, FIFOs, and the paths the user names.
TEST_F(FilePortTest, WhatANameMayBeOpenedAs)
{
    const fs::path cwd = fs::current_path();
    for (const OpenCase& c : open_cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(in);
        fs::create_directory(in);
        port.dir_close(port.ctx, dir);
        dir = port.dir_open(port.ctx, in.c_str());
        ASSERT_GE(dir, 0);
        c.plant(in);
        // The paths the user names are taken from where the program runs.
        fs::current_path(in);
        // An open that waits on a FIFO ends the test rather than hang it.
        alarm(10);
        const int got = c.run(port, dir);
        alarm(0);
        fs::current_path(cwd);
        if (c.want == file_no_error) {
            EXPECT_GE(got, 0) << port.error_text(port.ctx);
        } else {
            EXPECT_EQ(got, -1);
            EXPECT_EQ(port.error(port.ctx), c.want) << port.error_text(port.ctx);
            EXPECT_STRNE(port.error_text(port.ctx), "");
        }
        // A file or a directory handle alike is a descriptor here.
        if (got >= 0)
            close(got);
        c.check(in);
        EXPECT_EQ(read_file(root / "outside.txt"), outside_text);
        EXPECT_TRUE(fs::is_empty(root / "outside_dir"));
    }
}

// The platform's words go to the screen beside the core's fixed text.
TEST_F(FilePortTest, AFailureSaysWhyInThePlatformsWords)
{
    FileInfo info{};
    EXPECT_EQ(port.info_at(port.ctx, dir, "NONE", &info), -1);
    EXPECT_EQ(port.error(port.ctx), file_not_found);
    EXPECT_STREQ(port.error_text(port.ctx), std::strerror(ENOENT));
    // A success after it leaves it for the caller to read.
    const int file = port.create_at(port.ctx, dir, "NEW");
    ASSERT_GE(file, 0);
    EXPECT_EQ(port.close(port.ctx, file), 0);
    EXPECT_EQ(port.error(port.ctx), file_not_found);
}

// ---- A walk of a tree ----------------------------------------------------------------

struct Walked {
    std::vector<std::string> entries;  // "path kind" in the order met
    std::string contents;              // the files' bytes, in that order
};

void collect(void* arg, const char* name) { static_cast<std::vector<std::string>*>(arg)->push_back(name); }

const char* kind_name(FileKind kind)
{
    switch (kind) {
    case kind_regular: return "file";
    case kind_directory: return "dir";
    case kind_link: return "link";
    default: return "other";
    }
}

// Walks dir as the sender walks a tree: names sorted, a directory stepped
// into, a file opened and read, anything else only noted.
void walk(FilePort& port, int dir, const std::string& at, Walked& out)
{
    std::vector<std::string> names;
    ASSERT_EQ(port.dir_names(port.ctx, dir, collect, &names), 0);
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        const std::string path = at.empty() ? name : at + "/" + name;
        FileInfo info{};
        ASSERT_EQ(port.info_at(port.ctx, dir, name.c_str(), &info), 0);
        out.entries.push_back(path + " " + kind_name(info.kind));
        if (info.kind == kind_directory) {
            const int sub = port.dir_step(port.ctx, dir, name.c_str(), 0);
            ASSERT_GE(sub, 0);
            walk(port, sub, path, out);
            port.dir_close(port.ctx, sub);
        } else if (info.kind == kind_regular) {
            FileInfo opened{};
            const int file = port.open_read_at(port.ctx, dir, name.c_str(), &opened);
            ASSERT_GE(file, 0);
            EXPECT_EQ(opened.size, info.size);
            char buf[64];
            for (int n; (n = port.read(port.ctx, file, reinterpret_cast<uint8_t*>(buf), sizeof buf)) > 0;)
                out.contents.append(buf, static_cast<size_t>(n));
            EXPECT_EQ(port.close(port.ctx, file), 0);
        }
    }
}

TEST_F(FilePortTest, AWalkOfATreeFollowsNoLink)
{
    fs::create_directories(in / "sub" / "deeper");
    write_file(in / "a.txt", "A");
    write_file(in / "sub" / "b.txt", "BB");
    fs::create_directory_symlink("../outside_dir", in / "to_dir");
    fs::create_directory_symlink("..", in / "sub" / "up");
    fs::create_symlink("../outside.txt", in / "to_file");
    ASSERT_EQ(mkfifo((in / "sub" / "pipe").c_str(), 0600), 0);
    Walked walked;
    walk(port, dir, "", walked);
    const std::vector<std::string> want = {"a.txt file",     "sub dir",     "sub/b.txt file", "sub/deeper dir",
                                           "sub/pipe other", "sub/up link", "to_dir link",    "to_file link"};
    EXPECT_EQ(walked.entries, want);
    EXPECT_EQ(walked.contents, "ABB");
    // The names are read again whole, the handle's own place untouched.
    std::vector<std::string> again;
    ASSERT_EQ(port.dir_names(port.ctx, dir, collect, &again), 0);
    EXPECT_EQ(again.size(), 4u);
}

// A directory swapped for a link between the look and the step leads nowhere.
TEST_F(FilePortTest, ADirectorySwappedForALinkIsNotSteppedInto)
{
    fs::create_directory(in / "sub");
    EXPECT_EQ(info_of("sub").kind, kind_directory);
    fs::remove(in / "sub");
    fs::create_directory_symlink("../outside_dir", in / "sub");
    EXPECT_EQ(port.dir_step(port.ctx, dir, "sub", 0), -1);
    EXPECT_EQ(port.error(port.ctx), file_not_directory);
}

// A handle held keeps its directory even when the path to it changes.
TEST_F(FilePortTest, AHandleKeepsItsDirectoryWhenThePathMoves)
{
    const int sub = port.dir_step(port.ctx, dir, "sub", 1);
    ASSERT_GE(sub, 0);
    fs::rename(in / "sub", in / "moved");
    fs::create_directory_symlink("../outside_dir", in / "sub");
    const int file = port.create_at(port.ctx, sub, "F");
    ASSERT_GE(file, 0);
    EXPECT_EQ(port.close(port.ctx, file), 0);
    EXPECT_TRUE(fs::exists(in / "moved" / "F"));
    port.dir_close(port.ctx, sub);
}

// ---- The part file: written, read back, put in place ---------------------------

TEST_F(FilePortTest, APartFileIsRenamedIntoPlaceOverTheOldFile)
{
    write_file(in / "F", "old contents");
    const int file = port.create_at(port.ctx, dir, "F.part");
    ASSERT_GE(file, 0);
    ASSERT_EQ(write_text(file, "new"), 0);
    // Written is readable by another once the port is asked about it, before
    // any sync or close.
    EXPECT_EQ(info_of("F.part").size, 3);
    EXPECT_EQ(read_file(in / "F.part"), "new");
    EXPECT_EQ(port.sync(port.ctx, file), 0);
    EXPECT_EQ(port.close(port.ctx, file), 0);
    EXPECT_EQ(port.rename_at(port.ctx, dir, "F.part", "F"), 0);
    EXPECT_EQ(port.dir_sync(port.ctx, dir), 0);
    EXPECT_EQ(read_file(in / "F"), "new");
    FileInfo info{};
    EXPECT_EQ(port.info_at(port.ctx, dir, "F.part", &info), -1);
    EXPECT_EQ(port.error(port.ctx), file_not_found);
    EXPECT_EQ(port.rename_at(port.ctx, dir, "F.part", "F"), -1);
    EXPECT_EQ(port.error(port.ctx), file_not_found);
    EXPECT_EQ(port.remove_at(port.ctx, dir, "F"), 0);
    EXPECT_FALSE(fs::exists(in / "F"));
}

// Small writes are held back and handed to the system before anything else
// the port does, so that no call can see the file short of what was written:
// by its handle, by its name, or of another file.
TEST_F(FilePortTest, WhatIsWrittenIsThereForWhateverComesNext)
{
    struct Case {
        const char* what;
        std::function<void(FilePort&, int dir, int file)> next;
    };
    const Case cases[] = {
        {"its size", [](FilePort& p, int, int f) { FileInfo i{}; p.info(p.ctx, f, &i); }},
        {"its time", [](FilePort& p, int, int f) { p.set_time(p.ctx, f, nullptr); }},
        {"its bits", [](FilePort& p, int, int f) { p.set_bits(p.ctx, f, 0600); }},
        {"a sync", [](FilePort& p, int, int f) { p.sync(p.ctx, f); }},
        {"a look by name", [](FilePort& p, int d, int) { FileInfo i{}; p.info_at(p.ctx, d, "F.part", &i); }},
        {"a rename", [](FilePort& p, int d, int) { p.rename_at(p.ctx, d, "F.part", "F.part"); }},
        {"the free space", [](FilePort& p, int d, int) { uint64_t b; p.free_bytes(p.ctx, d, &b); }},
        {"another file read", [](FilePort& p, int d, int) {
             FileInfo i{};
             const int other = p.open_read_at(p.ctx, d, "other", &i);
             uint8_t b[4];
             p.read(p.ctx, other, b, sizeof b);
             p.close(p.ctx, other);
         }},
    };
    write_file(in / "other", "other");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const int file = port.create_at(port.ctx, dir, "F.part");
        ASSERT_GE(file, 0);
        ASSERT_EQ(write_text(file, "abc"), 0);
        ASSERT_EQ(write_text(file, "def"), 0);
        c.next(port, dir, file);
        EXPECT_EQ(read_file(in / "F.part"), "abcdef");
        EXPECT_EQ(port.close(port.ctx, file), 0);
        EXPECT_EQ(read_file(in / "F.part"), "abcdef");
        fs::remove(in / "F.part");
    }
}

// What was read ahead and not taken goes back: a write after a read goes
// where the reading stopped, and a read after a write sees it.
TEST_F(FilePortTest, AWriteAfterAReadGoesWhereTheReadingStopped)
{
    write_file(in / "F.part", "0123456789");
    const int file = port.reopen_at(port.ctx, dir, "F.part");
    ASSERT_GE(file, 0);
    uint8_t buf[4] = {};
    ASSERT_EQ(port.read(port.ctx, file, buf, 3), 3);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf), 3), "012");
    ASSERT_EQ(write_text(file, "ab"), 0);
    ASSERT_EQ(port.read(port.ctx, file, buf, 2), 2);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf), 2), "56");
    EXPECT_EQ(port.close(port.ctx, file), 0);
    EXPECT_EQ(read_file(in / "F.part"), "012ab56789");
}

// A resume reads what the part holds to its end and writes on after it.
TEST_F(FilePortTest, APartIsReadBackAndWrittenOnForAResume)
{
    const std::string held(10000, 'h');
    write_file(in / "F.part", held);
    int file = port.reopen_at(port.ctx, dir, "F.part");
    ASSERT_GE(file, 0);
    EXPECT_EQ(info_of("F.part").size, static_cast<int64_t>(held.size()));
    EXPECT_EQ(read_all(file), held);
    ASSERT_EQ(write_text(file, "more"), 0);
    EXPECT_EQ(port.close(port.ctx, file), 0);
    EXPECT_EQ(read_file(in / "F.part"), held + "more");

    // The held bytes are not the file's (the sender found them other than
    // its own after they were read): emptied, and written from byte 0.
    file = port.reopen_at(port.ctx, dir, "F.part");
    ASSERT_GE(file, 0);
    EXPECT_EQ(read_all(file), held + "more");
    ASSERT_EQ(port.truncate(port.ctx, file), 0);
    ASSERT_EQ(write_text(file, "fresh"), 0);
    EXPECT_EQ(port.close(port.ctx, file), 0);
    EXPECT_EQ(read_file(in / "F.part"), "fresh");
}

// The sender reads a prefix to compare and, when it differs, starts over.
TEST_F(FilePortTest, AFileToSendIsReadAgainFromItsStart)
{
    write_file(in / "S", "0123456789");
    FileInfo info{};
    const int file = port.open_read_at(port.ctx, dir, "S", &info);
    ASSERT_GE(file, 0);
    EXPECT_EQ(info.size, 10);
    uint8_t buf[4];
    ASSERT_EQ(port.read(port.ctx, file, buf, sizeof buf), 4);
    ASSERT_EQ(port.rewind(port.ctx, file), 0);
    EXPECT_EQ(read_all(file), "0123456789");
    EXPECT_EQ(port.read(port.ctx, file, buf, sizeof buf), 0);
    EXPECT_EQ(port.close(port.ctx, file), 0);
}

// Only a part this user made with no other name is one to write through: a
// second name could be a file elsewhere that another planted.
TEST_F(FilePortTest, APartWithASecondNameIsNotSole)
{
    write_file(in / "F.part", "x");
    EXPECT_EQ(info_of("F.part").sole, 1);
    ASSERT_EQ(link((in / "F.part").c_str(), (in / "other").c_str()), 0);
    EXPECT_EQ(info_of("F.part").sole, 0);
    const int file = port.reopen_at(port.ctx, dir, "F.part");
    ASSERT_GE(file, 0);
    FileInfo info{};
    ASSERT_EQ(port.info(port.ctx, file, &info), 0);
    EXPECT_EQ(info.sole, 0);
    port.close(port.ctx, file);
}

// ---- Times and bits ---------------------------------------------------------------

TEST_F(FilePortTest, TimesSetAreReadBack)
{
    fileport_cases::check_times(port, dir, "F", 1);
    // None given is now.
    const int file = port.reopen_at(port.ctx, dir, "F");
    ASSERT_GE(file, 0);
    ASSERT_EQ(port.set_time(port.ctx, file, nullptr), 0);
    FileInfo info{};
    ASSERT_EQ(port.info(port.ctx, file, &info), 0);
    EXPECT_LE(std::llabs(info.modified.seconds - static_cast<long long>(std::time(nullptr))), 5);
    port.close(port.ctx, file);
}

TEST_F(FilePortTest, BitsSetAreReadBackAndNothingBeyondThem)
{
    struct BitsCase {
        unsigned given, kept;
    };
    const BitsCase cases[] = {
        {0644, 0644},
        {0755, 0755},
        {0600, 0600},
        {bits_user_read | bits_user_write | bits_user_exec, 0700},
        {0, 0},
        // Set-user-ID, set-group-ID and sticky are not the port's to set.
        {04755, 0755},
        {07777, 0777},
    };
    const int file = port.create_at(port.ctx, dir, "F");
    ASSERT_GE(file, 0);
    for (const BitsCase& c : cases) {
        SCOPED_TRACE(c.given);
        ASSERT_EQ(port.set_bits(port.ctx, file, c.given), 0);
        FileInfo info{};
        ASSERT_EQ(port.info(port.ctx, file, &info), 0);
        EXPECT_EQ(info.bits, c.kept);
        struct stat st;
        ASSERT_EQ(stat((in / "F").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.kept);
    }
    // Set-user-ID, set-group-ID and sticky set by others are read, apart.
    ASSERT_EQ(fchmod(file, 07755), 0);
    FileInfo info{};
    ASSERT_EQ(port.info(port.ctx, file, &info), 0);
    struct stat st;
    ASSERT_EQ(fstat(file, &st), 0);
    EXPECT_EQ(info.bits, 0755u);
    EXPECT_EQ(info.special_bits, st.st_mode & 07000);
    EXPECT_NE(info.special_bits & 04000, 0u);
    port.close(port.ctx, file);
    // What new files are made without, and the mask left as it was.
    const mode_t before = umask(027);
    EXPECT_EQ(port.creation_mask(port.ctx), 027u);
    EXPECT_EQ(umask(before), 027u);
}

// ---- Room ------------------------------------------------------------------------

TEST_F(FilePortTest, FreeBytesAreBytesNotBlocks)
{
    uint64_t bytes = 0;
    ASSERT_EQ(port.free_bytes(port.ctx, dir, &bytes), 0);
    const uint64_t available = fs::space(in).available;
    // Others write on the same disk meanwhile.
    const uint64_t slack = 256ull << 20;
    EXPECT_LE(bytes, available + slack);
    EXPECT_GE(bytes + slack, available);
    EXPECT_EQ(port.free_bytes(port.ctx, -1, &bytes), -1);
}

// A full disk, as /dev/full is one: the code the core tells apart, and the
// system's words for the screen.
TEST_F(FilePortTest, AWriteToAFullDiskSaysSo)
{
    const int dev = port.dir_open(port.ctx, "/dev");
    if (dev < 0 || access("/dev/full", W_OK) != 0)
        GTEST_SKIP() << "no /dev/full";
    const int file = port.reopen_at(port.ctx, dev, "full");
    port.dir_close(port.ctx, dev);
    ASSERT_GE(file, 0) << port.error_text(port.ctx);
    EXPECT_EQ(write_text(file, "block"), -1);
    EXPECT_EQ(port.error(port.ctx), file_no_room);
    EXPECT_STREQ(port.error_text(port.ctx), std::strerror(ENOSPC));
    port.close(port.ctx, file);
}

// In a child, which may lower its limit for good.
TEST_F(FilePortTest, TheFileSizeLimitIsToldAndAWriteBeyondItFails)
{
    uint64_t most = 0;
    ASSERT_EQ(port.size_limit(port.ctx, &most), 0);
    struct rlimit now;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &now), 0);
    EXPECT_EQ(most, now.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<uint64_t>(now.rlim_cur));

    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit low = {12345, 12345};
        if (setrlimit(RLIMIT_FSIZE, &low) != 0)
            _exit(10);
        uint64_t limit = 0;
        if (port.size_limit(port.ctx, &limit) != 0 || limit != 12345)
            _exit(11);
        const int file = port.create_at(port.ctx, dir, "BIG");
        if (file < 0)
            _exit(12);
        static const uint8_t block[20000] = {};
        if (port.write(port.ctx, file, block, sizeof block) != -1)
            _exit(13);
        if (port.error(port.ctx) != file_too_large)
            _exit(14);
        // Blocks of the original protocol's size, which the port holds back:
        // still the block that passes the limit fails, and none before it.
        const int blocks = port.create_at(port.ctx, dir, "BLOCKS");
        int fits = 0;
        while (fits < 1000 && port.write(port.ctx, blocks, block, 106) == 0)
            ++fits;
        if (fits != 12345 / 106 || port.error(port.ctx) != file_too_large)
            _exit(15);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// ---- The directory to receive in ---------------------------------------------------

TEST_F(FilePortTest, TheDirectoryToReceiveInIsTakenAsNamed)
{
    // The user named it: a link to it is followed.
    fs::create_directory_symlink(in, root / "named");
    const int named = port.dir_open(port.ctx, (root / "named").c_str());
    ASSERT_GE(named, 0);
    const int file = port.create_at(port.ctx, named, "F");
    ASSERT_GE(file, 0);
    port.close(port.ctx, file);
    port.dir_close(port.ctx, named);
    EXPECT_TRUE(fs::exists(in / "F"));

    FileInfo info{};
    ASSERT_EQ(port.info_path(port.ctx, (root / "named").c_str(), &info), 0);
    EXPECT_EQ(info.kind, kind_directory);
    EXPECT_EQ(port.may_create_in(port.ctx, in.c_str()), 0);
    EXPECT_EQ(port.dir_open(port.ctx, (root / "outside.txt").c_str()), -1);
    EXPECT_EQ(port.error(port.ctx), file_not_directory);
    EXPECT_EQ(port.dir_open(port.ctx, (root / "none").c_str()), -1);
    EXPECT_EQ(port.error(port.ctx), file_not_found);
    // Its own name, through "." and ".." and the link.
    fs::create_directory(in / "sub");
    struct NameCase {
        std::string path, name;
    } names[] = {{(in / "sub" / ".").string(), "sub"},
                 {(in / "sub" / "..").string(), "in"},
                 {(root / "named" / ".").string(), "in"},
                 {"/", ""}};
    for (const NameCase& c : names) {
        char name[256] = "?";
        ASSERT_EQ(port.dir_name(port.ctx, c.path.c_str(), name, sizeof name), 0) << c.path;
        EXPECT_EQ(name, c.name) << c.path;
    }
    char name[4];
    EXPECT_EQ(port.dir_name(port.ctx, (root / "none").c_str(), name, sizeof name), -1);
    EXPECT_EQ(port.error(port.ctx), file_not_found);
    EXPECT_EQ(port.dir_name(port.ctx, (in / "sub").c_str(), name, sizeof name), 0);
    EXPECT_EQ(port.dir_name(port.ctx, in.c_str(), name, 2), -1) << "no room for the name";
    EXPECT_EQ(port.error(port.ctx), file_name_too_long);
    if (geteuid() != 0) {
        fs::permissions(in, fs::perms::owner_read | fs::perms::owner_exec);
        EXPECT_EQ(port.may_create_in(port.ctx, in.c_str()), -1);
        EXPECT_EQ(port.error(port.ctx), file_denied);
        fs::permissions(in, fs::perms::owner_all);
    }
}

}  // namespace

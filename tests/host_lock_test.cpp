// The device's lock file: its name, its making and removal, a stale one
// taken over, a live one (or one that holds no process id) refused, and the
// file gone after a signal that ends the process on the spot.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "host/host.h"
#include "support/host_services.h"
#include "host/lock.h"
#include "support/test_data.h"

namespace {



// Uses lstat, so a symbolic link counts as present even when its target is gone. Whatever makes
// lstat fail reads as absent.
bool exists(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Builds the expected content of a lock file: the id right-aligned in ten columns, then a newline.
// Process 1234 gives six spaces, "1234" and the newline, eleven characters that fit the buffer
// with its terminator.
std::string pid_text(pid_t pid)
{
    char text[16];
    std::snprintf(text, sizeof text, "%10d\n", static_cast<int>(pid));
    return text;
}

// A process id that no process has: a child that has exited and been reaped.
pid_t dead_pid()
{
    pid_t pid = fork();
    if (pid == 0)
        _exit(0);
    // Until it is reaped, an exited child still owns its id as a zombie and would look alive to a
    // probe. The system may hand the id out again later, so callers use it at once.
    waitpid(pid, nullptr, 0);
    return pid;
}

// Gives each test a temporary lock directory of its own, so no lock of a real terminal program is
// touched. The device need not exist, since only its name matters here.
class HostLockTest : public ::testing::Test {
protected:
    std::string dir;
    std::string lock;  // the lock file of the device used below
    const char* device = "/dev/ttyFERRYTEST0";
    char why[400] = "";

    void SetUp() override
    {
        // mkdtemp writes the chosen name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/ferry_lock.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        host_use(test_host());
        lock_use_dir(dir.c_str());
        test_host().lock.settle_ms = 20;
        lock = dir + "/LCK..ttyFERRYTEST0";
    }
    void TearDown() override
    {
        // Released while the directory is still set and present, which also covers a test that an
        // ASSERT ended while it held the lock.
        lock_release();
        lock_use_dir(nullptr);
        test_host().lock.settle_ms = lock_settle_ms;
        std::system(("rm -rf '" + dir + "'").c_str());
    }
};

TEST_F(HostLockTest, NamesFollowTheTerminalProgramsConvention)
{
    // The link lives outside /dev and points into it, so the expected "null" can only come from
    // following it; its own base name would give "modem".
    const std::string link = dir + "/modem";
    ASSERT_EQ(symlink("/dev/null", link.c_str()), 0);
    struct Case {
        std::string device;
        const char* name;
    };
    const Case cases[] = {
        {"/dev/ttyUSB0", "LCK..ttyUSB0"},
        {"/dev/pts/3", "LCK..pts_3"},
        {"/dev/serial/by-id/x", "LCK..serial_by-id_x"},  // no such link here: taken as written
        {link, "LCK..null"},                               // a link: the device it names
        {"/tmp/ttyV0", "LCK..ttyV0"},                      // outside /dev: the base name
    };
    for (const Case& c : cases) {
        char name[300];
        ASSERT_EQ(lock_name(c.device.c_str(), name, sizeof name), 0) << c.device;
        EXPECT_STREQ(name, c.name) << c.device;
    }
}

TEST_F(HostLockTest, MadeWithTheProcessIdAndRemovedAtRelease)
{
    ASSERT_EQ(lock_take(device, why, sizeof why), 0) << why;
    EXPECT_EQ(read_file(lock), pid_text(getpid()));
    struct stat st;
    ASSERT_EQ(stat(lock.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);  // readable by all, whatever the umask
    lock_release();
    EXPECT_FALSE(exists(lock));
    lock_release();  // again: nothing to do
}

TEST_F(HostLockTest, StaleLocksAreTakenOver)
{
    const char* cases[] = {"dead process", "empty file", "our own id, left by an earlier process"};
    for (const char* what : cases) {
        // The first letter of the description picks the content: 'd' an id without a process, 'e'
        // nothing, and otherwise this process's own id, which must not be mistaken for a lock held
        // by someone else.
        const std::string before = what[0] == 'd' ? pid_text(dead_pid()) : what[0] == 'e' ? "" : pid_text(getpid());
        write_file(lock, before);
        ASSERT_EQ(lock_take(device, why, sizeof why), 0) << what << ": " << why;
        EXPECT_EQ(read_file(lock), pid_text(getpid())) << what;
        lock_release();
        EXPECT_FALSE(exists(lock)) << what;
    }
}

TEST_F(HostLockTest, ALiveLockOrOneWithoutAProcessIdIsRefusedAndLeftAlone)
{
    // This child only sleeps, so its id stays alive through the whole table until the SIGKILL
    // below ends it.
    pid_t live = fork();
    if (live == 0) {
        pause();
        _exit(0);
    }
    struct Case {
        std::string text;
        std::string why;
    };
    // The second entry is the same live id without the padding, so reading a lock must not depend
    // on the ten-column form.
    const Case cases[] = {
        {pid_text(live), "in use by process " + std::to_string(live) + " (its lock file " + lock + ")"},
        {std::to_string(live) + "\n", "in use by process " + std::to_string(live) + " (its lock file " + lock + ")"},
        {"uucp\n", lock + " holds no process id (remove it if no program uses the line)"},
    };
    for (const Case& c : cases) {
        write_file(lock, c.text);
        EXPECT_EQ(lock_take(device, why, sizeof why), -1) << c.text;
        EXPECT_EQ(why, c.why);
        EXPECT_EQ(read_file(lock), c.text);
        lock_release();
        EXPECT_EQ(read_file(lock), c.text) << "a lock not ours was removed";
    }
    kill(live, SIGKILL);
    waitpid(live, nullptr, 0);
}

TEST_F(HostLockTest, ReleaseLeavesALockThatIsNoLongerOurs)
{
    ASSERT_EQ(lock_take(device, why, sizeof why), 0) << why;
    // Any id other than our own will do here, whether or not such a process exists: release has to
    // compare the content before it removes the file.
    const std::string other = pid_text(getpid() + 1);
    write_file(lock, other);
    lock_release();
    EXPECT_EQ(read_file(lock), other);
}

TEST_F(HostLockTest, NoUsableDirectoryMeansNoLockFile)
{
    const std::string file = dir + "/plain";
    write_file(file, "");
    // One path does not exist and the other is a plain file. In both cases the take succeeds with
    // nothing held, so the line stays usable without a lock.
    for (const std::string& where : {dir + "/missing", file}) {
        lock_use_dir(where.c_str());
        EXPECT_EQ(lock_take(device, why, sizeof why), 0) << where;
        EXPECT_EQ(test_host().lock.held, 0) << where;
        lock_release();
    }
}

TEST_F(HostLockTest, ASignalThatEndsTheProcessRemovesTheLockFile)
{
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "no last resort under ThreadSanitizer (host/signals.cpp)";
#endif
    for (int sig : {SIGUSR1, SIGALRM, SIGABRT}) {
        pid_t child = fork();
        if (child == 0) {
            // The child inherits the lock directory through fork, while its own host_init leaves
            // the test process as it was. Exit status 3 means the lock was refused and 4 that the
            // signal did not end the process; neither passes the WIFSIGNALED check.
            host_init(test_host());
            char text[400];
            if (lock_take(device, text, sizeof text) < 0)
                _exit(3);
            raise(sig);
            _exit(4);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << sig << ": status " << status;
        EXPECT_FALSE(exists(lock)) << sig;
    }
}

}  // namespace

#include "host/lock.h"

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

// The main routine's lock (host_use), reached by the last-resort handler too.
static HostLock* lock_at = nullptr;

void lock_use(HostLock* lock) { lock_at = lock; }

static const char default_dir[] = "/var/lock";

enum { give_up_after = 1000 };  // passes of take-over: someone keeps making stale locks

static int say(char* why, size_t size, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
static int say(char* why, size_t size, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(why, size, fmt, args);
    va_end(args);
    return -1;
}

// Without a lock (none handed over) no lock file is taken: the device's
// flock alone holds it, as with no lock directory.
void lock_use_dir(const char* dir)
{
    if (!lock_at)
        return;
    std::snprintf(lock_at->dir, sizeof lock_at->dir, "%s", dir && *dir ? dir : default_dir);
}

int lock_name(const char* device, char* out, size_t size)
{
    // Two names for one device (a link under /dev/serial/by-id, say) must
    // meet at one lock file.
    char real[PATH_MAX];
    const char* path = realpath(device, real) ? real : device;
    const char* name;
    if (std::strncmp(path, "/dev/", 5) == 0) {
        name = path + 5;
    } else {
        const char* slash = std::strrchr(path, '/');
        name = slash ? slash + 1 : path;
    }
    const int n = std::snprintf(out, size, "LCK..%s", name);
    if (*name == '\0' || n < 0 || static_cast<size_t>(n) >= size)
        return -1;
    for (char* p = out + 5; *p; ++p)
        if (*p == '/')
            *p = '_';
    return 0;
}

static int usable_dir(const char* dir)
{
    struct stat st;
    return stat(dir, &st) == 0 && S_ISDIR(st.st_mode) && access(dir, W_OK | X_OK) == 0;
}

static long now_ms()
{
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);  // the clock of the file times
    return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

// The process id in a lock file's text: 0 for an empty file, -1 for one
// that holds something else.
static long parse_pid(const char* text, ssize_t n)
{
    ssize_t i = 0;
    while (i < n && text[i] == ' ')
        ++i;
    long pid = 0;
    const ssize_t digits = i;
    for (; i < n && text[i] >= '0' && text[i] <= '9'; ++i) {
        pid = pid * 10 + (text[i] - '0');
        if (pid > INT_MAX)
            return -1;
    }
    if (n == 0)
        return 0;
    if (i == digits || pid == 0)
        return -1;
    for (; i < n; ++i)
        if (text[i] != '\n' && text[i] != '\r' && text[i] != ' ')
            return -1;
    return pid;
}

static long read_pid(int fd)
{
    char text[64];
    ssize_t n = pread(fd, text, sizeof text, 0);
    return n < 0 ? -1 : parse_pid(text, n);
}

// Makes the lock file. Returns 0 made, 1 one is there already, 2 the
// directory will not take it (no lock file then), -1 failed.
static int create(const char* path, char* why, size_t size)
{
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        if (errno == EEXIST)
            return 1;
        if (errno == EACCES || errno == EPERM || errno == EROFS)
            return 2;
        return say(why, size, "open %s: %s", path, std::strerror(errno));
    }
    char text[16];
    const int n = std::snprintf(text, sizeof text, "%10ld\n", static_cast<long>(getpid()));
    // Others must read the id to judge the lock, whatever the umask.
    errno = 0;
    if (fchmod(fd, 0644) < 0 || write(fd, text, static_cast<size_t>(n)) != n) {
        const int err = errno ? errno : EIO;
        unlink(path);
        close(fd);
        return say(why, size, "write %s: %s", path, std::strerror(err));
    }
    close(fd);
    return 0;
}

// Looks at the lock file there. Returns 0 when it is gone now (removed as
// stale, or by its owner), 1 when it should be looked at again shortly
// (being written), -1 when it stands (why says whose it is) or failed.
//
// Takers hold the old file's flock while they judge and remove it, and look
// that the name still means that file, so two takers of one stale lock
// cannot remove the fresh lock of the one who came first.
static int clear_stale(const char* path, char* why, size_t size)
{
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT)
            return 0;
        return say(why, size, "open %s: %s", path, std::strerror(errno));
    }
    int result = 0;
    struct stat held, named;
    if (flock(fd, LOCK_EX) < 0) {
        result = say(why, size, "flock %s: %s", path, std::strerror(errno));
    } else if (fstat(fd, &held) < 0) {
        result = say(why, size, "fstat %s: %s", path, std::strerror(errno));
    } else if (stat(path, &named) < 0 || named.st_ino != held.st_ino || named.st_dev != held.st_dev) {
        result = 0;  // replaced or removed meanwhile: look again
    } else {
        const long pid = read_pid(fd);
        const long age = now_ms() - (held.st_mtim.tv_sec * 1000L + held.st_mtim.tv_nsec / 1000000L);
        if (pid < 0) {
            result = say(why, size, "%s holds no process id (remove it if no program uses the line)", path);
        } else if (pid == 0 && age < lock_at->settle_ms) {
            result = 1;  // its maker is writing it
        } else if (pid > 0 && pid != getpid() && (kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM)) {
            result = say(why, size, "in use by process %ld (its lock file %s)", pid, path);
        } else if (unlink(path) < 0 && errno != ENOENT) {
            result = say(why, size, "unlink %s (a stale lock): %s", path, std::strerror(errno));
        }
    }
    close(fd);
    return result;
}

int lock_take(const char* device, char* why, size_t size)
{
    if (!lock_at)
        return 0;
    HostLock& K = *lock_at;
    lock_release();
    char name[300];
    if (lock_name(device, name, sizeof name) < 0)
        return say(why, size, "no lock file name for it");
    if (!usable_dir(K.dir))
        return 0;
    if (std::snprintf(K.path, sizeof K.path, "%s/%s", K.dir, name) >= static_cast<int>(sizeof K.path))
        return say(why, size, "lock directory name too long");
    for (int pass = 0; pass < give_up_after; ++pass) {
        int r = create(K.path, why, size);
        if (r == 0) {
            K.held = 1;
            return 0;
        }
        if (r == 2 || r < 0) {
            K.path[0] = '\0';
            return r == 2 ? 0 : -1;
        }
        r = clear_stale(K.path, why, size);
        if (r < 0) {
            K.path[0] = '\0';
            return -1;
        }
        if (r == 1) {
            timespec pause = {0, 5 * 1000000L};
            nanosleep(&pause, nullptr);
        }
    }
    const int n = say(why, size, "%s: cannot be taken over", K.path);
    K.path[0] = '\0';
    return n;
}

void lock_release()
{
    if (!lock_at)
        return;
    HostLock& K = *lock_at;
    if (!K.held)
        return;
    K.held = 0;
    // Only our own: after a stale take-over by another, the file is theirs.
    int fd = open(K.path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
        if (read_pid(fd) == getpid())
            unlink(K.path);
        close(fd);
    }
    K.path[0] = '\0';
}

void lock_drop_now()
{
    if (lock_at && lock_at->held) {
        lock_at->held = 0;
        unlink(lock_at->path);
    }
}

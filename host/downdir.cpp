// The receiver's file operations on POSIX: openat and its kin, every one
// relative to a directory descriptor, O_NOFOLLOW on each part.
#include "host/downdir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

int downdir_open(DownDir& dir, const char* path)
{
    downdir_close(dir);
    dir.base_fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    return dir.base_fd < 0 ? -1 : 0;
}

void downdir_close(DownDir& dir)
{
    if (dir.base_fd >= 0)
        close(dir.base_fd);
    dir.base_fd = -1;
}

int downdir_base(const DownDir& dir) { return dir.base_fd; }

// O_NONBLOCK so that a FIFO put there cannot hold the open; O_DIRECTORY
// refuses it before that anyway.
static int open_directory(int dir, const char* part)
{
    const int fd = openat(dir, part, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    // A link met where a directory is wanted is no directory.
    if (fd < 0 && errno == ELOOP)
        errno = ENOTDIR;
    return fd;
}

int downdir_step(int dir, const char* part, int make)
{
    int fd = open_directory(dir, part);
    if (fd < 0 && errno == ENOENT && make) {
        // Made by another meanwhile is as good, if it is a directory.
        if (mkdirat(dir, part, 0777) != 0 && errno != EEXIST)
            return -1;
        fd = open_directory(dir, part);
    }
    return fd;
}

int downdir_again(int dir) { return fcntl(dir, F_DUPFD_CLOEXEC, 0); }

void downdir_release(int dir)
{
    if (dir >= 0)
        close(dir);
}

int downdir_stat(int dir, const char* name, struct stat* st) { return fstatat(dir, name, st, AT_SYMLINK_NOFOLLOW); }

// Opened without waiting (a FIFO), then back to blocking writes.
static int blocking(int fd)
{
    if (fd >= 0 && fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
        const int error = errno;
        close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

int downdir_create(int dir, const char* name)
{
    return blocking(
        openat(dir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666));
}

int downdir_reopen(int dir, const char* name)
{
    return blocking(openat(dir, name, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
}

int downdir_rename(int dir, const char* from, const char* to) { return renameat(dir, from, dir, to); }

int downdir_remove(int dir, const char* name) { return unlinkat(dir, name, 0); }

int downdir_sync(int dir) { return fsync(dir); }

int downdir_free_bytes(int dir, unsigned long long* bytes)
{
    struct statvfs vfs;
    if (fstatvfs(dir, &vfs) != 0)
        return -1;
    *bytes = static_cast<unsigned long long>(vfs.f_bavail) * vfs.f_frsize;
    return 0;
}

// The file port on POSIX. Descriptors are the handles; every name inside a
// directory goes through host/downdir.cpp or, for the sender's walk, the
// same calls with the same flags: relative to a directory descriptor, no
// link followed, no open that can hang on a FIFO.
#include "host/fileport_posix.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/downdir.h"

static PosixFiles& state_of(void* ctx) { return *static_cast<PosixFiles*>(ctx); }

static void hand_over(void* ctx);

static FileError code_of(int error)
{
    switch (error) {
    case ENOENT: return file_not_found;
    case EEXIST: return file_exists;
    case ENOTDIR: return file_not_directory;
    case EISDIR: return file_is_directory;
    case ELOOP: return file_link;
    case EACCES:
    case EPERM: return file_denied;
    case ENOSPC:
#ifdef EDQUOT
    case EDQUOT:
#endif
        return file_no_room;
    case EFBIG: return file_too_large;
    case ENAMETOOLONG: return file_name_too_long;
    case EIO: return file_io;
    default: return file_failed;
    }
}

// The failure in errno, kept; -1 for the caller to return.
static int failed(void* ctx)
{
    PosixFiles& s = state_of(ctx);
    s.os_error = errno ? errno : EIO;
    s.error = code_of(s.os_error);
    s.own_text = nullptr;
    return -1;
}

// A failure the port finds itself, with no errno behind it.
static int refused(void* ctx, FileError error, const char* text)
{
    PosixFiles& s = state_of(ctx);
    s.error = error;
    s.os_error = 0;
    s.own_text = text;
    return -1;
}

// A descriptor given back after a failure must not change the errno kept.
static void close_keeping_errno(int fd)
{
    const int error = errno;
    close(fd);
    errno = error;
}

static FileError error(void* ctx) { return state_of(ctx).error; }

static const char* error_text(void* ctx)
{
    const PosixFiles& s = state_of(ctx);
    if (s.error == file_no_error)
        return "no error";
    return s.own_text ? s.own_text : std::strerror(s.os_error);
}

static void fill(const struct stat& st, FileInfo* info)
{
    info->kind = S_ISREG(st.st_mode)   ? kind_regular
                 : S_ISDIR(st.st_mode) ? kind_directory
                 : S_ISLNK(st.st_mode) ? kind_link
                                       : kind_other;
    info->size = S_ISREG(st.st_mode) ? static_cast<int64_t>(st.st_size) : 0;
#ifdef __APPLE__
    info->modified.seconds = static_cast<int64_t>(st.st_mtimespec.tv_sec);
    info->modified.nanos = static_cast<int32_t>(st.st_mtimespec.tv_nsec);
#else
    info->modified.seconds = static_cast<int64_t>(st.st_mtim.tv_sec);
    info->modified.nanos = static_cast<int32_t>(st.st_mtim.tv_nsec);
#endif
    info->bits = static_cast<unsigned>(st.st_mode) & bits_all;
    info->special_bits = static_cast<unsigned>(st.st_mode) & (S_ISUID | S_ISGID | S_ISVTX);
    info->sole = st.st_nlink == 1 && st.st_uid == geteuid();
}

// ---- Paths the user named ------------------------------------------------------

static int info_path(void* ctx, const char* path, FileInfo* info)
{
    hand_over(ctx);
    struct stat st;
    if (stat(path, &st) != 0)
        return failed(ctx);
    fill(st, info);
    return 0;
}

// What fd, just opened, is; on failure fd is closed and the reason kept.
static int opened_stat(void* ctx, int fd, struct stat* st)
{
    if (fd < 0)
        return failed(ctx);
    if (fstat(fd, st) != 0) {
        close_keeping_errno(fd);
        return failed(ctx);
    }
    return 0;
}

static int open_read(void* ctx, const char* path, FileInfo* info)
{
    hand_over(ctx);
    const int fd = open(path, O_RDONLY | O_NOCTTY | O_CLOEXEC);
    struct stat st;
    if (opened_stat(ctx, fd, &st) < 0)
        return -1;
    if (S_ISDIR(st.st_mode)) {
        close(fd);
        errno = EISDIR;
        return failed(ctx);
    }
    fill(st, info);
    return fd;
}

static int dir_open(void* ctx, const char* path)
{
    hand_over(ctx);
    // O_DIRECTORY refuses a FIFO before the open could wait on it.
    const int fd = open(path, O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
    return fd < 0 ? failed(ctx) : fd;
}

static int may_create_in(void* ctx, const char* path)
{
    hand_over(ctx);
    return access(path, W_OK | X_OK) == 0 ? 0 : failed(ctx);
}

static int dir_name(void* ctx, const char* path, char* out, int size)
{
    hand_over(ctx);
    char* real = realpath(path, nullptr);
    if (!real)
        return failed(ctx);
    const char* slash = std::strrchr(real, '/');
    const int n = std::snprintf(out, static_cast<size_t>(size), "%s", slash ? slash + 1 : real);
    std::free(real);
    if (n >= size) {
        errno = ENAMETOOLONG;
        return failed(ctx);
    }
    return 0;
}

// Only '/' parts a path here.
static const char* path_base(void*, const char* path)
{
    const char* slash = std::strrchr(path, '/');
    return slash ? slash + 1 : path;
}

// ---- Names in a directory --------------------------------------------------------

static int dir_step(void* ctx, int dir, const char* part, int make)
{
    hand_over(ctx);
    const int fd = downdir_step(dir, part, make);
    return fd < 0 ? failed(ctx) : fd;
}

static int dir_again(void* ctx, int dir)
{
    hand_over(ctx);
    const int fd = downdir_again(dir);
    return fd < 0 ? failed(ctx) : fd;
}

static void dir_close(void*, int dir) { downdir_release(dir); }

// On a descriptor of its own, so that dir's stays where it was and the
// names can be read again.
static int dir_names(void* ctx, int dir, void (*each)(void* arg, const char* name), void* arg)
{
    hand_over(ctx);
    const int fd = downdir_again(dir);
    if (fd < 0)
        return failed(ctx);
    DIR* d = fdopendir(fd);
    if (!d) {
        close_keeping_errno(fd);
        return failed(ctx);
    }
    rewinddir(d);
    for (;;) {
        errno = 0;
        const dirent* e = readdir(d);
        if (!e)
            break;
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            each(arg, e->d_name);
    }
    const int error = errno;
    closedir(d);
    errno = error;
    return error ? failed(ctx) : 0;
}

static int info_at(void* ctx, int dir, const char* name, FileInfo* info)
{
    hand_over(ctx);
    struct stat st;
    if (downdir_stat(dir, name, &st) != 0)
        return failed(ctx);
    fill(st, info);
    return 0;
}

static int open_read_at(void* ctx, int dir, const char* name, FileInfo* info)
{
    hand_over(ctx);
    // Without waiting, so that a FIFO put there cannot hold the open.
    const int fd = openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    struct stat st;
    if (opened_stat(ctx, fd, &st) < 0)
        return -1;
    if (!S_ISREG(st.st_mode)) {
        close(fd);
        return S_ISDIR(st.st_mode) ? refused(ctx, file_is_directory, std::strerror(EISDIR))
                                   : refused(ctx, file_not_regular, "not a regular file");
    }
    if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
        close_keeping_errno(fd);
        return failed(ctx);
    }
    fill(st, info);
    return fd;
}

static int create_at(void* ctx, int dir, const char* name)
{
    hand_over(ctx);
    const int fd = downdir_create(dir, name);
    return fd < 0 ? failed(ctx) : fd;
}

static int reopen_at(void* ctx, int dir, const char* name)
{
    hand_over(ctx);
    const int fd = downdir_reopen(dir, name);
    return fd < 0 ? failed(ctx) : fd;
}

static int rename_at(void* ctx, int dir, const char* from, const char* to)
{
    hand_over(ctx);
    return downdir_rename(dir, from, to) == 0 ? 0 : failed(ctx);
}

static int remove_at(void* ctx, int dir, const char* name)
{
    hand_over(ctx);
    return downdir_remove(dir, name) == 0 ? 0 : failed(ctx);
}

static int dir_sync(void* ctx, int dir)
{
    hand_over(ctx);
    return downdir_sync(dir) == 0 ? 0 : failed(ctx);
}

static int free_bytes(void* ctx, int dir, uint64_t* bytes)
{
    hand_over(ctx);
    unsigned long long n = 0;
    if (downdir_free_bytes(dir, &n) != 0)
        return failed(ctx);
    *bytes = n;
    return 0;
}

// Every name but "/" and NUL is one here: the part stays as it came.
static int fit_name(void*, const char* part, char* out, int size)
{
    const int n = std::snprintf(out, static_cast<size_t>(size), "%s", part);
    return n >= 0 && n < size ? 0 : -1;
}

// ---- Open files ----------------------------------------------------------------------

// ---- The buffer -----------------------------------------------------------------

enum { buffer_none = 0, buffer_writing = 1, buffer_reading = 2 };

// All of n bytes to the system; 0, or -1 with errno.
static int put_all(int file, const uint8_t* buf, int n)
{
    while (n > 0) {
        const ssize_t put = ::write(file, buf, static_cast<size_t>(n));
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0) {
            // A write that takes nothing and says nothing: the disk is full.
            if (put == 0)
                errno = ENOSPC;
            return -1;
        }
        buf += put;
        n -= static_cast<int>(put);
    }
    return 0;
}

// Empties the buffer: what it holds to write goes to the system, and what
// was read ahead and not taken goes back, so that the descriptor's offset
// is where the caller has read to. 0, or -1 with errno; the bytes are
// dropped either way, as a write that failed leaves them.
static int settle(PosixFiles& s)
{
    const int held = s.end - s.start;
    int r = 0;
    if (held > 0 && s.buffered_mode == buffer_writing)
        r = put_all(s.buffered_fd, s.buffer + s.start, held);
    else if (held > 0 && s.buffered_mode == buffer_reading)
        r = lseek(s.buffered_fd, -static_cast<off_t>(held), SEEK_CUR) < 0 ? -1 : 0;
    s.start = s.end = 0;
    s.buffered_mode = buffer_none;
    return r;
}

// Before anything else the port does: the bytes written so far go to the
// system. A failure is the file's, told by its next write, sync or close.
static void hand_over(void* ctx)
{
    PosixFiles& s = state_of(ctx);
    if (s.buffered_mode != buffer_writing || s.end == s.start)
        return;
    // The buffer stays the file's for writing, its room as it was.
    const int r = put_all(s.buffered_fd, s.buffer + s.start, s.end - s.start);
    s.start = s.end = 0;
    if (r != 0 && s.lost_fd < 0) {
        s.lost_fd = s.buffered_fd;
        s.lost_errno = errno ? errno : EIO;
    }
}

// A failure kept for file by hand_over, as this call's own: -1 then.
static int kept_failure(void* ctx, int file)
{
    PosixFiles& s = state_of(ctx);
    if (s.lost_fd < 0 || s.lost_fd != file)
        return 0;
    s.lost_fd = -1;
    errno = s.lost_errno;
    return failed(ctx);
}

// How much may be held back for file before it must go at once: a write
// that would pass the file-size limit, or come near filling the disk, is
// handed over on its own, so that it fails at the very block it fails at
// without the buffer. 0 when that cannot be told.
enum : int64_t { free_margin_bytes = 1 << 20 };

static int64_t write_room(int file)
{
    const off_t at = lseek(file, 0, SEEK_CUR);
    struct rlimit limit;
    struct statvfs disk;
    if (at < 0 || getrlimit(RLIMIT_FSIZE, &limit) != 0 || fstatvfs(file, &disk) != 0)
        return 0;
    int64_t room = INT64_MAX;
    if (limit.rlim_cur != RLIM_INFINITY)
        room = limit.rlim_cur > static_cast<rlim_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(limit.rlim_cur) - at;
    const uint64_t free_blocks = static_cast<uint64_t>(disk.f_bavail);
    const uint64_t block = static_cast<uint64_t>(disk.f_frsize ? disk.f_frsize : disk.f_bsize);
    const uint64_t free = block && free_blocks > UINT64_MAX / block ? UINT64_MAX : free_blocks * block;
    if (free < static_cast<uint64_t>(free_margin_bytes))
        return 0;
    if (free - free_margin_bytes < static_cast<uint64_t>(room))
        room = static_cast<int64_t>(free - free_margin_bytes);
    return room > 0 ? room : 0;
}

// Makes the buffer file's, for mode. What it held for another file is
// settled (a failure kept for that one); for this file in the other mode,
// settled here, and a failure is this call's: -1 with errno.
static int take_buffer(PosixFiles& s, int file, int mode)
{
    if (s.buffered_fd == file && s.buffered_mode == mode)
        return 0;
    if (s.buffered_fd != file) {
        hand_over(&s);
        if (s.buffered_mode == buffer_reading)
            settle(s);  // read ahead in another file: it goes back
        struct stat st;
        s.buffered_fd = file;
        s.regular = fstat(file, &st) == 0 && S_ISREG(st.st_mode);
    } else if (settle(s) != 0) {
        return -1;
    }
    s.buffered_mode = mode;
    if (mode == buffer_writing && s.regular)
        s.room = write_room(file);
    return 0;
}

// The handle is given back: the buffer is no longer its.
static void let_go(PosixFiles& s, int file)
{
    if (s.buffered_fd != file)
        return;
    s.start = s.end = 0;
    s.buffered_mode = buffer_none;
    s.buffered_fd = -1;
}

// ---- Open files ----------------------------------------------------------------------

static int plain_read(void* ctx, int file, uint8_t* buf, int n)
{
    for (;;) {
        const ssize_t got = ::read(file, buf, static_cast<size_t>(n));
        if (got >= 0)
            return static_cast<int>(got);
        if (errno != EINTR)
            return failed(ctx);
    }
}

// Short only at the end of the file, as a read of a regular file is.
static int read_file(void* ctx, int file, uint8_t* buf, int n)
{
    PosixFiles& s = state_of(ctx);
    if (take_buffer(s, file, buffer_reading) != 0)
        return failed(ctx);
    if (!s.regular)
        return plain_read(ctx, file, buf, n);
    int got = 0;
    while (got < n) {
        if (s.start < s.end) {
            const int take = std::min(n - got, s.end - s.start);
            std::memcpy(buf + got, s.buffer + s.start, static_cast<size_t>(take));
            s.start += take;
            got += take;
            continue;
        }
        s.start = s.end = 0;
        if (n - got >= posix_buffer_bytes) {
            const int r = plain_read(ctx, file, buf + got, n - got);
            return r < 0 ? (got > 0 ? got : -1) : got + r;
        }
        const int r = plain_read(ctx, file, s.buffer, posix_buffer_bytes);
        if (r < 0)
            return got > 0 ? got : -1;
        if (r == 0)
            break;
        s.end = r;
    }
    return got;
}

static int write_file(void* ctx, int file, const uint8_t* buf, int n)
{
    PosixFiles& s = state_of(ctx);
    if (kept_failure(ctx, file) != 0)
        return -1;
    if (take_buffer(s, file, buffer_writing) != 0)
        return failed(ctx);
    const int keep = s.regular && n <= s.room && n < posix_buffer_bytes;
    s.room = n < s.room ? s.room - n : 0;
    if (s.end > 0 && (!keep || s.end + n > posix_buffer_bytes)) {
        const int r = put_all(file, s.buffer, s.end);
        s.end = 0;
        if (r != 0)
            return failed(ctx);
    }
    if (!keep)
        return put_all(file, buf, n) == 0 ? 0 : failed(ctx);
    std::memcpy(s.buffer + s.end, buf, static_cast<size_t>(n));
    s.end += n;
    return 0;
}

// Back to the start: what was read ahead is of no use, and what is written
// goes first.
static int restart(void* ctx, int file)
{
    PosixFiles& s = state_of(ctx);
    hand_over(ctx);
    if (kept_failure(ctx, file) != 0)
        return -1;
    if (s.buffered_fd == file) {
        s.start = s.end = 0;
        s.buffered_mode = buffer_none;  // the room is told again at the next write
    }
    return 0;
}

static int rewind_file(void* ctx, int file)
{
    if (restart(ctx, file) != 0)
        return -1;
    return lseek(file, 0, SEEK_SET) == 0 ? 0 : failed(ctx);
}

static int truncate_file(void* ctx, int file)
{
    if (restart(ctx, file) != 0)
        return -1;
    return ftruncate(file, 0) == 0 && lseek(file, 0, SEEK_SET) == 0 ? 0 : failed(ctx);
}

static int sync_file(void* ctx, int file)
{
    hand_over(ctx);
    if (kept_failure(ctx, file) != 0)
        return -1;
    return fsync(file) == 0 ? 0 : failed(ctx);
}

static int info_file(void* ctx, int file, FileInfo* info)
{
    hand_over(ctx);
    struct stat st;
    if (fstat(file, &st) != 0)
        return failed(ctx);
    fill(st, info);
    return 0;
}

static int set_time(void* ctx, int file, const FileTime* modified)
{
    hand_over(ctx);
    if (!modified)
        return futimens(file, nullptr) == 0 ? 0 : failed(ctx);
    if (modified->nanos < 0 || modified->nanos > 999999999)
        return refused(ctx, file_failed, std::strerror(EINVAL));
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_NOW;
    times[1].tv_sec = static_cast<time_t>(modified->seconds);
    times[1].tv_nsec = modified->nanos;
    return futimens(file, times) == 0 ? 0 : failed(ctx);
}

static int set_bits(void* ctx, int file, unsigned bits)
{
    hand_over(ctx);
    return fchmod(file, static_cast<mode_t>(bits & bits_all)) == 0 ? 0 : failed(ctx);
}

// The descriptor is gone whatever close says; a failure still tells that
// what was written may not all be kept.
static int close_file(void* ctx, int file)
{
    PosixFiles& s = state_of(ctx);
    hand_over(ctx);
    const int lost = kept_failure(ctx, file);
    let_go(s, file);
    if (::close(file) != 0)
        return lost ? -1 : failed(ctx);
    return lost;
}

// ---- The process ------------------------------------------------------------------

static int size_limit(void* ctx, uint64_t* bytes)
{
    hand_over(ctx);
    struct rlimit limit;
    if (getrlimit(RLIMIT_FSIZE, &limit) != 0)
        return failed(ctx);
    *bytes = limit.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<uint64_t>(limit.rlim_cur);
    return 0;
}

// The umask, read the only way there is: by setting it and back.
static unsigned creation_mask(void*)
{
    const mode_t mask = umask(0);
    umask(mask);
    return static_cast<unsigned>(mask) & bits_all;
}

FilePort posix_file_port(PosixFiles* state)
{
    state->error = file_no_error;
    state->os_error = 0;
    state->own_text = nullptr;
    state->buffered_fd = -1;
    state->buffered_mode = buffer_none;
    state->regular = 0;
    state->start = state->end = 0;
    state->room = 0;
    state->lost_fd = -1;
    state->lost_errno = 0;
    FilePort port = {};  // an operation this port does not have is null
    port.ctx = state;
    port.error = error;
    port.error_text = error_text;
    port.info_path = info_path;
    port.open_read = open_read;
    port.dir_open = dir_open;
    port.may_create_in = may_create_in;
    port.dir_name = dir_name;
    port.path_base = path_base;
    port.dir_step = dir_step;
    port.dir_again = dir_again;
    port.dir_close = dir_close;
    port.dir_names = dir_names;
    port.info_at = info_at;
    port.open_read_at = open_read_at;
    port.create_at = create_at;
    port.reopen_at = reopen_at;
    port.rename_at = rename_at;
    port.remove_at = remove_at;
    port.dir_sync = dir_sync;
    port.free_bytes = free_bytes;
    port.fit_name = fit_name;
    port.read = read_file;
    port.write = write_file;
    port.rewind = rewind_file;
    port.truncate = truncate_file;
    port.sync = sync_file;
    port.info = info_file;
    port.set_time = set_time;
    port.set_bits = set_bits;
    port.close = close_file;
    port.size_limit = size_limit;
    port.creation_mask = creation_mask;
    return port;
}

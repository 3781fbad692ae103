// The files, as the core sees them: one table of operations a platform fills
// in (POSIX: host/fileport_posix.cpp), so that the sender, the receiver and
// the fast mode know no system's calls, types or error numbers.
//
// Handles are small integers, -1 for none: one kind for open files, one for
// open directories. A directory handle is how a name is reached: the
// operations that take (dir, name) act on name inside dir and never follow a
// symbolic link there, so a link swapped in between a check and an open
// cannot lead a received file out of the download directory, nor a walk of
// a tree out of the tree. Only a path the user typed (a file to send, a
// directory named to send or to receive in) is taken as a path, links and
// all.
//
// Every operation returns 0 (or a handle, a count) on success and -1 on
// failure; why the last one failed is then error(ctx), one of FileError, and
// error_text(ctx), the platform's own words for it, for the screen. Both stay
// until the next failure.
#pragma once
#include <cstdint>

// What the core tells apart when an operation fails; anything else is
// file_failed, with the platform's words in error_text.
enum FileError {
    file_no_error = 0,
    file_not_found,      // no such name, or a directory of the path missing
    file_exists,         // a new file's name is taken
    file_not_directory,  // a directory wanted, something else there (a link too)
    file_is_directory,   // a file wanted, a directory there
    file_link,           // a symbolic link where none may be followed
    file_not_regular,    // a device, a FIFO, a socket where a file is wanted
    file_denied,         // no permission
    file_no_room,        // the disk or the user's quota is full
    file_too_large,      // over the file-size limit
    file_name_too_long,
    file_io,             // the device failed
    file_failed,
};

// What a name is, a link itself and not what it leads to.
enum FileKind { kind_regular = 1, kind_directory, kind_link, kind_other };

// The permission bits the core knows: read, write and execute for the user,
// the group and the others. Their values are the three octal digits the fast
// mode's metadata carries; set-user-ID, set-group-ID and sticky are none of
// them, and never set (FileInfo shows them, as the metadata carries them too).
enum FileBits : unsigned {
    bits_user_read = 0400,
    bits_user_write = 0200,
    bits_user_exec = 0100,
    bits_group_read = 040,
    bits_group_write = 020,
    bits_group_exec = 010,
    bits_other_read = 04,
    bits_other_write = 02,
    bits_other_exec = 01,
    bits_all = 0777,
};

// A modification time: seconds since 1970-01-01 00:00 UTC and the
// nanoseconds past them. A platform with less precision gives what it has
// (MS-DOS even seconds, nanoseconds 0) and rounds down what it is given.
struct FileTime {
    int64_t seconds;
    int32_t nanos;
};

struct FileInfo {
    FileKind kind;
    int64_t size;       // bytes; 0 for what is not a regular file
    FileTime modified;
    unsigned bits;      // FileBits; a platform without them gives what it allows
    // Set-user-ID 04000, set-group-ID 02000 and sticky 01000, where the
    // platform has them (else 0): only read, for the fast mode's metadata,
    // which carries them beside bits; set_bits never sets them.
    unsigned special_bits;
    // Made by this user and known by no other name (a single link): one the
    // receiver may read back and write through, since nobody else can have
    // pointed it at a file elsewhere. Always 1 where files have no owners
    // or links.
    int sole;
};

struct FilePort {
    void* ctx;

    // ---- Why the last failure failed
    FileError (*error)(void* ctx);
    const char* (*error_text)(void* ctx);

    // ---- Paths the user named (links followed)
    // What is at path.
    int (*info_path)(void* ctx, const char* path, FileInfo* info);
    // A file to send, opened for reading, with what it is. A directory there
    // fails with file_is_directory.
    int (*open_read)(void* ctx, const char* path, FileInfo* info);
    // A directory, as a handle for the operations below.
    int (*dir_open)(void* ctx, const char* path);
    // Whether this user may create files in the directory path.
    int (*may_create_in)(void* ctx, const char* path);
    // The directory path leads to's own name (its last part, "." and ".."
    // and links resolved) into out, of size bytes; "" for the root.
    int (*dir_name)(void* ctx, const char* path, char* out, int size);

    // ---- Names in a directory (no link followed)
    // The directory part inside dir, as a new handle; made first when make
    // and it is missing (made meanwhile by another is as good). Anything
    // there that is not a directory, a link included, fails with
    // file_not_directory.
    int (*dir_step)(void* ctx, int dir, const char* part, int make);
    // A new handle of dir itself, to be closed on its own.
    int (*dir_again)(void* ctx, int dir);
    // Nothing happens for -1.
    void (*dir_close)(void* ctx, int dir);
    // Calls each(arg, name) for every name in dir but "." and "..", in no
    // particular order; each may not call the port. Returns 0 or -1.
    int (*dir_names)(void* ctx, int dir, void (*each)(void* arg, const char* name), void* arg);
    // What is at name in dir.
    int (*info_at)(void* ctx, int dir, const char* name, FileInfo* info);
    // A file to send from a walked tree, opened for reading, with what it
    // is; anything but a regular file fails (file_link, file_not_regular),
    // and opening one cannot hang on a FIFO.
    int (*open_read_at)(void* ctx, int dir, const char* name, FileInfo* info);
    // name in dir made, new (file_exists when taken), for writing.
    int (*create_at)(void* ctx, int dir, const char* name);
    // name in dir, which is there, for reading and then writing, from its
    // start.
    int (*reopen_at)(void* ctx, int dir, const char* name);
    // from becomes to in dir, replacing what was there.
    int (*rename_at)(void* ctx, int dir, const char* from, const char* to);
    int (*remove_at)(void* ctx, int dir, const char* name);
    // dir's entries (a rename) on the disk.
    int (*dir_sync)(void* ctx, int dir);
    // The bytes this user may still write on dir's disk.
    int (*free_bytes)(void* ctx, int dir, uint64_t* bytes);

    // ---- Open files
    // Up to n bytes into buf: how many came, 0 at the end.
    int (*read)(void* ctx, int file, uint8_t* buf, int n);
    // All n bytes, handed to the system before it returns (no buffer of
    // the port's in between): once it has, another program reads them.
    int (*write)(void* ctx, int file, const uint8_t* buf, int n);
    // Back to the start, to read again.
    int (*rewind)(void* ctx, int file);
    // Emptied, and back to the start.
    int (*truncate)(void* ctx, int file);
    // What was written on the disk itself.
    int (*sync)(void* ctx, int file);
    int (*info)(void* ctx, int file, FileInfo* info);
    // The modification time; null for now. The access time becomes now.
    int (*set_time)(void* ctx, int file, const FileTime* modified);
    // bits (FileBits; others ignored) become the file's.
    int (*set_bits)(void* ctx, int file, unsigned bits);
    // Fails when what was written could not all be kept.
    int (*close)(void* ctx, int file);

    // ---- The process
    // The largest file this process may write; UINT64_MAX with no limit.
    int (*size_limit)(void* ctx, uint64_t* bytes);
    // The bits (FileBits) this process's new files are made without, which
    // set_bits leaves to the caller; 0 where there is no such mask.
    unsigned (*creation_mask)(void* ctx);

    // ---- The platform's names (either null: as on POSIX)
    // Where the last part of path begins, past every separator of the
    // platform's paths ("/" on POSIX, where a backslash or ":" is part of a
    // name); "" when path ends in one.
    const char* (*path_base)(void* ctx, const char* path);
    // A name or path part that came from the line, fitted to what a name
    // here may be (a platform that refuses some names replaces them by its
    // stated rule) into out, of size bytes: 1 when it changed, 0 when it is
    // as it was, -1 when the fitted part does not fit. The receiver calls
    // it for every part before it uses it, and says so when one changed.
    int (*fit_name)(void* ctx, const char* part, char* out, int size);
    // The path a file of the core's path has on the disk, for the screen:
    // path itself, or made in out (size bytes) where the platform keeps
    // some files under names of its own (DOS: a part file's 8.3 name).
    const char* (*disk_name)(void* ctx, const char* path, char* out, int size);
};

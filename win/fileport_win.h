// The file port on Windows: the FilePort table (transfer/fileport.h) over the
// wide Win32 calls. The core's names are UTF-8; they become UTF-16 here, and
// a path past MAX_PATH goes as a "\\?\" path, so names of any length work.
//
// Directory handles. Windows has no openat: a directory handle is an open
// HANDLE of the directory (opened with FILE_FLAG_OPEN_REPARSE_POINT, so it
// is the directory itself and never what a reparse point leads to) and the
// full path it was reached by. An operation on (dir, name) works on
// path\name, and checks before it uses it that name is no reparse point
// (a symbolic link, a junction, a mount point): every open of a name inside
// a directory is made with FILE_FLAG_OPEN_REPARSE_POINT and its attributes
// read back from the handle, so a link there is found and refused
// (file_link, file_not_directory) and never followed, read or written
// through. The directory handle is held open without FILE_SHARE_DELETE, so
// that neither the directory nor one above it can be renamed or removed
// while the port works in it: the path keeps leading to the directory the
// handle is.
//
// Where this is weaker than POSIX's: a directory above the handle's may
// still become a link by another's hand only where its own rename is not
// refused (which Windows does for a directory with an open handle below it),
// and between the check of a name and a rename or remove by name
// (MoveFileExW, DeleteFileW take a path, not a handle) another program may
// swap the name: the rename and the remove act on the name itself, never on
// what a link there leads to, so nothing outside the directory is touched,
// but the check and the act are two calls, not one.
//
// Files have no permission bits on Windows: info gives 0666 for a file that
// may be written and 0444 for a read-only one (0777 and 0555 for a
// directory), never special bits; set_bits sets the read-only attribute
// when bits has no user write bit, and clears it when it has. sole is
// always 1 for a regular file (Windows' hard links are rare; the link count
// is read and a file with more than one is not sole). There is no size
// limit (UINT64_MAX) and no creation mask (0). Times are kept to 100 ns.
#pragma once
#include "transfer/fileport.h"

#include <cstdint>

// How many files and directories may be open at once through one port.
enum { win_open_files = 64, win_open_dirs = 64 };

struct WinDirSlot {
    void* handle;    // the directory's HANDLE, or null when the slot is free
    wchar_t* path;   // its full path, "\\?\" form, no separator at the end (malloc'd)
};

// The port's own state: the last failure and the open handles. One per
// port; the caller keeps it, zeroed (WinFiles files = {};) before the first
// call of win_file_port.
struct WinFiles {
    FileError error;
    unsigned long os_error;  // GetLastError's, 0 for a failure the port found
    const char* own_text;    // the words for such a one
    char text[300];          // error_text's words

    void* files[win_open_files];  // HANDLEs, null when free
    WinDirSlot dirs[win_open_dirs];
};

// The table, with state as its ctx.
FilePort win_file_port(WinFiles* state);
// Gives back what the port still holds open (files and directories).
void win_file_port_close_all(WinFiles* state);

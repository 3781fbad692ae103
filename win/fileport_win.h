// The file port on Windows: the FilePort table (transfer/fileport.h) over the
// wide Win32 calls. The core's names are UTF-8; they become UTF-16 here, and
// a path past MAX_PATH goes as a "\\?\" path, so names of any length work.
//
// Directory handles. Windows has no openat: a directory handle is an open
// HANDLE of the directory and the path it comes to (its final path, links
// resolved, when it was opened). An operation on (dir, name) works on
// path\name, opened with FILE_FLAG_OPEN_REPARSE_POINT, and looks at the
// handle before it uses it: a reparse point that stands for another name (a
// symbolic link, a junction, a mount point) is a link, refused where the
// table says so (file_link, file_not_directory), never followed, read or
// written through; and the handle's own final path must be path\name (in
// any case), so that a name reached through a link the attributes do not
// show, or through a directory of the path swapped meanwhile, is taken for
// a link too. The directory handle is held without FILE_SHARE_DELETE, so
// that the directory cannot be renamed or removed while it is held; NTFS
// refuses the rename of a directory above one that is open as well. A name
// is one part: "\", "/" and ":" (a stream) in it are refused.
//
// Where this is weaker than POSIX's: the check and the use are one open
// for reading and writing, but a rename (MoveFileExW) takes a path, not a
// handle, so between the look at a name and its rename another program may
// swap it; MoveFileExW acts on the name itself, a link and not what it
// leads to, so nothing outside the directory is touched even then. A remove
// is made on the name's own handle.
//
// Under Wine, a Unix symbolic link is no reparse point: Wine opens what it
// leads to. The final path shows it (it is the target's), so the link is
// still refused and a walk sees a link; a link leading nowhere cannot be
// seen at all (info_at: file_not_found; create_at: file_exists, so never
// made through); and remove_at refuses a link (file_link), since Wine
// would remove what it leads to. Wine 8 makes no reparse point itself:
// CreateSymbolicLinkW makes nothing, FSCTL_SET_REPARSE_POINT is not supported.
//
// A name of the disk that has no UTF-8 form (a lone UTF-16 surrogate) is
// left out by dir_names: no name the core could give reaches it. dir_sync
// has nothing to do: the rename into place is made with
// MOVEFILE_WRITE_THROUGH, on the disk when it returns.
//
// Files have no permission bits on Windows: info gives 0666 for a file that
// may be written and 0444 for a read-only one (0777 and 0555 for a
// directory), never special bits; set_bits sets the read-only attribute
// when bits has no user write bit, and clears it when it has. sole is
// whether the file has one name (its link count); files have no owner the
// port looks at. A read-only file is replaced by a rename and removed as on
// POSIX, where only the directory's rights count. There is no size limit
// (UINT64_MAX) and no creation mask (0). Times are kept to 100 ns, rounded
// down, from 1601 on; the access time set with them is now.
#pragma once
#include "transfer/fileport.h"

#include <cstdint>

// How many files and directories may be open at once through one port: a
// walk of a tree holds one directory for each level, and a tree's path may
// have 512 of them (1024 bytes of one-letter parts), as descriptors allow
// on POSIX.
enum { win_open_files = 64, win_open_dirs = 640 };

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

// The file port on POSIX: descriptors for handles, errno for the reasons.
// The receiver's operations are host/downdir.cpp's (openat and its kin from
// directory descriptors, O_NOFOLLOW, O_EXCL), so their guarantees hold
// through the port.
#pragma once
#include "transfer/fileport.h"

// The port's own state: the last failure. One per port; the caller keeps it.
struct PosixFiles {
    FileError error;
    int os_error;          // its errno, 0 for a failure the port itself found
    const char* own_text;  // the words for such a one
};

// The table, with state as its ctx.
FilePort posix_file_port(PosixFiles* state);

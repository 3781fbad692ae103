// The file port on POSIX: descriptors for handles, errno for the reasons.
// The receiver's operations are host/downdir.cpp's (openat and its kin from
// directory descriptors, O_NOFOLLOW, O_EXCL), so their guarantees hold
// through the port.
#pragma once
#include "transfer/fileport.h"

#include <cstdint>

// Small reads and writes of a regular file (the original protocol's blocks
// are about 100 bytes) go through one buffer, so that a block costs no
// system call of its own. Whatever else the port is asked to do, by handle
// or by name, first hands what is written to the system, so that everything
// the core can see of a file (its size, its time, its name) is as if each
// write had gone at once.
enum { posix_buffer_bytes = 16384 };

// The port's own state: the last failure, and the buffer. One per port; the
// caller keeps it.
struct PosixFiles {
    FileError error;
    int os_error;          // its errno, 0 for a failure the port itself found
    const char* own_text;  // the words for such a one

    int buffered_fd;       // the file the buffer is for, or -1
    int buffered_mode;     // what it holds: bytes to write, or read ahead
    int regular;           // buffered_fd is a regular file (else nothing is kept back)
    int start, end;        // the bytes held: [start, end)
    int64_t room;          // what may still be held back before the disk or the size limit
    int lost_fd;           // a file whose buffered bytes failed to go, or -1 ...
    int lost_errno;        // ... and why: told by its next write, sync or close
    uint8_t buffer[posix_buffer_bytes];
};

// The table, with state as its ctx.
FilePort posix_file_port(PosixFiles* state);

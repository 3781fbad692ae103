// The receiver's file operations, each on a name in a directory held open
// as a descriptor, never on a path: a directory of a received tree is
// reached a part at a time from the download directory with no symbolic
// link followed, so a link swapped in for one between a check and an open
// cannot lead a file outside. Each returns 0 (or a descriptor) or -1 with
// errno set, for the caller to keep as the reason. The file port on POSIX
// (host/fileport_posix.cpp) is made of them.
#pragma once

struct stat;

// The directory the received files go in, opened once (a directory, links
// in its own path followed: the user named it). Closes any opened before.
struct DownDir {
    int base_fd = -1;
};
int downdir_open(DownDir& dir, const char* path);
void downdir_close(DownDir& dir);
// Its descriptor, or -1 when it is not open.
int downdir_base(const DownDir& dir);

// The directory part inside dir, as a new descriptor; made first when make
// and it is missing. Anything there that is not a directory, a symbolic
// link included, fails with ENOTDIR.
int downdir_step(int dir, const char* part, int make);
// A new descriptor of dir itself.
int downdir_again(int dir);
void downdir_release(int dir);

// What is at name in dir, a link itself rather than what it leads to.
int downdir_stat(int dir, const char* name, struct stat* st);
// name in dir created, new, for writing; never through a link.
int downdir_create(int dir, const char* name);
// name in dir opened for reading and writing; never through a link.
int downdir_reopen(int dir, const char* name);
int downdir_rename(int dir, const char* from, const char* to);
int downdir_remove(int dir, const char* name);
// The directory's entries on the disk.
int downdir_sync(int dir);
// The bytes free for this user on dir's file system.
int downdir_free_bytes(int dir, unsigned long long* bytes);

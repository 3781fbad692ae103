// The lock file that terminal programs leave for a serial device they use:
// LCK..NAME in the lock directory (/var/lock), holding the owner's process id
// as ten characters right-aligned and a newline. NAME is the device's path
// with its links resolved, less "/dev/", with every further '/' made '_'
// (/dev/ttyUSB0 is LCK..ttyUSB0, /dev/pts/3 is LCK..pts_3).
//
// A lock whose process has gone is stale: it is removed and taken over. A
// directory that does not exist or cannot be written means no lock file; the
// device's flock is then the only lock.
#pragma once
#include <csignal>
#include <cstddef>

enum : int {
    lock_settle_ms = 200,  // how long a lock file may stay empty while its maker writes it
};

struct HostLock {
    char dir[256] = "/var/lock";
    int settle_ms = lock_settle_ms;
    char path[512] = "";              // the file this process made
    volatile sig_atomic_t held = 0;   // read by the last-resort signal handler
};
// The lock the routines below work on: the main routine's (host_use).
void lock_use(HostLock* lock);

// The lock directory: a null or empty one means the default.
void lock_use_dir(const char* dir);
// The file name for a device: "LCK..NAME". Returns 0, or -1 when it does
// not fit.
int lock_name(const char* device, char* out, size_t size);
// Takes the device's lock file. Returns 0 (taken, or no directory to take it
// in), or -1 with why holding the reason: another live process's id, or the
// call that failed.
int lock_take(const char* device, char* why, size_t size);
// Removes the lock file if this process made it and it is still its own.
// Safe to call again and without a lock.
void lock_release();
// Async-signal-safe: removes the lock file held, without looking inside.
void lock_drop_now();

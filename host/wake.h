// Waking the main thread: a self-pipe that the signal handler and the line's
// reader write to and every host wait watches, so a wait sleeps in the kernel
// and still returns at once on a signal or an arriving character.
#pragma once

struct HostWake {
    int read_fd = -1;
    int write_fd = -1;
};
// The pipe the routines below work on: the main routine's (host_use). Without
// one there is no pipe, and waits poll.
void wake_use(HostWake* wake);
// The end a wait watches, or -1.
int wake_fd();

// Makes the pipe (once). Returns 0, or -1 with errno set.
int wake_open();
// Async-signal-safe.
void wake_now();
// Forgets the wakes seen so far; the caller re-checks what it waits for.
void wake_drain();

#include "host/host.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>

#include "control/abort.h"
#include "control/console.h"
#include "control/run.h"
#include "host/keyboard.h"
#include "host/line.h"
#include "host/lock.h"
#include "host/signals.h"
#include "host/wake.h"
#include "packet/channel.h"
#include "serial/i8251.h"

// Milliseconds until the clock's next whole second. time() may lag the
// precise clock by a tick at the turn, so wait a little past it.
static int ms_to_next_second()
{
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    if (ts.tv_sec > std::time(nullptr))
        return 2;
    return static_cast<int>((1000000000L - ts.tv_nsec) / 1000000L) + 2;
}

static void host_idle(int32_t deadline, int64_t wake_ms, int watch_keys)
{
    // Nothing may sit unsent while this end sleeps. (Gathered characters
    // go at the end of each write: nothing here waits for room.)
    line_flush();
    signals_take();
    if (clock_seconds() >= deadline || interrupt_pending())
        return;
    int timeout = ms_to_next_second();
    if (wake_ms >= 0) {
        const int64_t left = wake_ms - clock_ms();
        if (left <= 0)
            return;
        if (left < timeout)
            timeout = static_cast<int>(left);
    }
    if (!i8251::driver.xoff_received.load(std::memory_order_relaxed)) {
        int tx = line_tx_retry_ms();
        if (tx >= 0 && tx < timeout)
            timeout = tx;
    }
    pollfd fds[2];
    int n = 0;
    if (host_wake.read_fd >= 0)
        fds[n++] = {host_wake.read_fd, POLLIN, 0};
    const int key_fd = watch_keys ? console_key_fd() : -1;
    if (key_fd >= 0)
        fds[n++] = {key_fd, POLLIN, 0};
    if (poll(fds, n, timeout) > 0 && key_fd >= 0 && (fds[n - 1].revents & (POLLHUP | POLLERR | POLLNVAL)))
        console_hung_up();
    wake_drain();
}

static const i8251::Platform host_platform = {
    line_read_status, line_read_data, line_write_data,   line_end_of_interrupt,
    line_mask,        line_unmask,    line_get_vector,   line_set_vector,
    console_input,    host_idle,      line_lost,         line_lost_reason,
    line_flush,
};

// Giving the port back also lets the last packet go out and puts the line's
// settings back.
static void host_remove()
{
    i8251::serial_remove();
    line_close();
}

static const SerialChannel host_channel = {
    i8251::serial_install, host_remove,      i8251::serial_pending,
    i8251::serial_read,    i8251::serial_write, i8251::console_key,
    i8251::serial_idle,    i8251::serial_lost, i8251::serial_lost_reason,
    line_speed,
};

// Whatever way the process ends, the line and the console go back as found.
static void host_cleanup()
{
    line_close();
    console_restore();
}

// A stop gives the terminal back as it was found. The line keeps ferry's
// settings: it is locked for this run, and its settings as found (echo, the
// system's XON/XOFF) would send the peer's packets back to it and take the
// flow control away from the driver while the transfer waits to go on.
static void continue_after_stop()
{
    line_continue();  // the console's key mode comes back at its next look
}

// A signal that ends the process on the spot: nothing must outlive it.
static void last_resort()
{
    lock_drop_now();
    line_restore_now();
    console_restore_now();
}

static const SignalHooks host_signal_hooks = {console_restore, continue_after_stop, last_resort};

// A standard descriptor left closed by whoever started us would be taken by
// the first pipe or line opened here, and the prompts would then read that.
// Closed, standard input reads as empty.
static void fill_standard_descriptors()
{
    for (int fd = 0; fd <= 2; ++fd)
        if (fcntl(fd, F_GETFD) < 0 && errno == EBADF)
            open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);  // the lowest free descriptor: fd
}

void host_init()
{
    static int done = 0;
    fill_standard_descriptors();
    if (wake_open() < 0)
        std::fprintf(stderr, "ferry: pipe: %s\n", std::strerror(errno));  // waits then poll once a second
    set_interrupt_wake(wake_now);
    signals_catch(host_signal_hooks);
    console_open(0);
    use_answer_reader(console_answer);
    if (!done) {
        done = 1;
        std::atexit(host_cleanup);
    }
}

int host_open_line(KeepLineFn keep)
{
    lock_use_dir(std::getenv("FERRY_LOCK_DIR"));
    if (line_open(std::getenv("FERRY_LINE"), std::getenv("FERRY_SPEED")) < 0) {
        std::fprintf(stderr, "%s\n", host_line.error);
        return exit_line_error;
    }
    line_drop_stale(keep);
    if (host_line.stdio) {
        // Standard output is the line: the screen goes to standard error, and
        // keys and answers come from the terminal, if there is one.
        con_out = stderr;
        console_open_tty();
    }
    i8251::use_platform(&host_platform);
    use_channel(&host_channel);
    return 0;
}

void host_finish() { host_cleanup(); }

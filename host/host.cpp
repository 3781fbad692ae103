#include "host/host.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>

#include "base/abort.h"
#include "base/console.h"
#include "host/charset_iconv.h"
#include "host/compress_deflate.h"
#include "host/compress_zstd.h"
#include "host/fileport_posix.h"
#include "host/keyboard.h"
#include "host/line.h"
#include "host/lock.h"
#include "host/services_posix.h"
#include "host/signals.h"
#include "host/wake.h"
#include "packet/channel.h"
#include "packet/link.h"
#include "transfer/session.h"

// The line's routines as the serial channel's table; the context is the
// line, the host's (Host::line).
static HostLine& line_of(void* ctx) { return *static_cast<HostLine*>(ctx); }
static void port_install(void* ctx) { line_install(line_of(ctx)); }
// Giving the port back also lets the last packet go out and puts the line's
// settings back.
static void port_remove(void* ctx) { line_close(line_of(ctx)); }
static uint16_t port_pending(void* ctx) { return line_pending(line_of(ctx)); }
static uint16_t port_read(void* ctx, uint8_t* dst, uint16_t n) { return line_read(line_of(ctx), dst, n); }
static uint16_t port_write(void* ctx, const uint8_t* src, uint16_t n)
{
    return line_write(line_of(ctx), src, n);
}
static uint16_t port_key(void*) { return console_input(); }
static void port_idle(void* ctx, int32_t deadline, int64_t wake_ms) { line_idle(line_of(ctx), deadline, wake_ms); }
static int port_lost(void* ctx) { return line_lost(line_of(ctx)); }
static const char* port_lost_reason(void* ctx) { return line_lost_reason(line_of(ctx)); }
static int port_speed(void* ctx) { return line_speed(line_of(ctx)); }

const SerialChannel host_channel = {
    port_install, port_remove, port_pending,     port_read,  port_write, port_key,
    port_idle,    port_lost,   port_lost_reason, port_speed,
};

static Host* host_at = nullptr;

// Whatever way the process ends, the line and the console go back as found.
static void host_cleanup()
{
    if (host_at && host_at->base)
        con_release(*host_at->base);  // the status line as last drawn, if it was held back
    if (host_at)
        line_close(host_at->line);
    console_restore();
}

// A stop gives the terminal back as it was found. The line keeps ferry's
// settings: it is locked for this run, and its settings as found (echo, the
// system's XON/XOFF) would send the peer's packets back to it and take the
// flow control away from ferry while the transfer waits to go on.
static void continue_after_stop()
{
    if (host_at)
        line_continue(host_at->line);  // the console's key mode comes back at its next look
}

// A signal that ends the process on the spot: nothing must outlive it.
static void last_resort()
{
    lock_drop_now();
    if (host_at)
        line_restore_now(host_at->line);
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

void host_use(Host& host)
{
    host_at = &host;
    console_use(&host.console);
    lock_use(&host.lock);
    wake_use(&host.wake);
}

void host_init(Host& host)
{
    static int done = 0;
    host_use(host);
    fill_standard_descriptors();
    if (wake_open() < 0)
        std::fprintf(stderr, "ferry: pipe: %s\n", std::strerror(errno));  // waits then poll once a second
    signals_catch(host_signal_hooks);
    console_open(0);
    host.screen.out = stdout;
    host.console_service = posix_console(&host.screen);
    if (!done) {
        done = 1;
        std::atexit(host_cleanup);
    }
}

void host_reach(Host& host, Base& base)
{
    host.base = &base;
    host.console.base = &base;
    host.line.base = &base;
}

void host_attach(Host& host, Base& base)
{
    host_reach(host, base);
    use_posix_services(base, &host.console_service);
}

void host_tables(Session& s)
{
    // zstd where the other end has it too, deflate for one that has only that.
    s.records.compress[0] = &compress_with_zstd;
    s.records.compress[1] = &compress_with_deflate;
    s.names.charset = &charset_iconv;
    static PosixFiles posix_files;
    static const FilePort host_files = posix_file_port(&posix_files);
    s.xfer.files = &host_files;
}

void host_services(Session& s)
{
    if (host_at)
        host_attach(*host_at, s.base);
    host_tables(s);
}

// What the screen and the log say of the run: the line as opened, and when.
static void tell_line_name(LineName& line)
{
    std::snprintf(line.name, sizeof line.name, "%s", host_at->line.name);
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    if (gmtime_r(&now, &utc))
        std::strftime(line.opened_at, sizeof line.opened_at, "%Y-%m-%d %H:%M:%S UTC", &utc);
}

int host_open_line(KeepLineFn keep, Link& link)
{
    lock_use_dir(std::getenv("FERRY_LOCK_DIR"));
    // ferry_main has put --line and --speed there, or else the environment's.
    const char* where = link.line.asked ? link.line.asked : std::getenv("FERRY_LINE");
    const char* speed = link.line.speed ? link.line.speed : std::getenv("FERRY_SPEED");
    HostLine& L = host_at->line;
    L.base = link.base;
    if (line_open(L, where, speed) < 0) {
        std::fprintf(stderr, "%s\n", L.error);
        return exit_line_error;
    }
    tell_line_name(link.line);
    line_drop_stale(L, keep);
    if (L.stdio) {
        // Standard output is the line: the screen goes to standard error, and
        // keys and answers come from the terminal, if there is one.
        host_at->screen.out = stderr;
        console_open_tty();
    }
    use_channel(link, &host_channel, &L);
    return 0;
}

void host_finish() { host_cleanup(); }

/*
 * Backs the core's service tables with stdio, C library and chrono calls. Each table is a context
 * pointer followed by functions that receive it first; only the console uses it, to find the
 * screen's stream, and the others hold null. use_posix_services stores pointers to the tables, so
 * the console table must live as long as the Base uses it.
 */
#include "host/services_posix.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "base/base.h"
#include "host/keyboard.h"

static void screen_write(void* ctx, const char* text, size_t n)
{
    FILE* out = static_cast<PosixScreen*>(ctx)->out;
    std::fwrite(text, 1, n, out);
    // Text without a newline, such as a prompt, would otherwise stay in the stream's buffer.
    std::fflush(out);
}

static void error_write(void*, const char* text, size_t n)
{
    std::fwrite(text, 1, n, stderr);
    std::fflush(stderr);
}

static int answer(void*, char* buf, int size) { return console_answer(buf, size); }

ConsoleService posix_console(PosixScreen* screen) { return {screen, screen_write, error_write, answer}; }

static int32_t calendar_seconds(void*) { return static_cast<int32_t>(std::time(nullptr)); }

static int64_t steady_ms(void*)
{
    using namespace std::chrono;
    // The steady clock does not jump when the system time is set, but its start is arbitrary: only
    // differences mean anything.
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

const ClockService posix_clock = {nullptr, calendar_seconds, steady_ms};

static void* log_open_append(void*, const char* path, const char** why)
{
    FILE* file = std::fopen(path, "a");
    // why is set only on failure, and a later strerror call may overwrite the text it points at.
    if (!file)
        *why = std::strerror(errno);
    return file;
}

static void log_write(void*, void* file, const char* text, size_t n) { std::fwrite(text, 1, n, static_cast<FILE*>(file)); }
static void log_flush(void*, void* file) { std::fflush(static_cast<FILE*>(file)); }
static void log_close(void*, void* file) { std::fclose(static_cast<FILE*>(file)); }

const LogFileService posix_log_file = {nullptr, log_open_append, log_write, log_flush, log_close};

static const char* env_lookup(void*, const char* name) { return std::getenv(name); }

const EnvService posix_env = {nullptr, env_lookup};

[[noreturn]] static void fail(void*, const char* message)
{
    // The message is written as given, with no newline added.
    std::fputs(message, stderr);
    std::abort();
}

const FaultService posix_fault = {nullptr, fail};

void use_posix_services(Base& base, const ConsoleService* console)
{
    Services& services = base.services;
    services.console = console;
    services.clock = &posix_clock;
    services.log_file = &posix_log_file;
    services.env = &posix_env;
    services.fault = &posix_fault;
    services.help_line =
        "  FERRY_LINE     the line: a device (default /dev/ttyS0), fd:N, stdio,\n"
        "                 tcp:HOST:PORT or rfc2217:HOST:PORT\n";
    services.help_settings = "  FERRY_LOCK_DIR where device lock files go (default /var/lock)\n";
}

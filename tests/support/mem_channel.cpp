#include "support/mem_channel.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "base/abort.h"
#include "base/console.h"
#include "base/services.h"
#include "app/run.h"
#include "packet/channel.h"
#include "packet/line.h"
#include "serial/i8251.h"
#include "support/host_services.h"
#include "transfer/session.h"

#if defined(_WIN32)
#include <windows.h>

// MinGW has no open_memstream: the screen's capture is a temporary file,
// read back whole when it is looked at.
// Not tmpfile(): the C runtime makes its names in the drive's root, one
// count per process, so test programs run side by side take each other's.
static FILE* open_memstream(char** buffer, size_t* size)
{
    *buffer = nullptr;
    *size = 0;
    wchar_t dir[MAX_PATH + 1], name[MAX_PATH + 1];
    if (!GetTempPathW(MAX_PATH + 1, dir) || !GetTempFileNameW(dir, L"fsc", 0, name))
        return nullptr;
    return _wfopen(name, L"w+bD");  // D: gone when closed
}

static std::string captured(FILE* stream, const char*, size_t)
{
    std::string text;
    if (!stream)
        return text;
    const long end = std::ftell(stream);
    std::rewind(stream);
    text.resize(end > 0 ? static_cast<size_t>(end) : 0);
    text.resize(std::fread(&text[0], 1, text.size(), stream));
    std::fseek(stream, 0, SEEK_END);
    return text;
}
#else
static std::string captured(FILE*, const char* buffer, size_t size) { return std::string(buffer, size); }
#endif

static MemChannel* mem = nullptr;
static Session* session = nullptr;
static char* console_buffer = nullptr;
static size_t console_size = 0;
static FILE* console_stream = nullptr;
static size_t console_taken = 0;
static std::deque<std::string> answers;

static void mem_install(void*) { ++mem->installs; }
static void mem_remove(void*) { ++mem->removes; }
static uint16_t mem_pending(void*) { return static_cast<uint16_t>(mem->rx.size() > 65535 ? 65535 : mem->rx.size()); }

static uint16_t mem_read(void*, uint8_t* dst, uint16_t n)
{
    for (uint16_t i = 0; i < n; ++i) {
        while (mem->rx.empty()) {
            check_interrupt(test_session().base);
            mem->on_idle ? mem->on_idle() : void(++mem->now);
        }
        dst[i] = mem->rx.front();
        mem->rx.pop_front();
    }
    return n;
}

// A held line takes nothing; after the line wait the write gives up, as the
// real line's does, and says so by returning short.
static uint16_t mem_write(void*, const uint8_t* src, uint16_t n)
{
    for (uint16_t i = 0; i < n; ++i) {
        const int32_t since = mem->now;
        while (mem->hold_writes && !mem->lost) {
            check_interrupt(test_session().base);
            if (mem->now - since >= line_wait_seconds) {
                ++mem->writes_given_up;
                return i;
            }
            ++mem->idles;
            mem->on_idle ? mem->on_idle() : void(++mem->now);
        }
        char c = static_cast<char>(src[i]);
        mem->tx.push_back(c);
        if (c == '\r') {
            std::string line = mem->partial;
            mem->partial.clear();
            mem->lines.push_back(line);
            if (mem->on_line)
                mem->on_line(line);
        } else {
            mem->partial.push_back(c);
        }
    }
    return n;
}

static uint16_t mem_key(void*)
{
    ++mem->key_polls;
    if (mem->keys.empty())
        return 0;
    uint16_t k = mem->keys.front();
    mem->keys.pop_front();
    return k;
}

void MemChannel::advance()
{
    const int64_t at = int64_t(now) * 1000 + now_sub_ms;
    int64_t to = (int64_t(now) + 1) * 1000;
    if (wake_ms > at && wake_ms < to)
        to = wake_ms;
    now = static_cast<int32_t>(to / 1000);
    now_sub_ms = static_cast<int32_t>(to % 1000);
}

// Without a hook of the test's, time moves on as advance() moves it.
static void mem_idle(void*, int32_t, int64_t wake_ms)
{
    ++mem->idles;
    mem->wake_ms = wake_ms;
    if (mem->on_idle)
        mem->on_idle();
    else
        mem->advance();
}

static int mem_lost(void*) { return mem->lost; }
static int mem_speed(void*) { return mem->speed; }
static const char* mem_lost_reason(void*) { return "end of file on the line"; }

static const SerialChannel mem_table = {
    mem_install, mem_remove, mem_pending, mem_read, mem_write, mem_key, mem_idle, mem_lost, mem_lost_reason,
    mem_speed,
};

static int32_t mem_clock() { return mem->now; }
static int64_t mem_clock_ms() { return int64_t(mem->now) * 1000 + mem->now_sub_ms; }

// The platform's clocks, while a test's are in force, and the test's.
static const ClockService* platform_clock = nullptr;
static int32_t (*test_seconds)() = nullptr;
static int64_t (*test_ms)() = nullptr;

static int32_t test_clock_seconds(void*)
{
    if (test_seconds)
        return test_seconds();
    return platform_clock ? platform_clock->seconds(platform_clock->ctx) : 0;
}

static int64_t test_clock_ms(void*)
{
    if (test_ms)
        return test_ms();
    return platform_clock ? platform_clock->ms(platform_clock->ctx) : 0;
}

static const ClockService test_clock = {nullptr, test_clock_seconds, test_clock_ms};

void use_test_clock(int32_t (*seconds)(), int64_t (*ms)())
{
    Services& services = test_session().base.services;
    if (services.clock != &test_clock)
        platform_clock = services.clock;
    test_seconds = seconds;
    test_ms = ms;
    services.clock = seconds || ms ? &test_clock : platform_clock;
}

static int queued_answer(char* buf, int size)
{
    check_interrupt(test_session().base);
    if (answers.empty())
        return answer_eof;
    std::string a = answers.front();
    answers.pop_front();
    if (static_cast<int>(a.size()) >= size) {
        buf[0] = '\0';
        return answer_too_long;
    }
    std::memcpy(buf, a.c_str(), a.size() + 1);
    return static_cast<int>(a.size());
}

Session& test_session_new()
{
    // The same room each time, so that what a test holds of its session
    // stays good across a fresh start.
    // The compressor's context is a workspace the table has no way to
    // free: it goes on to the next session, as it stays for a whole run.
    // The platform's services and the abort point in force stay too, as
    // they do for a whole run.
    void* compress_context[compress_methods] = {};
    Services services{};
    AbortPoint* abort_point = nullptr;
    if (session) {
        std::memcpy(compress_context, session->records.context, sizeof compress_context);
        services = session->base.services;
        abort_point = session->base.abort_point;
        session_end(*session);
        session->~Session();
        new (session) Session();
    } else {
        session = new Session();
    }
    session_start(*session);
    session->base.services = services;
    session->base.abort_point = abort_point;
    use_host_tables(*session);
    std::memcpy(session->records.context, compress_context, sizeof compress_context);
    i8251::reset_driver();
    clear_interrupt();
    return *session;
}

Session& test_session() { return session ? *session : test_session_new(); }

// The console in force beneath the test's answers, and the answers.
static const ConsoleService* screen_console = nullptr;
static int (*test_answer)(char* buf, int size) = nullptr;

static void answers_write(void*, const char* text, size_t n)
{
    if (screen_console)
        screen_console->write(screen_console->ctx, text, n);
}

static void answers_write_error(void*, const char* text, size_t n)
{
    if (screen_console)
        screen_console->write_error(screen_console->ctx, text, n);
}

static int answers_read(void*, char* buf, int size)
{
    if (test_answer)
        return test_answer(buf, size);
    if (screen_console)
        return screen_console->read_answer(screen_console->ctx, buf, size);
    if (size > 0)
        buf[0] = '\0';
    return answer_eof;
}

static const ConsoleService answers_console = {nullptr, answers_write, answers_write_error, answers_read};

void use_test_answers(int (*fn)(char* buf, int size))
{
    Services& services = test_session().base.services;
    if (services.console != &answers_console)
        screen_console = services.console;
    test_answer = fn;
    services.console = fn ? &answers_console : screen_console;
}

MemChannel& mem_channel_reset()
{
    delete mem;
    mem = new MemChannel;
    Session& s = test_session_new();
    // The tests of the original protocol's exchanges run without the fast
    // mode, whose own tests switch it on.
    s.fast.allowed = 0;
    use_channel(s.link, &mem_table, mem);
    use_host_services(s);
    use_test_clock(mem_clock, mem_clock_ms);
    answers.clear();
    con_release(test_session().base);  // an earlier test's, into its own capture
    if (console_stream)
        std::fclose(console_stream);
    std::free(console_buffer);
    console_buffer = nullptr;
    console_size = 0;
    console_taken = 0;
    console_stream = open_memstream(&console_buffer, &console_size);
    capture_screen(test_session().base, console_stream);
    use_test_answers(queued_answer);
    return *mem;
}

MemChannel& mem_channel() { return *mem; }

// What the console holds back (the status line between redraws) is on the
// screen by the next thing shown: here it counts as shown.
std::string console_text()
{
    con_release(test_session().base);
    std::fflush(console_stream);
    return captured(console_stream, console_buffer, console_size);
}

std::string console_take()
{
    std::string all = console_text();
    std::string fresh = all.substr(console_taken);
    console_taken = all.size();
    return fresh;
}

void queue_answers(const std::vector<std::string>& list) { answers.assign(list.begin(), list.end()); }
int answers_left() { return static_cast<int>(answers.size()); }

int run_ferry(std::vector<std::string> args, OpenLineFn open_line)
{
    std::vector<char*> argv;
    static char name[] = "ferry";
    argv.push_back(name);
    for (auto& a : args)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);
    return ferry_run(test_session(), static_cast<int>(args.size() + 1), argv.data(), open_line);
}

void mem_channel_release()
{
    use_test_answers(nullptr);
    capture_screen(test_session().base, nullptr);
    use_test_clock(nullptr, nullptr);
    use_channel(test_session().link, nullptr);
}

#include "packet/channel.h"

#include <chrono>
#include <ctime>

static const SerialChannel* channel = nullptr;

static int32_t system_clock() { return static_cast<int32_t>(std::time(nullptr)); }
static ClockFn clock_fn = system_clock;

void use_channel(const SerialChannel* ch) { channel = ch; }

void serial_install() { if (channel && channel->install) channel->install(); }
void serial_remove() { if (channel && channel->remove) channel->remove(); }
uint16_t serial_pending() { return channel ? channel->pending() : 0; }
uint16_t serial_read(uint8_t* dst, uint16_t n) { return channel->read(dst, n); }
uint16_t serial_write(const uint8_t* src, uint16_t n) { return channel ? channel->write(src, n) : n; }
uint16_t console_key() { return channel && channel->console_key ? channel->console_key() : 0; }
void serial_idle(int32_t deadline, int64_t wake_ms) { if (channel && channel->idle) channel->idle(deadline, wake_ms); }
int serial_lost() { return channel && channel->lost ? channel->lost() : 0; }
const char* serial_lost_reason()
{
    const char* why = channel && channel->lost_reason ? channel->lost_reason() : nullptr;
    return why ? why : "the line has closed";
}

int serial_speed() { return channel && channel->speed ? channel->speed() : 0; }

int64_t line_ms(int n)
{
    const int bps = serial_speed();
    return bps > 0 ? int64_t(n) * 10000 / bps : 0;  // ten bits a character
}

void use_clock(ClockFn fn) { clock_fn = fn ? fn : system_clock; }
int32_t clock_seconds() { return clock_fn(); }

static int64_t steady_ms()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}
static ClockMsFn clock_ms_fn = steady_ms;

void use_clock_ms(ClockMsFn fn) { clock_ms_fn = fn ? fn : steady_ms; }
int64_t clock_ms() { return clock_ms_fn(); }

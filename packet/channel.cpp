#include "packet/channel.h"

static const SerialChannel* channel = nullptr;
static void* channel_ctx = nullptr;

void use_channel(const SerialChannel* ch, void* ctx)
{
    channel = ch;
    channel_ctx = ctx;
}

void serial_install() { if (channel && channel->install) channel->install(channel_ctx); }
void serial_remove() { if (channel && channel->remove) channel->remove(channel_ctx); }
uint16_t serial_pending() { return channel ? channel->pending(channel_ctx) : 0; }
uint16_t serial_read(uint8_t* dst, uint16_t n) { return channel->read(channel_ctx, dst, n); }
uint16_t serial_write(const uint8_t* src, uint16_t n) { return channel ? channel->write(channel_ctx, src, n) : n; }
uint16_t console_key() { return channel && channel->console_key ? channel->console_key(channel_ctx) : 0; }
void serial_idle(int32_t deadline, int64_t wake_ms) { if (channel && channel->idle) channel->idle(channel_ctx, deadline, wake_ms); }
int serial_lost() { return channel && channel->lost ? channel->lost(channel_ctx) : 0; }
const char* serial_lost_reason()
{
    const char* why = channel && channel->lost_reason ? channel->lost_reason(channel_ctx) : nullptr;
    return why ? why : "the line has closed";
}

int serial_speed() { return channel && channel->speed ? channel->speed(channel_ctx) : 0; }

int64_t line_ms(int n)
{
    const int bps = serial_speed();
    return bps > 0 ? int64_t(n) * 10000 / bps : 0;  // ten bits a character
}

#include "packet/channel.h"

static const SerialChannel* channel = nullptr;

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

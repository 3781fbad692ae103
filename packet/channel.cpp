/*
 * Forwards serial, keyboard and idle calls through the table and context that use_channel stores
 * on the link, with harmless defaults where the table or an optional entry is null.
 */
#include "packet/channel.h"

#include "packet/link.h"

void use_channel(Link& link, const SerialChannel* ch, void* ctx)
{
    link.port = ch;
    link.ctx = ctx;
}

void serial_install(Link& link) { if (link.port && link.port->install) link.port->install(link.ctx); }
void serial_remove(Link& link) { if (link.port && link.port->remove) link.port->remove(link.ctx); }
uint16_t serial_pending(Link& link) { return link.port ? link.port->pending(link.ctx) : 0; }
// Needs a channel in force, unlike its neighbours; with none, serial_pending gives 0, so a caller
// that reads only what is pending never gets here.
uint16_t serial_read(Link& link, uint8_t* dst, uint16_t n) { return link.port->read(link.ctx, dst, n); }
// With no channel the characters count as sent.
uint16_t serial_write(Link& link, const uint8_t* src, uint16_t n) { return link.port ? link.port->write(link.ctx, src, n) : n; }
uint16_t console_key(Link& link) { return link.port && link.port->console_key ? link.port->console_key(link.ctx) : 0; }
void serial_idle(Link& link, int32_t deadline, int64_t wake_ms) { if (link.port && link.port->idle) link.port->idle(link.ctx, deadline, wake_ms); }
int serial_lost(Link& link) { return link.port && link.port->lost ? link.port->lost(link.ctx) : 0; }
const char* serial_lost_reason(Link& link)
{
    const char* why = link.port && link.port->lost_reason ? link.port->lost_reason(link.ctx) : nullptr;
    return why ? why : "the line has closed";
}

int serial_speed(Link& link) { return link.port && link.port->speed ? link.port->speed(link.ctx) : 0; }

int64_t line_ms(Link& link, int n)
{
    const int bps = serial_speed(link);
    // Rounds down: 96 characters at 9600 bps take 100 ms, one at 115200 gives 0.
    return bps > 0 ? int64_t(n) * 10000 / bps : 0;  // ten bits a character
}

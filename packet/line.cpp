#include "packet/line.h"

#include <cstring>

#include "control/abort.h"
#include "control/console.h"
#include "packet/channel.h"
#include "transfer/state.h"

LineState line_state;
static char packet_line[line_bytes];

void reset_line_state()
{
    std::memset(&line_state, 0, sizeof line_state);
    packet_line[0] = '\0';
}

void send_line(const char* text)
{
    serial_write(reinterpret_cast<const uint8_t*>(text), static_cast<uint16_t>(std::strlen(text)));
    serial_write(reinterpret_cast<const uint8_t*>("\r"), 1);
}

// A line that has ended for good cannot bring a reply: say why and give up now
// rather than sitting out ten time-outs.
[[noreturn]] static void line_lost()
{
    con_printf("\r\nLine lost: %s\r\n", serial_lost_reason());
    abort_errors();
}

int16_t wait_serial_input(uint8_t* destination, int16_t max)
{
    const int32_t deadline = clock_seconds() + line_wait_seconds;
    for (;;) {
        if (clock_seconds() >= deadline)
            return timed_out;
        if (console_key() == 3)
            abort_user();
        check_interrupt();
        uint16_t pending = serial_pending();
        if (pending > 0) {
            uint16_t n = pending < max ? pending : static_cast<uint16_t>(max);
            serial_read(destination, n);
            return static_cast<int16_t>(n);
        }
        if (serial_lost())
            line_lost();
        serial_idle(deadline);
    }
}

int16_t receive_line(char* buffer, int16_t limit)
{
    if (limit <= 0)
        return 0;
    int16_t stored = 0;
    for (;;) {
        if (line_state.count <= 0) {
            line_state.next = 0;
            line_state.count = wait_serial_input(line_state.staging, staging_bytes);
            if (line_state.count < 0)
                return line_state.count;
        }
        uint8_t c = line_state.staging[line_state.next++];
        --line_state.count;
        if (c == '\0')
            continue;
        if (c == '\r') {
            buffer[stored] = '\0';
            return 0;
        }
        buffer[stored++] = static_cast<char>(c);
        if (--limit == 0) {
            buffer[stored] = '\0';
            return 0;
        }
    }
}

int16_t receive_packet(Packet& packet)
{
    packet_line[0] = '\0';
    int16_t r = receive_line(packet_line, line_limit);
    if (r < 0) {
        packet_line[0] = '\0';
        return r;
    }
    int16_t check = xfer.seven_bit_active ? decode_seven(packet_line, packet) : decode_six(packet_line, packet);
    if (check < 0)
        return bad_check;
    return packet.length();
}

const char* last_line() { return packet_line; }

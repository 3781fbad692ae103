#include "packet/log.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "packet/channel.h"
#include "packet/fastcode.h"
#include "packet/line.h"

static FILE* log_file = nullptr;
static int64_t log_start_ms = 0;

int log_open(const char* path)
{
    log_close();
    log_file = std::fopen(path, "a");
    if (!log_file)
        return -1;
    log_start_ms = clock_ms();
    std::fprintf(log_file, "ferry log: times in seconds since the line was opened\n");
    std::fflush(log_file);
    return 0;
}

void log_close()
{
    if (log_file)
        std::fclose(log_file);
    log_file = nullptr;
}

int log_enabled() { return log_file != nullptr; }

static void stamp()
{
    const int64_t ms = clock_ms() - log_start_ms;
    std::fprintf(log_file, "%7lld.%03lld ", static_cast<long long>(ms / 1000), static_cast<long long>(ms % 1000));
}

// What a decoded packet is, in the protocol's words.
static void describe(const Packet& p, int length, char* out, size_t size)
{
    const uint8_t first = length > 0 ? p.payload()[0] : 0;
    if (p.kind() == Control) {
        const char* what = length == 0 ? "empty control" : first == 'T' ? "terminate" : first == 'W' ? "offer" : "control";
        std::snprintf(out, size, "%s, %d bytes", what, length);
        return;
    }
    if (p.kind() != Numbered) {
        std::snprintf(out, size, "kind %u, block %u, %d bytes", p.kind(), p.block_byte(), length);
        return;
    }
    const char* what = length == 1 && first == 'A' ? "ACK" : length == 1 && first == 'N' ? "NAK" : "block";
    std::snprintf(out, size, "%s %u, %d bytes", what, p.block_byte(), length);
}

static void write_line(char direction, const char* text, const char* meaning)
{
    stamp();
    std::fprintf(log_file, "%c %s (%zu characters)\n", direction, meaning, std::strlen(text));
    std::fflush(log_file);
}

void log_sent(const char* text, int seven_bit)
{
    if (!log_file)
        return;
    Packet p;
    char meaning[96];
    const int active = seven_bit ? 1 : 0;
    for (int seven : {active, 1 - active}) {
        if ((seven ? decode_seven(text, p) : decode_six(text, p)) == 0) {
            char what[80];
            describe(p, p.length(), what, sizeof what);
            std::snprintf(meaning, sizeof meaning, "%s, %s", what, seven ? "seven-bit" : "six-bit");
            write_line('>', text, meaning);
            return;
        }
    }
    write_line('>', text, "a line of no packet");
}

void log_received(const char* text, int16_t result, const Packet& packet, int seven_bit)
{
    if (!log_file)
        return;
    const char* coding = seven_bit ? "seven-bit" : "six-bit";
    char meaning[112];
    if (result == timed_out) {
        stamp();
        std::fprintf(log_file, "< time-out: nothing for %d seconds\n", line_wait_seconds);
        std::fflush(log_file);
        return;
    }
    if (result == bad_check) {
        std::snprintf(meaning, sizeof meaning, "bad check in the %s coding", coding);
    } else {
        char what[80];
        describe(packet, result, what, sizeof what);
        std::snprintf(meaning, sizeof meaning, "%s, %s", what, coding);
    }
    write_line('<', text, meaning);
}

void log_fast(char direction, const char* text, const uint8_t* frame, int n)
{
    if (!log_file)
        return;
    char meaning[96];
    static uint8_t decoded[fast_frame_limit];
    if (!frame && (n = fast_decode(text, decoded)) >= 0)
        frame = decoded;
    if (!frame) {
        std::snprintf(meaning, sizeof meaning, "no fast frame");
    } else {
        const uint8_t type = frame[0];
        const unsigned offset = n >= 5 ? (unsigned(frame[1]) << 24 | unsigned(frame[2]) << 16 | unsigned(frame[3]) << 8 | frame[4]) : 0;
        std::snprintf(meaning, sizeof meaning, "fast %c at %u, %d bytes", type >= 0x20 && type < 0x7f ? type : '?',
                      offset, n);
    }
    write_line(direction, text, meaning);
}

void log_event(const char* fmt, ...)
{
    if (!log_file)
        return;
    stamp();
    std::fputs("  ", log_file);
    va_list args;
    va_start(args, fmt);
    std::vfprintf(log_file, fmt, args);
    va_end(args);
    std::fputc('\n', log_file);
    std::fflush(log_file);
}

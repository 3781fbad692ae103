/*
 * Writes a run's line traffic as readable entries through the platform's log_file service. A
 * packet or fast frame goes in as its meaning and character count, not its raw text. An entry
 * starts with the time since log_open and ends with a flush. With no file open, the logging calls
 * return before decoding or formatting anything, so callers need no check of their own.
 * log_abort_cause stands apart: it keeps its text in the link and needs no file.
 */
#include "packet/log.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "base/services.h"
#include "packet/channel.h"
#include "packet/fastcode.h"
#include "packet/line.h"

// Needs an open file: link.log.file is set only from log_file's open_append, so a non-null handle
// also means the service table is there.
static void put(Link& link, const char* text, size_t n)
{
    link.base->services.log_file->write(link.base->services.log_file->ctx, link.log.file, text, n);
}

static void put_text(Link& link, const char* text) { put(link, text, std::strlen(text)); }

static void put_vformat(Link& link, const char* fmt, va_list args)
{
    // A reference to the array, not a pointer, so that sizeof gives the buffer's full size.
    char (&piece)[sizeof link.log.piece] = link.log.piece;
    const int n = std::vsnprintf(piece, sizeof piece, fmt, args);
    // vsnprintf returns the length the whole text would have had, so a text too long for the
    // buffer is written cut, without its NUL; a format error writes nothing.
    if (n > 0)
        put(link, piece, static_cast<size_t>(n) < sizeof piece ? static_cast<size_t>(n) : sizeof piece - 1);
}

__attribute__((format(printf, 2, 3))) static void put_format(Link& link, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    put_vformat(link, fmt, args);
    va_end(args);
}

static void flush(Link& link) { link.base->services.log_file->flush(link.base->services.log_file->ctx, link.log.file); }

int log_open(Link& link, const char* path, const char** why)
{
    // Closing first keeps a second open from losing the earlier handle, and leaves the handle null
    // for the test below when there is no service.
    log_close(link);
    const char* reason = "no file can be opened here";
    if (link.base->services.log_file)
        link.log.file = link.base->services.log_file->open_append(link.base->services.log_file->ctx, path, &reason);
    if (!link.log.file) {
        if (why)
            *why = reason;
        return -1;
    }
    link.log.start_ms = clock_ms(*link.base);
    put_text(link, "ferry log: times in seconds since the line was opened\n");
    flush(link);
    return 0;
}

void log_close(Link& link)
{
    if (link.log.file)
        link.base->services.log_file->close(link.base->services.log_file->ctx, link.log.file);
    link.log.file = nullptr;
}

int log_enabled(Link& link) { return link.log.file != nullptr; }

static void stamp(Link& link)
{
    // 12345 ms is written as 12.345, the seconds padded to seven places.
    const int64_t ms = clock_ms(*link.base) - link.log.start_ms;
    put_format(link, "%7lld.%03lld ", static_cast<long long>(ms / 1000), static_cast<long long>(ms % 1000));
}

// What a decoded packet is, in the protocol's words.
static void describe(const Packet& p, int length, char* out, size_t size)
{
    // An empty payload has no first byte to read; 0 matches none of the letters tested below.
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
    // Length decides along with the letter: a payload of just A is an ACK, while a longer one
    // starting with A is a block.
    const char* what = length == 1 && first == 'A' ? "ACK" : length == 1 && first == 'N' ? "NAK" : "block";
    std::snprintf(out, size, "%s %u, %d bytes", what, p.block_byte(), length);
}

static void write_line(Link& link, char direction, const char* text, const char* meaning)
{
    stamp(link);
    put_format(link, "%c %s (%d characters)\n", direction, meaning, static_cast<int>(std::strlen(text)));
    flush(link);
}

void log_sent(Link& link, const char* text, int seven_bit)
{
    if (!link.log.file)
        return;
    Packet p;
    char meaning[96];
    // Reduced to 0 or 1 so that 1 - active is the other coding, whatever nonzero value came in.
    const int active = seven_bit ? 1 : 0;
    for (int seven : {active, 1 - active}) {
        if ((seven ? decode_seven(text, p) : decode_six(text, p)) == 0) {
            char what[80];
            describe(p, p.length(), what, sizeof what);
            std::snprintf(meaning, sizeof meaning, "%s, %s", what, seven ? "seven-bit" : "six-bit");
            write_line(link, '>', text, meaning);
            return;
        }
    }
    write_line(link, '>', text, "a line of no packet");
}

void log_received(Link& link, const char* text, int16_t result, const Packet& packet, int seven_bit)
{
    if (!link.log.file)
        return;
    const char* coding = seven_bit ? "seven-bit" : "six-bit";
    char meaning[112];
    if (result == timed_out) {
        stamp(link);
        put_format(link, "< time-out: nothing for %d seconds\n", line_wait_seconds);
        flush(link);
        return;
    }
    // The packet is not described here, since its decoding failed.
    if (result == bad_check) {
        std::snprintf(meaning, sizeof meaning, "bad check in the %s coding", coding);
    } else {
        char what[80];
        describe(packet, result, what, sizeof what);
        std::snprintf(meaning, sizeof meaning, "%s, %s", what, coding);
    }
    write_line(link, '<', text, meaning);
}

void log_fast(Link& link, char direction, const char* text, const uint8_t* frame, int n)
{
    if (!link.log.file)
        return;
    char meaning[96];
    uint8_t* decoded = link.log.decoded;
    // receive_fast passes no frame for a line that failed to decode; n then becomes this
    // decoding's result.
    if (!frame && (n = fast_decode(text, decoded)) >= 0)
        frame = decoded;
    if (!frame) {
        std::snprintf(meaning, sizeof meaning, "no fast frame");
    } else {
        const uint8_t type = frame[0];
        // The offset is bytes 1 to 4, big-endian: 0, 0, 1, 24 gives 280. A shorter frame shows 0.
        const unsigned offset = n >= 5 ? (unsigned(frame[1]) << 24 | unsigned(frame[2]) << 16 | unsigned(frame[3]) << 8 | frame[4]) : 0;
        std::snprintf(meaning, sizeof meaning, "fast %c at %u, %d bytes", type >= 0x20 && type < 0x7f ? type : '?',
                      offset, n);
    }
    write_line(link, direction, text, meaning);
}

void log_event(Link& link, const char* fmt, ...)
{
    if (!link.log.file)
        return;
    stamp(link);
    put_text(link, "  ");
    va_list args;
    va_start(args, fmt);
    put_vformat(link, fmt, args);
    va_end(args);
    // Written apart from the message, so one cut to the buffer still ends its line.
    put_text(link, "\n");
    flush(link);
}

void log_abort_cause(Link& link, const char* fmt, ...)
{
    if (link.log.cause[0])
        return;
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(link.log.cause, sizeof link.log.cause, fmt, args);
    va_end(args);
}

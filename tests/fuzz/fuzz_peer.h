// A peer made of fuzz data, for the targets that run a whole side of the
// exchange over the in-memory channel. The input is a script of steps; each
// time the program waits with nothing to read, the next step is taken: a raw
// line (up to 1023 characters), noise without a CR, a flood of NULs, seconds
// of silence, a packet coded from fuzz bytes in either coding, one of the
// side's well-formed replies, a key, or the line closing. Once the script is
// used up only the clock moves, so every run ends by a give-up within the
// tries, and a run that goes on longer than that is a hang.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "app/run.h"
#include "packet/packet.h"
#include "support/mem_channel.h"
#include "transfer/session.h"
#include "transfer/state.h"

struct Script {
    const uint8_t* data = nullptr;
    size_t size = 0;
    size_t pos = 0;
    int32_t ended_at = -1;  // the fake time the script ran out

    bool empty() const { return pos >= size; }
    uint8_t byte() { return pos < size ? data[pos++] : 0; }
    std::string bytes(size_t n)
    {
        if (n > size - pos)
            n = size - pos;
        std::string s(reinterpret_cast<const char*>(data + pos), n);
        pos += n;
        return s;
    }
};

// One coded line of the packet (no CR), in the coding asked for.
inline std::string coded_line(uint8_t kind, uint8_t block, const std::string& payload, int seven)
{
    Packet p;
    size_t n = payload.size();
    if (n > static_cast<size_t>(max_payload(seven)))
        n = static_cast<size_t>(max_payload(seven));
    p.length() = static_cast<uint8_t>(n);
    p.kind() = kind;
    p.block_byte() = block;
    std::memcpy(p.payload(), payload.data(), n);
    char line[line_bytes];
    if (seven)
        encode_seven(p, line);
    else
        encode_six(p, line);
    return line;
}

enum Step {
    step_raw_line,
    step_noise,
    step_nuls,
    step_silence,
    step_packet,        // in the coding the program decodes now
    step_packet_other,  // in the other one
    step_reply,         // one of the side's well-formed replies
    step_reply_again,   // the same, two to five times in a row
    step_key,
    step_line_lost,
    step_count
};

// The side's well-formed replies: sel chooses one, counter is the number the
// packet's block byte is measured against.
using ReplyFn = std::string (*)(Script& s, uint8_t sel);
// The counter a fuzz-coded packet's block byte is taken relative to.
using CounterFn = int (*)();

inline void take_step(Script& s, MemChannel& ch, ReplyFn reply, CounterFn counter)
{
    if (s.empty()) {
        if (s.ended_at < 0)
            s.ended_at = ch.now;
        ++ch.now;
        return;
    }
    const uint8_t op = s.byte() % step_count;
    switch (op) {
    case step_raw_line: {
        size_t n = s.byte();
        n |= static_cast<size_t>(s.byte() & 3) << 8;
        ch.feed_line(s.bytes(n));
        break;
    }
    case step_noise:
        ch.feed(s.bytes(s.byte()));
        break;
    case step_nuls:
        ch.feed(std::string((s.byte() + 1u) * 8u, '\0'));
        break;
    case step_silence:
        ch.now += s.byte() % 25;
        break;
    case step_packet:
    case step_packet_other: {
        uint8_t kind = s.byte();
        kind = kind < 100 ? Control : kind < 240 ? Numbered : kind;
        const int8_t delta = static_cast<int8_t>(s.byte());
        const std::string payload = s.bytes(s.byte());
        int seven = test_session().xfer.seven_bit_active;
        if (op == step_packet_other)
            seven = !seven;
        ch.feed_line(coded_line(kind, static_cast<uint8_t>(counter() + delta), payload, seven));
        break;
    }
    case step_reply:
        ch.feed_line(reply(s, s.byte()));
        break;
    case step_reply_again: {
        const int times = 2 + s.byte() % 4;
        const std::string line = reply(s, s.byte());
        for (int i = 0; i < times; ++i)
            ch.feed_line(line);
        break;
    }
    case step_key:
        ch.keys.push_back(s.byte() == 3 ? 3 : 'x');
        break;
    case step_line_lost:
        // Rare on purpose: it ends the run at once.
        if (s.byte() == 0xA5)
            ch.lost = 1;
        break;
    }
}

// The longest a side may go on once the script has run out: one wait of ten
// tries of ten seconds, with a little to spare.
enum { longest_give_up = 110 };

// Runs the side with the command line given, on the test's session, and
// checks how it ended: one of the statuses either side gives, and within the
// give-up time once the script ran out. `peer` names the other end for the
// message. To see what one input does: FERRY_FUZZ_SHOW=1 ./TARGET FILE
inline void fuzz_run_side(std::vector<std::string> args, const Script& script, const MemChannel& ch, const char* peer,
                          void (*fail)(const char* what))
{
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);
    const int status = ferry_run(test_session(), static_cast<int>(args.size()), argv.data(), nullptr);
    if (std::getenv("FERRY_FUZZ_SHOW"))
        std::fprintf(stderr, "status %d, fake time %d s\n%s\n", status, ch.now - 1000, console_text().c_str());
    if (status != 0 && status != 251 && status != 252 && status != 254 && status != 255)
        fail("an exit status neither side ever gives");
    if (script.ended_at >= 0 && ch.now - script.ended_at > longest_give_up) {
        static char what[64];
        std::snprintf(what, sizeof what, "went on long after the %s fell silent", peer);
        fail(what);
    }
}

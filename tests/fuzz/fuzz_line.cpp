// Arbitrary bytes on the line: the line reader and both decoders must never
// read or write out of bounds, and every packet they accept must re-encode to
// a line that decodes to the same packet.
#include <cstdint>
#include <cstring>
#include <string>

#include "base/abort.h"
#include "packet/line.h"
#include "packet/packet.h"
#include "support/mem_channel.h"
#include "transfer/session.h"
#include "transfer/state.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The decoders straight on the input as one NUL-terminated text.
    std::string text(reinterpret_cast<const char*>(data), size);
    Packet p;
    decode_six(text.c_str(), p);
    decode_seven(text.c_str(), p);

    for (int seven = 0; seven <= 1; ++seven) {
        MemChannel& ch = mem_channel_reset();
        ch.feed(text);
        for (;;) {
            Packet in;
            int16_t r = receive_packet(test_session().link, in, seven);
            if (r == timed_out)
                break;
            if (r < 0)
                continue;
            if (r > max_payload(seven))
                __builtin_trap();  // a line of 255 characters cannot carry more
            // What was accepted survives a round trip through the encoder.
            Packet out;
            std::memcpy(out.payload(), in.payload(), in.length());
            char line[line_bytes];
            build_packet(test_session().base, out, line, in.length(), in.kind(), seven, in.block_byte());
            Packet back;
            int16_t ok = seven ? decode_seven(line, back) : decode_six(line, back);
            if (ok != 0 || back.length() != in.length() || back.kind() != in.kind() ||
                std::memcmp(back.payload(), in.payload(), in.length()) != 0)
                __builtin_trap();
        }
    }
    mem_channel_release();
    return 0;
}

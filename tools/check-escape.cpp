// How often a damaged line still passes its check: the 8-bit sum of the
// six-bit coding against the CRC-16 of the seven-bit coding, with lines
// damaged the way the simulated cable damages them (one bit of a character
// flipped, or a character dropped). Counts, per coding, message and number of
// faults in the line, the damaged lines that decode as a packet other than
// the one sent. Built and run by tools/check-escape.sh.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "packet/packet.h"

namespace {

uint64_t rng_state = 0x9E3779B97F4A7C15ull;

uint64_t next()
{
    uint64_t z = (rng_state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

enum Message { data_block, ack };

// A fresh packet of the message kind, coded in `seven` into line.
void make_line(Message m, int seven, Packet& packet, std::string& line)
{
    const int32_t block = static_cast<int32_t>(next() & 0xff);
    int length = 1;
    if (m == data_block) {
        length = seven ? 106 : 91;
        for (int i = 0; i < length; ++i)
            packet.payload()[i] = static_cast<uint8_t>(next());
    } else {
        packet.payload()[0] = 'A';
    }
    char text[line_bytes];
    build_packet(packet, text, static_cast<uint16_t>(length), Numbered, seven, block);
    line = text;
}

// `faults` faults at distinct random characters (at most one per character):
// a flipped bit, or with `drops` a dropped character instead.
std::string damage(const std::string& line, int faults, int drops)
{
    std::string out = line;
    std::string hit(out.size(), 0);
    for (int f = 0; f < faults; ++f) {
        size_t at;
        do
            at = next() % out.size();
        while (hit[at]);
        hit[at] = 1;
        if (drops)
            hit[at] = 2;
        else
            out[at] = static_cast<char>(out[at] ^ (1 << (next() % 8)));
    }
    std::string kept;
    for (size_t i = 0; i < out.size(); ++i)
        if (hit[i] != 2)
            kept += out[i];
    return kept;
}

}  // namespace

int main(int argc, char** argv)
{
    const long trials = argc > 1 ? std::atol(argv[1]) : 2000000;
    std::printf("%-7s %-6s %-5s %6s %10s %10s %12s\n", "coding", "line", "fault", "faults", "lines", "passed",
                "per million");
    for (int seven = 0; seven <= 1; ++seven) {
        for (Message m : {data_block, ack}) {
            for (int drops = 0; drops <= 1; ++drops) {
                for (int faults : {1, 2, 3, 4, 8}) {
                    long passed = 0;
                    // An ACK line has 7 characters: no more faults than that.
                    if (m == ack && faults > 7)
                        continue;
                    for (long t = 0; t < trials; ++t) {
                        Packet sent, got;
                        std::string line;
                        make_line(m, seven, sent, line);
                        std::string bad = damage(line, faults, drops);
                        int16_t r = seven ? decode_seven(bad.c_str(), got) : decode_six(bad.c_str(), got);
                        if (r == 0 && std::memcmp(sent.raw, got.raw, static_cast<size_t>(sent.length()) + 3) != 0)
                            ++passed;
                    }
                    std::printf("%-7s %-6s %-5s %6d %10ld %10ld %12.1f\n", seven ? "seven" : "six",
                                m == data_block ? "data" : "ack", drops ? "drop" : "flip", faults, trials, passed,
                                1e6 * static_cast<double>(passed) / static_cast<double>(trials));
                    std::fflush(stdout);
                }
            }
        }
    }
    return 0;
}

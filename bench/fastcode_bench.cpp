// The fast mode's line coder alone: encode and decode of whole 8000-byte
// frames of random bytes, and the CRC-32, each timed for about half a second
// (or SECONDS given as the first argument).
//
//   build/release/bench/fastcode-bench [SECONDS]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "packet/fastcode.h"

namespace {

enum { frames = 16, payload = fast_frame_limit - fast_crc_bytes };

uint8_t frame[frames][fast_frame_limit];
char line[frames][fast_frame_limit + fast_frame_limit / fast_group_bytes + 2];
uint8_t back[fast_frame_limit];
uint8_t crc_buf[1 << 20];

double now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void fill(uint8_t* p, size_t n, uint32_t* seed)
{
    for (size_t i = 0; i < n; ++i) {
        *seed = *seed * 1103515245u + 12345u;
        p[i] = static_cast<uint8_t>(*seed >> 23);
    }
}

// Runs step(i) for i = 0, 1, ... until the time is up; returns bytes per second.
template <class Step>
double rate(double seconds, double bytes_per_step, Step step)
{
    long steps = 0;
    const double start = now();
    double t = start;
    while (t - start < seconds) {
        for (int i = 0; i < 64; ++i)
            step(steps++);
        t = now();
    }
    return bytes_per_step * static_cast<double>(steps) / (t - start);
}

}  // namespace

int main(int argc, char** argv)
{
    const double seconds = argc > 1 ? std::atof(argv[1]) : 0.5;
    uint32_t seed = 1;
    for (int f = 0; f < frames; ++f)
        fill(frame[f], payload, &seed);
    fill(crc_buf, sizeof crc_buf, &seed);

    for (int f = 0; f < frames; ++f)
        fast_encode(frame[f], payload, line[f]);
    for (int f = 0; f < frames; ++f)
        if (fast_decode(line[f], back) != payload || std::memcmp(back, frame[f], payload) != 0) {
            std::fprintf(stderr, "fastcode-bench: frame %d does not come back\n", f);
            return 1;
        }

    volatile uint32_t sink = 0;
    const double enc = rate(seconds, payload, [&](long i) { sink = sink + fast_encode(frame[i % frames], payload, line[i % frames]); });
    const double dec = rate(seconds, payload, [&](long i) { sink = sink + fast_decode(line[i % frames], back); });
    const double crc = rate(seconds, sizeof crc_buf, [&](long) { sink = sink + crc32_bytes(crc_buf, sizeof crc_buf); });
    std::printf("encode %8.1f MB/s  (frames of %d bytes)\n", enc / 1e6, payload);
    std::printf("decode %8.1f MB/s\n", dec / 1e6);
    std::printf("crc32  %8.1f MB/s\n", crc / 1e6);
    return 0;
}

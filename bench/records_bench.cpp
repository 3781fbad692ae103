// The fast mode's records as the sender makes them: a file cut into blocks
// of 4091 bytes (a 4096-byte block less the record header), each through
// record_encode in order, for random data, English text, programs and
// files compressed already. Prints the CPU seconds of the encoding (the best
// of REPEATS runs) and the bytes out; the stream is decoded once afterwards
// to check it comes back, and the CPU of that decoding is printed too.
//
//   build/release/bench/records-bench [-m zstd|deflate] [-l LEVEL] [-p PREFIX_KIB]
//       [-q PREFIX_POOR_KIB] [-w SAVING] [-k GIVE_UP] [-n TRY_EVERY] [-r REPEATS]
//
// -m is the method (zstd unless told); a -l after it sets that method's level.
// The options override the sender's tuning (RecordTuning in
// transfer/records.h); without them it runs as the sender does. The sender
// as it was before that tuning: -q 64 -k 0.
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "host/compress_deflate.h"
#include "host/compress_zstd.h"
#include "transfer/fast.h"
#include "transfer/records.h"
#include "transfer/session.h"

// The bench's one session, as a sender's.
static Session& bench_session()
{
    static Session s;
    static const int started = (session_start(s), 0);
    (void)started;
    return s;
}

namespace {

using Bytes = std::vector<uint8_t>;

enum { block = fast_block_max - record_header_max };

int method = compress_zstd;

double cpu_seconds()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

void append_file(Bytes& data, const std::string& path, size_t limit)
{
    std::ifstream f(path, std::ios::binary);
    const Bytes b((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    data.insert(data.end(), b.begin(), b.begin() + static_cast<long>(std::min(b.size(), limit - data.size())));
}

std::vector<std::string> sorted_files(const std::string& dir, const std::string& name)
{
    std::vector<std::string> paths;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
        const std::string p = name.empty() ? e.path().string() : (e.path() / name).string();
        if (std::filesystem::is_regular_file(p, ec))
            paths.push_back(p);
    }
    std::sort(paths.begin(), paths.end());
    return paths;
}

Bytes random_bytes(size_t n)
{
    std::mt19937 rng(1984);
    Bytes b(n);
    for (auto& c : b)
        c = static_cast<uint8_t>(rng());
    return b;
}

// The licence texts, then the packages' copyright files, as bench/files.sh.
Bytes text_bytes(size_t n)
{
    Bytes b;
    for (const std::string& p : sorted_files("/usr/share/common-licenses", ""))
        if (b.size() < n)
            append_file(b, p, n);
    for (const std::string& p : sorted_files("/usr/share/doc", "copyright"))
        if (b.size() < n)
            append_file(b, p, n);
    return b;
}

Bytes program_bytes(size_t n)
{
    Bytes b;
    for (const char* p : {"/usr/bin/bash", "/usr/bin/python3", "/usr/bin/perl", "/usr/bin/gdb", "/usr/bin/cmake"})
        if (b.size() < n && std::filesystem::exists(p))
            append_file(b, std::filesystem::canonical(p).string(), n);
    return b;
}

// Files compressed already: barely shrink, a little at each one's start.
Bytes gzip_bytes(size_t n)
{
    Bytes b;
    std::error_code ec;
    std::vector<std::string> paths;
    for (const auto& d : std::filesystem::directory_iterator("/usr/share/man", ec))
        for (const std::string& p : sorted_files(d.path().string(), ""))
            if (p.size() > 3 && p.compare(p.size() - 3, 3, ".gz") == 0)
                paths.push_back(p);
    std::sort(paths.begin(), paths.end());
    for (const std::string& p : paths)
        if (b.size() < n)
            append_file(b, p, n);
    return b;
}

// One pass as the sender makes it; returns the stream's bytes.
size_t encode(const Bytes& data, Bytes* stream)
{
    Session& s = bench_session();
    static uint8_t rec[fast_block_max + record_header_max];
    size_t out = static_cast<size_t>(record_begin(s, rec, 0));
    if (stream)
        stream->assign(rec, rec + out);
    for (size_t at = 0; at < data.size(); at += block) {
        const int n = static_cast<int>(std::min<size_t>(block, data.size() - at));
        const int length = record_encode(s, data.data() + at, n, method, rec);
        out += static_cast<size_t>(length);
        if (stream)
            stream->insert(stream->end(), rec, rec + length);
    }
    return out;
}

bool comes_back(const Bytes& data, const Bytes& stream, double* seconds)
{
    Session& s = bench_session();
    const double start = cpu_seconds();
    records_reset(s);
    Bytes back;
    uint8_t buf[fast_block_max];
    for (size_t at = 0; at < stream.size();) {
        Record r;
        const int took = record_decode(s, stream.data() + at, static_cast<int>(stream.size() - at), buf, r);
        if (took <= 0)
            return false;
        at += static_cast<size_t>(took);
        back.insert(back.end(), buf, buf + r.length);
    }
    *seconds = cpu_seconds() - start;
    return back == data;
}

int run(const char* name, const Bytes& data, int repeats)
{
    double best = 1e9;
    size_t out = 0;
    Bytes stream;
    for (int i = 0; i < repeats; ++i) {
        const double start = cpu_seconds();
        out = encode(data, i == 0 ? &stream : nullptr);
        best = std::min(best, cpu_seconds() - start);
    }
    double decode = 0;
    const bool ok = comes_back(data, stream, &decode);
    std::printf("%-8s %10zu in %10zu out  %5.3f : 1  %6.3f s CPU  %7.1f MB/s  decoding %6.3f s%s\n", name,
                data.size(), out, static_cast<double>(data.size()) / static_cast<double>(out), best,
                static_cast<double>(data.size()) / best / 1e6, decode, ok ? "" : "  DOES NOT COME BACK");
    return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv)
{
    Session& s = bench_session();
    RecordState& records = s.records;
    RecordTuning& record_tuning = s.record_tuning;
    records.compress[0] = &compress_with_zstd;  // as host_init hands them over
    records.compress[1] = &compress_with_deflate;
    int repeats = 3;
    for (int i = 1; i + 1 < argc; i += 2) {
        const int v = std::atoi(argv[i + 1]);
        if (!std::strcmp(argv[i], "-m") && !std::strcmp(argv[i + 1], "zstd"))
            method = compress_zstd;
        else if (!std::strcmp(argv[i], "-m") && !std::strcmp(argv[i + 1], "deflate"))
            method = compress_deflate;
        else if (!std::strcmp(argv[i], "-l") && method == compress_deflate)
            record_tuning.deflate_level = v;
        else if (!std::strcmp(argv[i], "-l"))
            record_tuning.level = v;
        else if (!std::strcmp(argv[i], "-p"))
            record_tuning.prefix = v * 1024;
        else if (!std::strcmp(argv[i], "-q"))
            record_tuning.prefix_poor = v * 1024;
        else if (!std::strcmp(argv[i], "-w"))
            record_tuning.saving = v;
        else if (!std::strcmp(argv[i], "-k"))
            record_tuning.give_up = v;
        else if (!std::strcmp(argv[i], "-n"))
            record_tuning.try_every = v;
        else if (!std::strcmp(argv[i], "-r"))
            repeats = std::max(v, 1);
        else {
            std::fprintf(stderr, "records-bench: unknown option %s %s\n", argv[i], argv[i + 1]);
            return 2;
        }
    }
    const RecordTuning& t = record_tuning;
    const int deflate = method == compress_deflate;
    std::printf("%s level %d, prefix %d KiB, %d KiB after a block that saved less than 1/%d;"
                " after %d that did not shrink, every %d tried\n",
                deflate ? "deflate" : "zstd", deflate ? t.deflate_level : t.level,
                std::min(t.prefix, deflate ? static_cast<int>(deflate_history) : t.prefix) / 1024,
                t.prefix_poor / 1024, t.saving, t.give_up, t.try_every);
    int bad = 0;
    bad |= run("random", random_bytes(20000000), repeats);
    bad |= run("text", text_bytes(4 << 20), repeats);
    bad |= run("programs", program_bytes(8 << 20), repeats);
    bad |= run("gzip", gzip_bytes(8 << 20), repeats);
    return bad;
}

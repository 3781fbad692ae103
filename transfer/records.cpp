#include "transfer/records.h"

#include <algorithm>
#include <cstring>

#include "packet/log.h"
#include "transfer/fast.h"
#include "transfer/session.h"

// Text needs the whole history (4.6 : 1 against 3.5 with 16 KiB), programs
// gain 2 % by it; data that barely compress gain nothing and cost the most,
// so they get a short prefix and, when they do not shrink at all, are tried
// only now and then (bench/records_bench.cpp). Deflate at zlib's level 6:
// level 1 loses a fifth of the ratio of text, 9 triples the CPU of programs
// for half a percent.
const RecordTuning record_tuning_default = {3, 6, compress_history, 16 * 1024, 8, 4, 8};

void records_reset(Session& s)
{
    RecordState& records = s.records;
    records.kept = 0;
    records.misses = 0;
    records.skipped = 0;
    records.poor = 0;
}

static void remember(Session& s, const uint8_t* data, int n)
{
    RecordState& records = s.records;
    std::memcpy(records.history + records.kept, data, static_cast<size_t>(n));
    records.kept += n;
    if (records.kept > 2 * compress_history) {
        std::memmove(records.history, records.history + records.kept - compress_history, compress_history);
        records.kept = compress_history;
    }
}

// The last limit bytes of the history, or all of it when shorter: the
// prefix the next block is compressed against.
static const uint8_t* prefix(Session& s, int limit, int* size)
{
    RecordState& records = s.records;
    *size = std::min(records.kept, limit);
    return records.history + records.kept - *size;
}

int record_begin(Session& s, uint8_t* out, uint64_t offset)
{
    records_reset(s);
    out[0] = record_start;
    put_u64(out + 1, offset);
    return 9;
}

static int put_raw(const uint8_t* data, int n, uint8_t* out)
{
    out[0] = record_raw;
    out[1] = static_cast<uint8_t>(n >> 8);
    out[2] = static_cast<uint8_t>(n);
    std::memcpy(out + 3, data, static_cast<size_t>(n));
    return 3 + n;
}

// Where the platform's compressor of method is in the set; -1: none.
static int slot(Session& s, int method)
{
    for (int i = 0; i < compress_methods; ++i)
        if (s.records.compress[i] && s.records.compress[i]->method == method)
            return i;
    return -1;
}

int records_can_compress(Session& s, int method) { return slot(s, method) >= 0; }

// zstd where the file uses it, as before deflate came.
int records_method(uint32_t features)
{
    if (features & feature_compress)
        return compress_zstd;
    return features & feature_deflate ? compress_deflate : 0;
}

int record_compressed(int type) { return type == record_zstd || type == record_deflate; }

void records_log_method(Session& s, uint32_t features)
{
    static const char* const names[] = {"raw: no compression", "compressed with zstd", "compressed with deflate"};
    if (features & features_records)
        log_event(s.link, "fast: the file's records %s", names[records_method(features)]);
}

static int record_type(int method) { return method == compress_deflate ? record_deflate : record_zstd; }

// How far back the method's frames reach into the history.
static int reach(int method)
{
    return method == compress_deflate ? std::min<int>(deflate_history, compress_history) : compress_history;
}

// The compressor of method and its context, made at the first block that
// needs it; null when there is none.
static void* context(Session& s, int method, const Compressor** compressor)
{
    RecordState& records = s.records;
    const int i = slot(s, method);
    if (i < 0 || method < 1 || method > compress_methods)
        return nullptr;
    // By method, not by place in the set: a context is its method's workspace.
    void*& c = records.context[method - 1];
    if (!c)
        c = records.compress[i]->make(reach(method));
    *compressor = records.compress[i];
    return c;
}

// Compressed into out + 5; returns the stored length, or 0 when it would
// not be shorter than the raw record.
static int compress_block(Session& s, int method, const uint8_t* data, int n, uint8_t* out)
{
    RecordState& records = s.records;
    RecordTuning& record_tuning = s.record_tuning;
    const Compressor* compressor = nullptr;
    void* c = context(s, method, &compressor);
    if (!c)
        return 0;
    int pre = 0;
    const int want = records.poor ? record_tuning.prefix_poor : record_tuning.prefix;
    const int limit = std::min(want, reach(method));
    const uint8_t* p = prefix(s, std::max(limit, 0), &pre);
    // Worth it only when the record comes out shorter than the raw one,
    // whose header is two bytes shorter.
    const int room = n - 2;
    const int level = method == compress_deflate ? record_tuning.deflate_level : record_tuning.level;
    const int r = compressor->compress(c, level, p, pre, data, n, out + 5, room);
    return r <= 0 || r >= room ? 0 : r;
}

// Whether this block is worth trying: after give_up blocks in a row that
// did not shrink, only every try_every-th is, so that data that do not
// compress cost little CPU and data that do are found again soon.
static int worth_trying(Session& s)
{
    RecordState& records = s.records;
    RecordTuning& record_tuning = s.record_tuning;
    const RecordTuning& t = record_tuning;
    if (t.give_up <= 0 || records.misses < t.give_up || ++records.skipped >= t.try_every) {
        records.skipped = 0;
        return 1;
    }
    return 0;
}

static void tried(Session& s, int n, int stored)
{
    RecordState& records = s.records;
    RecordTuning& record_tuning = s.record_tuning;
    // Against the raw record, two bytes longer in its header.
    const int saved = n - 2 - stored;
    records.misses = stored > 0 ? 0 : records.misses + 1;
    records.poor = stored <= 0 || saved < n / std::max(record_tuning.saving, 1);
}

int record_encode(Session& s, const uint8_t* data, int n, int method, uint8_t* out)
{
    int length = 0;
    int stored = 0;
    if (method && n > 8 && records_can_compress(s, method) && worth_trying(s)) {
        stored = compress_block(s, method, data, n, out);
        tried(s, n, stored);
    }
    if (stored > 0) {
        out[0] = static_cast<uint8_t>(record_type(method));
        out[1] = static_cast<uint8_t>(stored >> 8);
        out[2] = static_cast<uint8_t>(stored);
        out[3] = static_cast<uint8_t>(n >> 8);
        out[4] = static_cast<uint8_t>(n);
        length = 5 + stored;
    } else {
        length = put_raw(data, n, out);
    }
    remember(s, data, n);
    return length;
}

static int u16(const uint8_t* p) { return p[0] << 8 | p[1]; }

// Against all the history the method reaches, whatever part of it the
// sender used.
static int decompress_block(Session& s, int method, const uint8_t* in, int stored, uint8_t* out, int n)
{
    const Compressor* compressor = nullptr;
    void* d = context(s, method, &compressor);
    if (!d)
        return -1;
    int pre = 0;
    const uint8_t* p = prefix(s, reach(method), &pre);
    const int r = compressor->decompress(d, p, pre, in, stored, out, fast_block_max);
    return r == n ? 0 : -1;
}

int record_decode(Session& s, const uint8_t* in, int avail, uint8_t* out, Record& record)
{
    if (avail < 1)
        return 0;
    record.type = in[0];
    record.length = 0;
    record.offset = 0;
    switch (in[0]) {
    case record_start:
        if (avail < 9)
            return 0;
        record.offset = get_u64(in + 1);
        records_reset(s);
        return 9;
    case record_raw: {
        if (avail < 3)
            return 0;
        const int n = u16(in + 1);
        if (n < 1 || n > fast_block_max)
            return -1;
        if (avail < 3 + n)
            return 0;
        std::memcpy(out, in + 3, static_cast<size_t>(n));
        record.length = n;
        remember(s, out, n);
        return 3 + n;
    }
    case record_zstd:
    case record_deflate: {
        if (avail < 5)
            return 0;
        const int stored = u16(in + 1), n = u16(in + 3);
        if (stored < 1 || stored > fast_block_max || n < 1 || n > fast_block_max)
            return -1;
        if (avail < 5 + stored)
            return 0;
        const int method = in[0] == record_deflate ? compress_deflate : compress_zstd;
        if (decompress_block(s, method, in + 5, stored, out, n) < 0)
            return -1;
        record.length = n;
        remember(s, out, n);
        return 5 + stored;
    }
    default:
        return -1;
    }
}

// The fast mode's negotiation and the frames both sides build.
#include "transfer/fast.h"

#include <cstring>

#include "base/options.h"
#include "packet/line.h"
#include "transfer/fast_frames.h"
#include "transfer/protocol.h"
#include "transfer/records.h"
#include "transfer/session.h"
#include "transfer/state.h"

FastState fast_at_start()
{
    FastState f{};
    f.allowed = 1;
    f.batch_allowed = 1;
    f.whole_allowed = 1;
    f.ahead_allowed = size_send_ahead;
    f.compact_allowed = 1;
    return f;
}

uint32_t fast_own_features(Session& s)
{
    Options& opt = s.base.opt;
    uint32_t f = feature_paths;
    // Without a compressor of the platform's, as with option z.
    if (!opt.no_compress && records_can_compress(s, compress_zstd))
        f |= feature_compress;
    if (!opt.no_compress && records_can_compress(s, compress_deflate))
        f |= feature_deflate;
    if (!opt.no_resume)
        f |= feature_resume;
    if (s.fast.batch_allowed)
        f |= feature_batch;
    if (s.fast.batch_allowed && s.fast.whole_allowed)
        f |= feature_whole;
    if (s.fast.batch_allowed && s.fast.ahead_allowed)
        f |= feature_ahead;
    if (s.fast.batch_allowed && s.fast.compact_allowed)
        f |= feature_compact;
    return f;
}

uint32_t fast_file_features(Session& s)
{
    uint32_t f = s.fast.peer.features & fast_own_features(s) & features_records;
    // One method a file: zstd where both ends have it, else deflate.
    if (f & feature_compress)
        f &= ~static_cast<uint32_t>(feature_deflate);
    return f;
}

// ---- The offer item ----------------------------------------------------------
// marker, version, count, then count groups; a group is one byte 0x80 | 7
// bits, and a number of k groups is written most significant group first.

enum { item_groups = 10 };

static uint8_t* put_groups(uint8_t* p, uint32_t v, int k)
{
    for (int i = k - 1; i >= 0; --i)
        *p++ = static_cast<uint8_t>(0x80 | ((v >> (7 * i)) & 0x7f));
    return p;
}

static uint32_t get_groups(const uint8_t* p, int k)
{
    uint32_t v = 0;
    for (int i = 0; i < k; ++i)
        v = v << 7 | (p[i] & 0x7f);
    return v;
}

int fast_offer_item(Session& s, uint8_t* payload, int length)
{
    FastState& fast = s.fast;
    uint8_t* p = payload + length;
    *p++ = fast_marker;
    p = put_groups(p, fast_version, 1);
    p = put_groups(p, item_groups, 1);
    p = put_groups(p, fast.exchange, 3);
    p = put_groups(p, fast.last_verdict, 1);
    p = put_groups(p, fast_window_default / 1024, 2);
    p = put_groups(p, fast_block_max, 2);
    p = put_groups(p, fast_own_features(s), 2);
    return static_cast<int>(p - payload);
}

// Read as the original sender reads an offer, item by item: "W" and "G" take
// the byte after them, and our item begins with the marker.
void fast_read_offer(const uint8_t* payload, int length, FastPeer& peer)
{
    std::memset(&peer, 0, sizeof peer);
    int i = 0;
    while (i < length && payload[i] != fast_marker)
        i += (payload[i] == 'W' || payload[i] == 'G') && i + 1 < length ? 2 : 1;
    if (i >= length)
        return;
    const uint8_t* p = payload + i + 1;
    const int left = length - i - 1;
    for (int k = 0; k < left; ++k)
        if (!(p[k] & 0x80))
            return;  // not ours
    if (left < 2)
        return;
    const int count = static_cast<int>(get_groups(p + 1, 1));
    peer.version = static_cast<int>(get_groups(p, 1));
    if (count + 2 > left || count < item_groups || peer.version < 1)
        return;
    p += 2;
    peer.exchange = get_groups(p, 3);
    peer.previous_verdict = static_cast<int>(get_groups(p + 3, 1));
    peer.window = static_cast<int32_t>(get_groups(p + 4, 2)) * 1024;
    peer.block_max = static_cast<int32_t>(get_groups(p + 6, 2));
    peer.features = get_groups(p + 8, 2);
    peer.offered = peer.window >= fast_block_min && peer.block_max >= fast_block_min;
}

// ---- The header extension ----------------------------------------------------
// marker, version, then fields of type, length and value.

int fast_batch_going(Session& s) { return s.fast.batch; }

int fast_header_extension(Session& s, uint8_t* payload, int length, int limit)
{
    FastState& fast = s.fast;
    const int added = 2 + 2 + 4;
    if (length + added > limit)
        return -1;
    uint8_t* p = payload + length;
    *p++ = fast_marker;
    *p++ = fast_version;
    FieldWriter w{p, 0};
    field_put_u32(w, meta_exchange, fast.exchange);
    return length + added;
}

int fast_read_header(const uint8_t* payload, int length, uint32_t* exchange)
{
    // After the name, the size, the mode byte and the "G".
    const void* nul = std::memchr(payload, 0, static_cast<size_t>(length));
    if (!nul)
        return 0;
    int at = static_cast<int>(static_cast<const uint8_t*>(nul) - payload) + 1;
    const void* nul2 = at < length ? std::memchr(payload + at, 0, static_cast<size_t>(length - at)) : nullptr;
    if (!nul2)
        return 0;
    at = static_cast<int>(static_cast<const uint8_t*>(nul2) - payload) + 1;
    if (at + 4 > length || payload[at + 1] != 'G' || payload[at + 2] != fast_marker || payload[at + 3] < 1)
        return 0;
    int found = 0;
    FieldReader fields = field_reader(payload + at + 4, length - at - 4);
    for (Field field; field_next(fields, field);) {
        if (field.type == meta_exchange && field.length == 4) {
            *exchange = get_u32(field.value);
            found = 1;
        }
    }
    return found;
}

// ---- Frames --------------------------------------------------------------------

void put_u32(uint8_t* p, uint32_t v)
{
    for (int i = 3; i >= 0; --i, v >>= 8)
        p[i] = static_cast<uint8_t>(v);
}

void put_u64(uint8_t* p, uint64_t v)
{
    for (int i = 7; i >= 0; --i, v >>= 8)
        p[i] = static_cast<uint8_t>(v);
}

uint32_t get_u32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}

uint64_t get_u64(const uint8_t* p) { return static_cast<uint64_t>(get_u32(p)) << 32 | get_u32(p + 4); }

void send_frame(Session& s, uint8_t* frame, int n)
{
    FastState& fast = s.fast;
    char (&line)[fast_line_limit + 1] = fast.send_line;
    fast_encode(frame, n, line);
    send_fast_line(s.link, line, frame, n);
}

void send_fast_terminate(Session& s)
{
    TransferState& xfer = s.xfer;
    // A CR first: a long line of ours that was cut must not swallow it.
    send_line(s.link, "", xfer.seven_bit_active);
    uint8_t frame[8];
    send_frame(s, frame, terminate_encode(frame));
    Packet packet;
    char line[line_bytes];
    build_terminate(s.base, packet, line, xfer.seven_bit_active);
    send_line(s.link, line, xfer.seven_bit_active);
}

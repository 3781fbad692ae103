// The fast mode's frames in and out of bytes, and the fields of the
// metadata and the header extension.
#include "transfer/fast_frames.h"

#include <cstring>

// Turns frame structs into the bytes that go on the line and back. Byte 0 is the type, and all
// frames but the terminate one go on with a big-endian 32-bit number in bytes 1 to 4. Decoders
// check type and least length before reading further, and what varies in length (fields, data,
// reason) is handed out as a pointer into the frame, so the frame's buffer must stay unchanged
// while the struct is in use. The field reader and writer at the end work on the bytes behind a
// metadata frame's fixed part. Nothing is kept here between calls.
int frame_type(const uint8_t* f, int n) { return n >= 1 ? f[0] : -1; }

// The length is tested first, so f[0] is not read for an empty frame or for a negative length
// passed on from a failed decode.
static int is_frame(const uint8_t* f, int n, uint8_t type, int least) { return n >= least && f[0] == type; }

// The type and a 32-bit number: how most frames begin.
static int put_head(uint8_t type, uint32_t exchange, uint8_t* out)
{
    out[0] = type;
    put_u32(out + 1, exchange);
    // This is the whole length only for frames with nothing more to write here; the others ignore
    // it and return their own.
    return 5;
}

int meta_encode(const MetaFrame& m, uint8_t* out) { return put_head(frame_meta, m.exchange, out); }

int meta_decode(const uint8_t* f, int n, MetaFrame& m)
{
    if (!is_frame(f, n, frame_meta, meta_fixed_length))
        return -1;
    m.exchange = get_u32(f + 1);
    m.fields = f + meta_fixed_length;
    // 0 when no fields follow; m.fields then points just past the frame and must not be read.
    m.fields_length = n - meta_fixed_length;
    return 0;
}

int taken_encode(const TakenFrame& h, uint8_t* out)
{
    put_head(frame_taken, h.exchange, out);
    put_u64(out + 5, h.begin);
    put_u32(out + 13, h.begin_crc);
    return taken_length;
}

int taken_decode(const uint8_t* f, int n, TakenFrame& h)
{
    if (!is_frame(f, n, frame_taken, taken_length))
        return -1;
    h.exchange = get_u32(f + 1);
    h.begin = get_u64(f + 5);
    h.begin_crc = get_u32(f + 13);
    return 0;
}

int taken_encode_batch(const TakenFrame& h, uint8_t previous_verdict, uint8_t* out)
{
    const int n = taken_encode(h, out);
    // Lands at index 17 and makes the frame 18 bytes; taken_decode still reads it, since it tests
    // only for a least length.
    out[n] = previous_verdict;
    return n + 1;
}

int taken_previous_verdict(const uint8_t* f, int n)
{
    // A verdict is a byte, 0 to 255, so -1 cannot be mistaken for one.
    return is_frame(f, n, frame_taken, taken_length + 1) ? f[taken_length] : -1;
}

int data_encode(const DataFrame& d, uint8_t* out) { return put_head(frame_data, d.offset, out); }

int data_decode(const uint8_t* f, int n, DataFrame& d)
{
    // The 1 added refuses a header without data, so d.length is at least 1 on success.
    if (!is_frame(f, n, frame_data, data_header_length + 1))
        return -1;
    d.offset = get_u32(f + 1);
    d.data = f + data_header_length;
    d.length = n - data_header_length;
    return 0;
}

int ahead_encode(const AheadFrame& p, uint8_t* out)
{
    put_head(frame_ahead, p.exchange, out);
    put_u32(out + 5, p.offset);
    return ahead_header_length;
}

int ahead_decode(const uint8_t* f, int n, AheadFrame& p)
{
    if (!is_frame(f, n, frame_ahead, ahead_header_length + 1))
        return -1;
    p.exchange = get_u32(f + 1);
    p.offset = get_u32(f + 5);
    p.data = f + ahead_header_length;
    p.length = n - ahead_header_length;
    return 0;
}

int ack_encode(const AckFrame& a, uint8_t* out)
{
    put_head(frame_ack, a.upto, out);
    // The count shares its byte with two flags, and the mask keeps it out of their bits. The loop
    // below goes by the unmasked count, so that must fit both the mask and the arrays.
    out[5] = static_cast<uint8_t>((a.count & ack_count_mask) | (a.quiet ? ack_quiet_flag : 0) |
                                  (a.damaged ? ack_damaged_flag : 0));
    uint8_t* p = out + ack_fixed_length;
    for (int r = 0; r < a.count; ++r, p += ack_range_length) {
        put_u32(p, a.start[r]);
        put_u32(p + 4, a.end[r]);
    }
    return static_cast<int>(p - out);
}

int ack_decode(const uint8_t* f, int n, AckFrame& a)
{
    if (!is_frame(f, n, frame_ack, ack_fixed_length))
        return -1;
    a.upto = get_u32(f + 1);
    a.quiet = (f[5] & ack_quiet_flag) != 0;
    a.damaged = (f[5] & ack_damaged_flag) != 0;
    a.count = f[5] & ack_count_mask;
    // Must come before the length test and the loop, as it keeps the writes inside the arrays. A
    // count above 8 becomes 8, which needs 6 + 8 x 8 = 70 bytes; ranges after those are ignored.
    if (a.count > ack_ranges_read)
        a.count = ack_ranges_read;
    // The struct is partly filled by now, so it must not be used after -1.
    if (n < ack_fixed_length + ack_range_length * a.count)
        return -1;
    const uint8_t* p = f + ack_fixed_length;
    for (int r = 0; r < a.count; ++r, p += ack_range_length) {
        a.start[r] = get_u32(p);
        a.end[r] = get_u32(p + 4);
    }
    return 0;
}

int end_encode(const EndFrame& e, uint8_t* out)
{
    put_head(frame_end, e.offset, out);
    put_u64(out + 5, e.length);
    put_u32(out + 13, e.crc);
    return end_length;
}

int end_decode(const uint8_t* f, int n, EndFrame& e)
{
    if (!is_frame(f, n, frame_end, end_length))
        return -1;
    e.offset = get_u32(f + 1);
    e.length = get_u64(f + 5);
    e.crc = get_u32(f + 13);
    return 0;
}

int end_encode_batch(const EndFrame& e, uint32_t exchange, uint8_t* out)
{
    const int n = end_encode(e, out);
    put_u32(out + n, exchange);
    return n + 4;
}

int end_exchange(const uint8_t* f, int n, uint32_t* exchange)
{
    // A frame of the plain 17 bytes gives -1 and leaves *exchange alone; on_end then takes it as
    // the current file's.
    if (!is_frame(f, n, frame_end, end_length + 4))
        return -1;
    *exchange = get_u32(f + end_length);
    return 0;
}

int result_encode(const ResultFrame& r, uint8_t* out)
{
    put_head(frame_result, r.exchange, out);
    out[5] = r.verdict;
    // Without a reason the length given is ignored, and the frame is its 6 fixed bytes.
    int n = r.reason ? r.reason_length : 0;
    if (n > refusal_reason_max)
        n = refusal_reason_max;
    if (n > 0)
        std::memcpy(out + result_fixed_length, r.reason, static_cast<size_t>(n));
    return result_fixed_length + n;
}

int result_decode(const uint8_t* f, int n, ResultFrame& r)
{
    if (!is_frame(f, n, frame_result, result_fixed_length))
        return -1;
    r.exchange = get_u32(f + 1);
    r.verdict = f[5];
    r.reason = reinterpret_cast<const char*>(f + result_fixed_length);
    r.reason_length = n - result_fixed_length;
    return 0;
}

int done_encode(const DoneFrame& y, uint8_t* out) { return put_head(frame_done, y.exchange, out); }

int done_decode(const uint8_t* f, int n, DoneFrame& y)
{
    if (!is_frame(f, n, frame_done, done_length))
        return -1;
    y.exchange = get_u32(f + 1);
    return 0;
}

int bye_encode(const ByeFrame& b, uint8_t* out) { return put_head(frame_bye, b.exchange, out); }

int bye_decode(const uint8_t* f, int n, ByeFrame& b)
{
    if (!is_frame(f, n, frame_bye, bye_length))
        return -1;
    b.exchange = get_u32(f + 1);
    return 0;
}

int terminate_encode(uint8_t* out)
{
    out[0] = frame_terminate;
    return terminate_length;
}

int terminate_decode(const uint8_t* f, int n) { return is_frame(f, n, frame_terminate, terminate_length) ? 0 : -1; }

// ---- Fields ----------------------------------------------------------------------

FieldReader field_reader(const uint8_t* p, int length) { return FieldReader{p, length, 0}; }

int field_next(FieldReader& r, Field& field)
{
    if (r.at + 2 > r.length)
        return 0;
    const int len = r.p[r.at + 1];
    // With length 10 and at 6, a value of 3 bytes would end at 11, so the walk stops. r.at stays
    // where it is, and further calls return 0 too.
    if (r.at + 2 + len > r.length)
        return 0;
    field.type = r.p[r.at];
    field.length = static_cast<uint8_t>(len);
    field.value = r.p + r.at + 2;
    r.at += 2 + len;
    // What follows a file's CRC-32 in its metadata is its stream, no fields.
    if (field.type == meta_whole)
        r.at = r.length;
    return 1;
}

// Writes at w.length, which need not start at 0: expand_meta begins behind the frame's fixed part.
// The length is stored in one byte, so a value can have at most 255.
void field_put(FieldWriter& w, uint8_t type, const void* value, int length)
{
    w.p[w.length] = type;
    w.p[w.length + 1] = static_cast<uint8_t>(length);
    if (length > 0)
        std::memcpy(w.p + w.length + 2, value, static_cast<size_t>(length));
    w.length += 2 + length;
}

void field_put_u32(FieldWriter& w, uint8_t type, uint32_t v)
{
    uint8_t b[4];
    put_u32(b, v);
    // Adds 6 bytes in all, the 6 that expand_meta counts when it checks for room.
    field_put(w, type, b, 4);
}

void field_put_u64(FieldWriter& w, uint8_t type, uint64_t v)
{
    uint8_t b[8];
    put_u64(b, v);
    field_put(w, type, b, 8);
}

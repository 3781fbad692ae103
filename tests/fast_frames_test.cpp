// The frames' decoders refuse what is shorter than its layout or of
// another type, and take what is longer; the fields' walker stops at a field
// that runs past its buffer. The bytes themselves are the documents' worked
// examples (fast_doc_test).
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "transfer/fast_frames.h"

namespace {

// Decodes a frame of type into its struct, whatever it is.
int decode_any(const uint8_t* f, int n)
{
    MetaFrame m;
    TakenFrame h;
    DataFrame d;
    AckFrame a;
    EndFrame e;
    ResultFrame r;
    DoneFrame y;
    ByeFrame b;
    // A short frame may be turned down here, as no known type, or by its decoder. Both give -1, so
    // the callers need not tell them apart.
    switch (frame_type(f, n)) {
    case frame_meta: return meta_decode(f, n, m);
    case frame_taken: return taken_decode(f, n, h);
    case frame_data: return data_decode(f, n, d);
    case frame_ack: return ack_decode(f, n, a);
    case frame_end: return end_decode(f, n, e);
    case frame_result: return result_decode(f, n, r);
    case frame_done: return done_decode(f, n, y);
    case frame_bye: return bye_decode(f, n, b);
    case frame_terminate: return terminate_decode(f, n);
    default: return -1;
    }
}

TEST(FastFrames, EachIsTakenFromItsLayoutsLengthOnAndRefusedShorter)
{
    struct Case {
        uint8_t type;
        uint8_t count_byte;  // byte 5, for an A
        // The shortest length that decodes. An ACK's grows with the ranges counted in byte 5, 8
        // bytes each after the fixed 6: two ranges need 6 + 2 * 8 = 22, and the quiet flag in the
        // same byte must not add to that.
        int least;
    } cases[] = {
        {frame_meta, 0, 5},
        {frame_taken, 0, 17},
        {frame_data, 0, 6},  // one data byte at least
        {frame_ack, 0, 6},
        {frame_ack, 2 | ack_quiet_flag, 22},
        {frame_ack, ack_count_mask, 6 + 8 * 8},  // a count above 8 is read as 8
        {frame_end, 0, 17},
        {frame_result, 0, 6},
        {frame_done, 0, 5},
        {frame_bye, 0, 5},
        {frame_terminate, 0, 1},
    };
    for (const Case& c : cases) {
        // Only the n passed on makes a frame short. The array keeps its 128 bytes, zero where not
        // set, so even the longest length tried, 70 + 2, stays inside it.
        uint8_t f[128] = {c.type, 0, 0, 0, 0, c.count_byte};
        for (int n = 0; n < c.least; ++n)
            EXPECT_EQ(decode_any(f, n), -1) << c.type << " of " << n << " bytes";
        for (int n = c.least; n < c.least + 3; ++n)
            EXPECT_EQ(decode_any(f, n), 0) << c.type << " of " << n << " bytes";
    }
}

TEST(FastFrames, ADecoderRefusesAnotherType)
{
    uint8_t f[32] = {frame_end};
    TakenFrame h;
    // 17 bytes are enough for either layout, so only the type byte can cause the refusal.
    EXPECT_EQ(taken_decode(f, 17, h), -1);
    DoneFrame y;
    f[0] = frame_bye;
    // Both types take 5 bytes, so again the length cannot be the reason.
    EXPECT_EQ(done_decode(f, 5, y), -1);
    EXPECT_EQ(terminate_decode(f, 5), -1);
}

TEST(FastFrames, WhatIsEncodedIsDecoded)
{
    uint8_t f[fast_frame_limit];
    AckFrame a{};
    a.upto = 0x11223344;
    a.quiet = 1;
    a.count = 3;
    // The ranges are 0x100 to 0x180, 0x200 to 0x280 and 0x300 to 0x380: no two share a value, so
    // one read from the wrong slot shows.
    for (int r = 0; r < 3; ++r) {
        a.start[r] = 0x100u * static_cast<uint32_t>(r + 1);
        a.end[r] = a.start[r] + 0x80;
    }
    AckFrame back{};
    // The encoder returns the frame's length. As an argument it is evaluated before the decoder
    // runs, so f is filled by then.
    ASSERT_EQ(ack_decode(f, ack_encode(a, f), back), 0);
    EXPECT_EQ(back.upto, a.upto);
    EXPECT_EQ(back.quiet, 1);
    EXPECT_EQ(back.damaged, 0);
    ASSERT_EQ(back.count, 3);
    EXPECT_EQ(back.start[2], a.start[2]);
    EXPECT_EQ(back.end[2], a.end[2]);

    TakenFrame h{7, 0x0102030405060708ull, 0xdeadbeef}, hb{};
    ASSERT_EQ(taken_decode(f, taken_encode(h, f), hb), 0);
    EXPECT_EQ(hb.exchange, 7u);
    EXPECT_EQ(hb.begin, h.begin);
    EXPECT_EQ(hb.begin_crc, h.begin_crc);

    // The length needs more than 32 bits and the offset nearly all of its 32, so a field cut short
    // on the way would not compare equal.
    EndFrame e{0xfffffff0u, 1ull << 40, 0x12345678}, eb{};
    ASSERT_EQ(end_decode(f, end_encode(e, f), eb), 0);
    EXPECT_EQ(eb.offset, e.offset);
    EXPECT_EQ(eb.length, e.length);
    EXPECT_EQ(eb.crc, e.crc);

    const uint8_t bytes[3] = {1, 2, 3};
    // The encoder's return value is where the data start; the bytes themselves are copied in
    // behind it by the caller.
    const int head = data_encode(DataFrame{42, bytes, 3}, f);
    std::memcpy(f + head, bytes, 3);
    DataFrame d{};
    ASSERT_EQ(data_decode(f, head + 3, d), 0);
    EXPECT_EQ(d.offset, 42u);
    // No length is sent with the data: it is what the frame holds after its head, here head + 3 -
    // head.
    ASSERT_EQ(d.length, 3);
    EXPECT_EQ(std::memcmp(d.data, bytes, 3), 0);
}

TEST(FastFrames, ARefusalsReasonIsCutToItsMost)
{
    // The characters have no closing zero, so the reason's end is known only from the length
    // given.
    std::vector<char> reason(refusal_reason_max + 50, 'x');
    uint8_t f[fast_frame_limit];
    const int n = result_encode(ResultFrame{1, verdict_refused, reason.data(), static_cast<int>(reason.size())}, f);
    EXPECT_EQ(n, result_fixed_length + refusal_reason_max);
    ResultFrame r{};
    ASSERT_EQ(result_decode(f, n, r), 0);
    EXPECT_EQ(r.verdict, verdict_refused);
    EXPECT_EQ(r.reason_length, refusal_reason_max);
}

TEST(FastFields, TheWalkerStopsAtAFieldRunningPastItsBuffer)
{
    struct Case {
        const char* what;
        // A field is a type byte, a length byte and that many value bytes. In {2, 1, 0xaa, 3, 5,
        // 'a', 'b'} the second claims 5 bytes where 2 are left, so only type 2 is read.
        std::vector<uint8_t> bytes;
        std::vector<int> types;  // of the fields read, in order
    } cases[] = {
        {"none", {}, {}},
        {"one byte left", {5}, {}},
        {"empty fields", {8, 0, 9, 0}, {8, 9}},
        {"one after another", {2, 1, 0xaa, 3, 2, 'a', 'b'}, {2, 3}},
        {"the last runs past", {2, 1, 0xaa, 3, 5, 'a', 'b'}, {2}},
        {"a length byte missing", {2, 1, 0xaa, 3}, {2}},
        {"unknown types read all the same", {200, 1, 0, 201, 0}, {200, 201}},
    };
    for (const Case& c : cases) {
        FieldReader r = field_reader(c.bytes.data(), static_cast<int>(c.bytes.size()));
        std::vector<int> got;
        for (Field f; field_next(r, f);) {
            got.push_back(f.type);
            // Equality is allowed: the value of an empty last field starts right at the buffer's
            // end.
            EXPECT_LE(f.value + f.length, c.bytes.data() + c.bytes.size()) << c.what;
        }
        EXPECT_EQ(got, c.types) << c.what;
    }
}

TEST(FastFields, WhatIsWrittenIsWalked)
{
    uint8_t buf[64];
    FieldWriter w{buf, 0};
    field_put_u64(w, meta_size, 0x0102030405060708ull);
    field_put(w, meta_name, "ab", 2);
    field_put(w, meta_refusal, nullptr, 0);
    // Each field costs 2 bytes before its value: 2 + 8, 2 + 2 and 2 + 0.
    EXPECT_EQ(w.length, 10 + 4 + 2);
    // The reader gets the written length, not the buffer's 64, as the bytes after it were never
    // set and could pass for fields.
    FieldReader r = field_reader(buf, w.length);
    Field f;
    ASSERT_TRUE(field_next(r, f));
    EXPECT_EQ(f.type, meta_size);
    EXPECT_EQ(get_u64(f.value), 0x0102030405060708ull);
    ASSERT_TRUE(field_next(r, f));
    EXPECT_EQ(f.length, 2);
    EXPECT_EQ(std::memcmp(f.value, "ab", 2), 0);
    ASSERT_TRUE(field_next(r, f));
    EXPECT_EQ(f.type, meta_refusal);
    EXPECT_EQ(f.length, 0);
    EXPECT_FALSE(field_next(r, f));
}

}  // namespace

// The fast mode's frames as plain structs (doc/fast-mode.md, "Frames"), and
// the fields of the metadata and the header extension. Each encode writes
// the frame without its CRC and returns its length; each decode reads a
// frame without its CRC and returns 0, or -1 when it is not of its type or
// shorter than its layout (bytes beyond the layout are ignored). Numbers in
// frames are big-endian; stream offsets are the low 32 bits, widened by
// the side that reads them.
#pragma once
#include <cstdint>

#include "transfer/fast.h"

enum {
    meta_fixed_length = 5,    // then the fields
    taken_length = 17,
    data_header_length = 5,   // then the data, 1 byte or more
    ahead_header_length = 9,  // P: then the data, 1 byte or more
    ack_fixed_length = 6,     // then count x 8
    ack_range_length = 8,
    ack_ranges_sent = 4,      // a receiver of ours names at most the lowest four
    ack_ranges_read = 8,      // a larger count is taken as this
    end_length = 17,
    result_fixed_length = 6,  // then the reason of a refusal
    done_length = 5,
    bye_length = 5,
    terminate_length = 1,
};

// The type of a frame, or -1 for an empty one.
int frame_type(const uint8_t* f, int n);

// M: its fixed part; the fields follow it.
struct MetaFrame {
    uint32_t exchange;
    const uint8_t* fields;  // decode: into the frame read
    int fields_length;
};
int meta_encode(const MetaFrame& m, uint8_t* out);  // the fixed part only
int meta_decode(const uint8_t* f, int n, MetaFrame& m);

// H: the file is open, and where its stream begins.
struct TakenFrame {
    uint32_t exchange;
    uint64_t begin;      // bytes of the file the receiver holds
    uint32_t begin_crc;  // their CRC-32
};
int taken_encode(const TakenFrame& h, uint8_t* out);
int taken_decode(const uint8_t* f, int n, TakenFrame& h);
// In a batch H carries one byte beyond its layout: the verdict on the
// exchange before it (verdict_none for the batch's first file). Returns the
// frame's length; the reader returns -1 when the byte is not there.
int taken_encode_batch(const TakenFrame& h, uint8_t previous_verdict, uint8_t* out);
int taken_previous_verdict(const uint8_t* f, int n);

// D: its header; the data follow it.
struct DataFrame {
    uint32_t offset;
    const uint8_t* data;  // decode: into the frame read
    int length;
};
int data_encode(const DataFrame& d, uint8_t* out);  // the header only
int data_decode(const uint8_t* f, int n, DataFrame& d);

// P: stream bytes of the exchange's file sent before its H came.
struct AheadFrame {
    uint32_t exchange;
    uint32_t offset;
    const uint8_t* data;  // decode: into the frame read
    int length;
};
int ahead_encode(const AheadFrame& p, uint8_t* out);  // the header only
int ahead_decode(const uint8_t* f, int n, AheadFrame& p);

// A: every stream byte before upto has come, and the ranges held beyond.
struct AckFrame {
    uint32_t upto;
    int quiet;    // the receiver has heard nothing for a while
    int damaged;  // a line that failed its check has come
    int count;    // encode: at most ack_count_mask; decode: at most ack_ranges_read
    uint32_t start[ack_ranges_read], end[ack_ranges_read];
};
int ack_encode(const AckFrame& a, uint8_t* out);
int ack_decode(const uint8_t* f, int n, AckFrame& a);

// E: the end of the file.
struct EndFrame {
    uint32_t offset;  // the stream's end
    uint64_t length;  // of the file
    uint32_t crc;     // of the whole file
};
int end_encode(const EndFrame& e, uint8_t* out);
int end_decode(const uint8_t* f, int n, EndFrame& e);
// In a batch E carries its exchange in four bytes beyond its layout.
// The reader returns 0 and the number, or -1 when they are not there.
int end_encode_batch(const EndFrame& e, uint32_t exchange, uint8_t* out);
int end_exchange(const uint8_t* f, int n, uint32_t* exchange);

// F: the verdict on a file, and why it was refused.
struct ResultFrame {
    uint32_t exchange;
    uint8_t verdict;
    const char* reason;  // encode: cut to refusal_reason_max; decode: into the frame read, not terminated
    int reason_length;
};
int result_encode(const ResultFrame& r, uint8_t* out);
int result_decode(const uint8_t* f, int n, ResultFrame& r);

// Y and B: the end of the transfer, taken and confirmed.
struct DoneFrame {
    uint32_t exchange;
};
int done_encode(const DoneFrame& y, uint8_t* out);
int done_decode(const uint8_t* f, int n, DoneFrame& y);
struct ByeFrame {
    uint32_t exchange;
};
int bye_encode(const ByeFrame& b, uint8_t* out);
int bye_decode(const uint8_t* f, int n, ByeFrame& b);

// T: gives up.
int terminate_encode(uint8_t* out);
int terminate_decode(const uint8_t* f, int n);

// ---- Fields: type, length, value ----
struct Field {
    uint8_t type;
    uint8_t length;
    const uint8_t* value;
};
// Walks the fields of a buffer; a field running past its end ends the walk,
// and so does a file's CRC-32 in its metadata (meta_whole): its stream follows.
struct FieldReader {
    const uint8_t* p;
    int length;
    int at;
};
FieldReader field_reader(const uint8_t* p, int length);
// The next field; 0 at the end.
int field_next(FieldReader& r, Field& field);

// Appends fields to a buffer the caller has made large enough.
struct FieldWriter {
    uint8_t* p;
    int length;
};
void field_put(FieldWriter& w, uint8_t type, const void* value, int length);
void field_put_u32(FieldWriter& w, uint8_t type, uint32_t v);
void field_put_u64(FieldWriter& w, uint8_t type, uint64_t v);

// The sending side in the fast mode against a receiver made of fuzz data:
// offers with our item for this exchange or another, and frames that pass
// their check (the harness adds the CRC), well-formed or not: taken frames
// that resume from a true or a false prefix, acknowledgements of what was
// sent or of what never was, results of any verdict, the end of the transfer
// taken, terminates, and raw frames of any type. Every run must end with one
// of the statuses of a sender (0, 251, 252, 254, 255) within the tries once
// the data has run out; no line may pass its limit; a block sent again
// carries the bytes it carried the first time; no block goes beyond the
// window past what was acknowledged; an end frame gives the true length
// and CRC-32 of the file its metadata named, and so does the metadata of a
// small file sent whole in a batch.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "app/run.h"
#include "base/console.h"
#include "fuzz_files.h"
#include "fuzz_peer.h"
#include "packet/fastcode.h"
#include "packet/line.h"
#include "support/test_data.h"
#include "support/fast_lines.h"
#include "support/mem_channel.h"
#include "transfer/fast.h"
#include "transfer/fast_compact.h"
#include "transfer/fast_frames.h"
#include "transfer/session.h"

namespace {

Script script;
std::map<std::string, std::string>& contents = fuzz_files.contents;

void fail(const char* what)
{
    std::fprintf(stderr, "fuzz_fast_sender: %s\n", what);
    __builtin_trap();
}

void set_up_once()
{
    if (!fuzz_files_once("/tmp/ferry-fuzz-fasttx-XXXXXX", fail))
        return;
    mkdir("sub", 0755);
    fuzz_put("NOTE.TXT", std::string(600, 'a') + pattern(150, 1));  // compresses
    fuzz_put("EMPTY", "");
    fuzz_put("B.BIN", pattern(500, 2));
    fuzz_put("BIG.BIN", pattern(70000, 4));  // beyond one window
    fuzz_put("sub/IN.TXT", pattern(30, 3));
}

const char* const names[] = {"NOTE.TXT", "EMPTY", "B.BIN", "BIG.BIN", "sub", "sub/IN.TXT", "missing"};

// What the sender has put on the line in the exchange in hand.
struct Sent {
    uint32_t exchange = 0;
    std::string name;    // from its metadata
    std::string stream;  // stream bytes by offset, as far as known
    std::vector<bool> known;
    uint64_t upto = 0;   // the highest acknowledgement the harness sent within what was sent
    uint64_t end = 0;    // the end of the stream sent so far
};
Sent sent;
// Each exchange's file: in a batch a file's end may go again after the
// next file's metadata.
std::map<uint32_t, std::string> name_of;

std::string frame_line(const uint8_t* frame, int n) { return fast_frame_line(frame, std::min(n, fast_frame_limit - fast_crc_bytes)); }

std::string frame_line(const std::string& frame)
{
    return frame_line(reinterpret_cast<const uint8_t*>(frame.data()), static_cast<int>(frame.size()));
}

uint32_t pick_exchange(Script& s)
{
    const uint8_t sel = s.byte();
    const FastState& fast = test_session().fast;
    return sel < 200 ? fast.exchange : sel < 240 ? fast.next_exchange : fast.exchange + static_cast<int8_t>(s.byte());
}

std::string taken(Script& s)
{
    TakenFrame h{pick_exchange(s), 0, 0};
    const uint8_t sel = s.byte();
    auto file = contents.find(sent.name);
    if ((sel & 1) && file != contents.end()) {
        // Resume from a prefix of the file, with its true CRC or a wrong one.
        h.begin = file->second.size() * s.byte() / 255;
        h.begin_crc = crc32_bytes(reinterpret_cast<const uint8_t*>(file->second.data()), h.begin);
        if (sel & 2)
            h.begin_crc ^= 1u << (s.byte() % 32);
    } else if (sel & 4) {
        h.begin = static_cast<uint64_t>(s.byte()) << (s.byte() % 40);
        h.begin_crc = s.byte();
    }
    uint8_t f[taken_length];
    return frame_line(f, taken_encode(h, f));
}

uint32_t pick_offset(Script& s)
{
    const uint8_t sel = s.byte();
    if (sel < 96)
        return static_cast<uint32_t>(sent.end);
    if (sel < 192)
        return static_cast<uint32_t>(sent.end * s.byte() / 255);
    return static_cast<uint32_t>(sent.end + static_cast<int8_t>(s.byte()) * 64);
}

std::string ack(Script& s)
{
    AckFrame a{};
    a.upto = pick_offset(s);
    const uint8_t sel = s.byte();
    a.quiet = sel & 1;
    a.damaged = sel & 2;
    a.count = (sel >> 2) % (ack_ranges_sent + 1);
    uint32_t at = a.upto;
    for (int i = 0; i < a.count; ++i) {
        a.start[i] = at + s.byte() * 16u;
        a.end[i] = a.start[i] + s.byte() * 16u;
        at = a.end[i];
    }
    if (a.upto <= sent.end)
        sent.upto = std::max<uint64_t>(sent.upto, a.upto);
    uint8_t f[ack_fixed_length + ack_range_length * ack_ranges_read];
    return frame_line(f, ack_encode(a, f));
}

std::string result(Script& s)
{
    const uint8_t sel = s.byte();
    const std::string reason = s.bytes(sel & 0x80 ? s.byte() % 40 : 0);
    ResultFrame r{pick_exchange(s), static_cast<uint8_t>(sel & 0x40 ? s.byte() : 1 + sel % 4), reason.data(),
                  static_cast<int>(reason.size())};
    uint8_t f[result_fixed_length + refusal_reason_max];
    return frame_line(f, result_encode(r, f));
}

std::string receiver_reply(Script& s, uint8_t sel)
{
    const Session& run = test_session();
    switch (sel % 10) {
    case 0: {
        const uint8_t how = s.byte();
        const uint32_t exchange = how & 1 ? pick_exchange(s) : run.fast.next_exchange;
        const int seven = how & 2 ? !run.xfer.seven_bit_active : run.xfer.seven_bit_active;
        return fast_offer_line(exchange, static_cast<uint8_t>(s.byte() % 5), seven);
    }
    case 1:
        return taken(s);
    case 2:
    case 3:
    case 4:
        return ack(s);
    case 5:
        return result(s);
    case 6: {
        uint8_t f[done_length];
        return frame_line(f, done_encode(DoneFrame{pick_exchange(s)}, f));
    }
    case 7: {
        uint8_t f[terminate_length];
        return frame_line(f, terminate_encode(f));
    }
    case 8: {
        const uint8_t t = s.byte();
        const char type = "MHDAEFYBT"[t % 9];
        std::string frame(1, type);
        if (t & 0x80) {
            uint8_t b[4];
            put_u32(b, run.fast.exchange);
            frame.append(reinterpret_cast<char*>(b), 4);
        }
        return frame_line(frame + s.bytes(s.byte() % 40));
    }
    default:
        // The original receiver's lines: its offer, an ACK, a NAK.
        return coded_line(s.byte() & 1 ? Numbered : Control, 0, s.byte() & 2 ? "A" : std::string("W\x04G\x01", 4),
                          run.xfer.seven_bit_active);
    }
}

int acked_counter() { return test_session().xfer.acked_blocks; }

// Compact metadata, read as a receiver reads it: the batch's state from
// its first M, each next exchange's M against it once, in order, and a copy
// of one the same bytes as it first went (else it would mean another file
// to a receiver that saw other copies).
struct Compact {
    int on = 0;
    MetaSet state{};
    uint32_t last = 0;
    std::map<uint32_t, std::string> first_copy;
};
Compact compact;

void take_compact(const MetaFrame& m)
{
    const std::string fields(reinterpret_cast<const char*>(m.fields), static_cast<size_t>(m.fields_length));
    FieldReader r = field_reader(m.fields, m.fields_length);
    int starts = 0, ends = m.fields_length;
    for (Field field; field_next(r, field);) {
        starts |= field.type == meta_compact;
        if (field.type == meta_whole)
            ends = static_cast<int>(field.value - 2 - m.fields);
    }
    auto seen = compact.first_copy.find(m.exchange);
    if (seen != compact.first_copy.end()) {
        if (compact.on && seen->second != fields)
            fail("a compact metadata sent again with other bytes");
        if (compact.on)
            sent.name = name_of[m.exchange];
        return;
    }
    compact.first_copy[m.exchange] = fields;
    if (starts) {
        meta_set_read(m.fields, ends, compact.state);
        compact.state.directory = 0;
        compact.on = 1;
        compact.last = m.exchange;
        return;
    }
    if (!compact.on)
        return;
    if (m.exchange != compact.last + 1)
        fail("a compact metadata of an exchange that does not follow the last");
    MetaSet entry;
    if (meta_compact_read(compact.state, m.fields, ends, entry) < 0)
        fail("a compact metadata that does not read");
    compact.last = m.exchange;
    sent.name.assign(reinterpret_cast<const char*>(entry.name), static_cast<size_t>(entry.name_length));
}

void take_meta(const uint8_t* f, int n, int binary)
{
    MetaFrame m{};
    if (meta_decode(f, n, m) != 0)
        fail("a metadata frame that does not read");
    int batch = 0;
    FieldReader r = field_reader(m.fields, m.fields_length);
    Field field;
    while (field_next(r, field))
        batch |= field.type == meta_batch;
    batch |= compact.on;  // a compact M leaves field 10 to the batch's first
    if (m.exchange != sent.exchange || sent.name.empty()) {
        // In a batch the next file's stream goes on from the last one's.
        const Sent last = sent;
        sent = Sent{};
        if (batch)
            sent.stream = last.stream, sent.known = last.known, sent.upto = last.upto, sent.end = last.end;
        sent.exchange = m.exchange;
    }
    r = field_reader(m.fields, m.fields_length);
    Field whole{};  // the file's CRC-32, its stream after it
    while (field_next(r, field)) {
        if (field.type == meta_name)
            sent.name.assign(reinterpret_cast<const char*>(field.value), field.length);
        if (field.type == meta_whole)
            whole = field;
    }
    take_compact(m);
    name_of[m.exchange] = sent.name;
    if (whole.type != meta_whole)
        return;
    // A small file whole: the CRC-32 of the file the name says, and no
    // more stream than a whole file may have. Compact, a CRC-32 of 0 goes
    // as no bytes.
    const int crc_bytes = whole.length;
    if (!batch || (crc_bytes != 4 && !(compact.on && crc_bytes == 0)))
        fail("a file sent whole outside a batch, or with a CRC field of another length");
    if (m.fields + m.fields_length - (whole.value + crc_bytes) > whole_stream_max)
        fail("a file sent whole with a longer stream than a whole file may have");
    auto file = contents.find(sent.name);
    const uint32_t crc = crc_bytes ? get_u32(whole.value) : 0;
    if (binary && file != contents.end() &&
        crc != crc32_bytes(reinterpret_cast<const uint8_t*>(file->second.data()), file->second.size()))
        fail("a file sent whole with another CRC-32 than its own");
}

void take_data(const uint8_t* f, int n)
{
    DataFrame d{};
    if (data_decode(f, n, d) != 0)
        fail("a data frame that does not read");
    const uint64_t end = static_cast<uint64_t>(d.offset) + static_cast<uint64_t>(d.length);
    if (end > sent.upto + 65536 + fast_block_max)
        fail("a block beyond the window past what was acknowledged");
    if (sent.stream.size() < end) {
        sent.stream.resize(end);
        sent.known.resize(end);
    }
    for (int i = 0; i < d.length; ++i) {
        const size_t at = d.offset + static_cast<size_t>(i);
        if (sent.known[at] && sent.stream[at] != static_cast<char>(d.data[i]))
            fail("a block sent again with other bytes");
        sent.stream[at] = static_cast<char>(d.data[i]);
        sent.known[at] = true;
    }
    sent.end = std::max(sent.end, end);
}

void take_end(const uint8_t* f, int n, int binary)
{
    EndFrame e{};
    if (end_decode(f, n, e) != 0)
        fail("an end frame that does not read");
    if (e.offset < sent.end)
        fail("an end before the blocks sent");
    uint32_t exchange = 0;
    auto file = contents.find(end_exchange(f, n, &exchange) == 0 ? name_of[exchange] : sent.name);
    if (!binary || file == contents.end())
        return;
    const std::string& bytes = file->second;
    if (e.length != bytes.size() || e.crc != crc32_bytes(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()))
        fail("an end frame that does not give the file's length and CRC-32");
}

// What the sender writes, checked line by line.
void take_line(const std::string& line, int binary)
{
    static uint8_t frame[fast_frame_limit];
    const int n = fast_decode(line.c_str(), frame);
    if (n < 0) {
        if (line.size() > line_limit)
            fail("a packet line longer than the line limit");
        return;
    }
    if (line.size() > fast_line_limit)
        fail("a fast line longer than its limit");
    switch (frame_type(frame, n)) {
    case frame_meta:
        take_meta(frame, n, binary);
        break;
    case frame_data:
        take_data(frame, n);
        break;
    case frame_end:
        take_end(frame, n, binary);
        break;
    default:
        break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    set_up_once();
    MemChannel& ch = mem_channel_reset();
    test_session().fast.allowed = 1;  // the in-memory channel starts with it off
    script = Script{data, size, 0, -1};
    sent = Sent{};
    name_of.clear();
    compact = Compact{};

    const uint8_t options = script.byte();
    std::string letters = "s";
    if (options & 1)
        letters += 't';
    if (options & 2)
        letters += 'm';
    if (options & 4)
        letters += 'z';
    if (options & 8)
        letters += 'w';
    std::vector<std::string> args = {"ferry", letters};
    for (int n = 1 + (options >> 4) % 3; n > 0; --n)
        args.push_back(names[script.byte() % (sizeof names / sizeof names[0])]);

    const int binary = !(options & 1);
    ch.on_line = [&](const std::string& line) { take_line(line, binary); };
    ch.on_idle = [&] { take_step(script, ch, receiver_reply, acked_counter); };

    fuzz_run_side(args, script, ch, "receiver", fail);

    close_current(test_session());
    mem_channel_release();
    return 0;
}

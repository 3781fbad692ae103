// The fast mode's receiving side: the file's metadata, then its bytes in
// order with early blocks held, each gap asked for as soon as a later block
// shows it, the whole file checked against the length and CRC-32 of its end
// before it is put in place, and the end of the transfer confirmed.
#include <algorithm>
#include <cstring>

#include "base/abort.h"
#include "base/console.h"
#include "base/options.h"
#include "packet/channel.h"
#include "packet/line.h"
#include "packet/log.h"
#include "transfer/existing.h"
#include "transfer/fast.h"
#include "transfer/fast_compact.h"
#include "transfer/fast_frames.h"
#include "transfer/fast_receiver.h"
#include "transfer/held_store.h"
#include "transfer/profile.h"
#include "transfer/progress.h"
#include "transfer/receiver.h"
#include "transfer/records.h"
#include "transfer/session.h"
#include "transfer/state.h"

namespace {


// A stream offset from the low 32 bits a frame carries, taken as the one
// nearest to what is expected.
uint64_t unwrap(Session& s, uint32_t low)
{
    FastReceiver& fr = s.fast_receiver;
    return fr.expected + static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(low - static_cast<uint32_t>(fr.expected))));
}

// Ranges of held bytes beyond what is expected, merged, the first few.
int held_ranges(Session& s, uint64_t* ranges, int most)
{
    HeldStore& held = s.held;
    int count = 0;
    for (int i = 0; i < held.count; ++i) {
        const uint64_t offset = held.range[i].start, end = held.range[i].end;
        if (count > 0 && offset <= ranges[2 * count - 1]) {
            ranges[2 * count - 1] = std::max(ranges[2 * count - 1], end);
            continue;
        }
        if (count == most)
            break;
        ranges[2 * count] = offset;
        ranges[2 * count + 1] = end;
        ++count;
    }
    return count;
}

// What has come: every byte before the offset expected, and the ranges held
// beyond it, from which the sender learns what was lost.
// quiet: sent because nothing at all has come for a while, so that every
// line sent before that, and not acknowledged, is lost. damaged: sent for a
// line that failed its check, so that the sender learns what the line does
// to its blocks even when none of them gets through.
void send_ack(Session& s, int quiet = 0, int damaged = 0)
{
    FastReceiver& fr = s.fast_receiver;
    fr.acks_owed = 0;
    uint64_t ranges[2 * ack_ranges_sent];
    AckFrame a{};
    a.upto = static_cast<uint32_t>(fr.expected);
    a.quiet = quiet;
    a.damaged = damaged;
    a.count = held_ranges(s, ranges, ack_ranges_sent);
    for (int r = 0; r < a.count; ++r) {
        a.start[r] = static_cast<uint32_t>(ranges[2 * r]);
        a.end[r] = static_cast<uint32_t>(ranges[2 * r + 1]);
    }
    uint8_t f[ack_fixed_length + ack_range_length * ack_ranges_sent + fast_crc_bytes];
    send_frame(s, f, ack_encode(a, f));
}

// Drops what is held before the offset expected, and cuts what reaches
// past it to begin there.
void purge_held(Session& s) { held_drop_before(s.held, s.fast_receiver.expected); }


// How long the line may stay quiet with a gap open before it is asked for
// again: three times the longest time lately between two frames.
// How long the line may stay quiet before what has come is said again:
// three times the longest time lately between two frames, doubled for each
// time in a row. The sender learns from it what its timer would otherwise
// have to find out.
int64_t ack_quiet(Session& s)
{
    FastReceiver& fr = s.fast_receiver;
    int64_t t = std::max<int64_t>(200, 3 * fr.longest_gap_ms);
    for (int i = 0; i < fr.quiet_backoff && t < 8000; ++i)
        t *= 2;
    return std::min<int64_t>(t, 8000);
}

// Whatever is heard, a run that does not move on for the give-up time is
// given up: damaged lines, copies and frames that add nothing keep the line
// busy without bringing the file nearer.
void progressed(Session& s) { s.fast_receiver.progress_ms = clock_ms(s.base); }

void check_progress(Session& s)
{
    FastReceiver& fr = s.fast_receiver;
    if (clock_ms(s.base) - fr.progress_ms >= give_up_ms)
        abort_errors(s.base);
}

void heard(Session& s)
{
    FastReceiver& fr = s.fast_receiver;
    const int64_t now = clock_ms(s.base);
    if (fr.last_frame_ms > 0) {
        const int64_t gap = now - fr.last_frame_ms;
        fr.longest_gap_ms = std::max(gap, fr.longest_gap_ms * 7 / 8);
    }
    fr.last_frame_ms = now;
    fr.silent_waits = 0;
    fr.quiet_backoff = 0;
}

// Lines in the coding the exchange had before its switch: the sender's
// terminate packet ends the run; copies of its header are left.
// Returns 0 when the line is no packet either: a damaged line.
int on_other_line(Session& s)
{
    Packet p;
    const char* text = last_line(s.link);
    int r = decode_seven(text, p) == 0 ? p.length() : decode_six(text, p) == 0 ? p.length() : -1;
    if (r >= 1 && p.kind() == Control && p.payload()[0] == 'T')
        abort_peer_data(s.base);
    return r >= 0;
}

void on_silence(Session& s)
{
    FastReceiver& fr = s.fast_receiver;
    if (++fr.silent_waits >= tries_per_wait)
        abort_errors(s.base);
    show_failed_try(s, 'T', "time out");
}

// A late frame of a file of the batch that has ended here: its result, and
// that of the file before it, since the sender may await either.
void send_results_again(Session& s)
{
    FastState& fast = s.fast;
    if (fast.earlier_line[0])
        send_fast_line(s.link, fast.earlier_line, nullptr, 0);
    if (fast.frame_line[0])
        send_fast_line(s.link, fast.frame_line, nullptr, 0);
}

// The bytes held beyond what is expected: no more than a sender keeping to
// the window the offer gave can have in flight, and one block more. Beyond
// that a block is cut or dropped, and the ACK's ranges show what was kept.
// Each byte is held once. Returns 1 when the block added any.
int hold(Session& s, uint64_t offset, const uint8_t* data, int n) { return held_insert(s.held, offset, data, n); }

void on_data(Session& s, uint64_t offset, const uint8_t* data, int n)
{
    FastReceiver& fr = s.fast_receiver;
    if (s.fast.batch && offset + static_cast<uint64_t>(n) <= s.fast.batch_base) {
        send_results_again(s);  // of a file before this one
        return;
    }
    if (offset + static_cast<uint64_t>(n) <= fr.expected) {
        fr.acks_owed = 1;  // a copy: the ACK it needed was lost
        return;
    }
    if (offset < fr.expected) {  // part of it is here already
        data += fr.expected - offset;
        n -= static_cast<int>(fr.expected - offset);
        offset = fr.expected;
    }
    if (hold(s, offset, data, n) && offset != fr.expected)
        send_ack(s);  // at once: a gap has shown, and what is beyond it
}

void on_end(Session& s, const uint8_t* f, int n)
{
    FastReceiver& fr = s.fast_receiver;
    EndFrame e;
    if (end_decode(f, n, e) < 0)
        return;
    uint32_t exchange = 0;
    if (s.fast.batch && end_exchange(f, n, &exchange) == 0 && exchange != s.fast.exchange) {
        send_results_again(s);  // the end of a file before this one
        return;
    }
    if (!fr.have_end)
        progressed(s);
    fr.have_end = 1;
    fr.end_offset = unwrap(s, e.offset);
    fr.end_length = e.length;
    fr.end_crc = e.crc;
    if (fr.end_offset > fr.expected)
        send_ack(s);
}

// Takes one line and acts on it. Returns 0 when none came (quiet_ms 0:
// none was there already).
int take_line(Session& s, int64_t quiet_ms)
{
    FastState& fast = s.fast;
    FastReceiver& fr = s.fast_receiver;
    auto& taken_line = s.taken_line;
    uint8_t (&frame)[fast_frame_limit] = fast.receive_frame;
    int16_t r = receive_fast(s.link, frame, quiet_ms);
    check_progress(s);
    if (r == line_quiet) {
        if (quiet_ms == 0)
            return 0;
        // Before any data the sender awaits our H, which it asks for again
        // by sending its metadata again: an ACK would tell it nothing.
        ++fr.quiet_backoff;
        if (fr.data_seen)
            send_ack(s, 1);
        return 1;
    }
    if (r == timed_out) {
        on_silence(s);
        if (fr.data_seen)
            send_ack(s, 1);
        return 1;
    }
    if (r == bad_check) {
        if (!on_other_line(s))
            send_ack(s, 0, 1);
        return 1;
    }
    heard(s);
    DataFrame d;
    switch (frame_type(frame, r)) {
    case frame_data:
        fr.data_seen = 1;
        if (data_decode(frame, r, d) == 0)
            on_data(s, unwrap(s, d.offset), d.data, d.length);
        break;
    case frame_end:
        fr.data_seen = 1;
        on_end(s, frame, r);
        break;
    case frame_meta: {
        MetaFrame m;
        if (fast.batch && meta_decode(frame, r, m) == 0 && m.exchange != fast.exchange) {
            // The next file's comes again once this one has its result; the
            // last one's (sent whole) asks for its result.
            if (m.exchange < fast.exchange)
                send_results_again(s);
            break;
        }
        if (fr.taken_length)
            send_fast_line(s.link, taken_line, nullptr, 0);  // our answer to it was lost
        break;
    }
    case frame_terminate:
        abort_peer_data(s.base);
    default:
        break;
    }
    return 1;
}

// ---- The profile ---------------------------------------------------------------

// One field of the metadata; the size is read by the caller.
void read_meta_field(Session& s, int type, const uint8_t* v, int len)
{
    ReceiverState& receiver = s.receiver;
    switch (type) {
    case meta_name:
        if (len > 0) {
            std::memcpy(receiver.fast_name, v, static_cast<size_t>(len));
            receiver.fast_name[len] = '\0';
        }
        break;
    case meta_features:
        // Only what this end offered.
        if (len == 4)
            receiver.fast_features = get_u32(v) & fast_own_features(s);
        break;
    case meta_mtime:
        if (len == 12 && get_u32(v + 8) < 1000000000u) {
            receiver.has_mtime = 1;
            receiver.mtime_seconds = static_cast<int64_t>(get_u64(v));
            receiver.mtime_nanos = static_cast<int32_t>(get_u32(v + 8));
        }
        break;
    case meta_mode:
        if (len == 2) {
            receiver.has_mode = 1;
            receiver.mode = static_cast<uint32_t>(v[0]) << 8 | v[1];
        }
        break;
    case meta_path:
        if (len > 0 && (fast_own_features(s) & feature_paths)) {
            std::memcpy(receiver.tree_path, v, static_cast<size_t>(len));
            receiver.tree_path[len] = '\0';
        }
        break;
    case meta_directory:
        receiver.tree_directory = fast_own_features(s) & feature_paths ? 1 : 0;
        break;
    case meta_refusal:
        receiver.sender_takes_refusal = 1;
        break;
    default:
        break;  // a field of a later ferry
    }
}

// Sizes and offsets are counted in signed 64 bits here, as the file system
// counts them: a larger file cannot be written, so the run ends before
// anything is made.
[[noreturn]] void size_too_large(Session& s, uint64_t size)
{
    con_printf(s.base, "\r\n..A size of %llu bytes is too large: abort transfer%s\r\n", static_cast<unsigned long long>(size),
               erase_to_eol);
    log_abort_cause(s.link, "a size of %llu bytes is too large", static_cast<unsigned long long>(size));
    abort_errors(s.base);
}

// The metadata of this exchange: the file's size, name and fields.
void take_meta(Session& s, const MetaFrame& m)
{
    FastState& fast = s.fast;
    ReceiverState& receiver = s.receiver;
    FastReceiver& fr = s.fast_receiver;
    uint64_t size = static_cast<uint64_t>(receiver.fast_size);
    int batch = 0, compact = 0;
    FieldReader fields = field_reader(m.fields, m.fields_length);
    for (Field field; field_next(fields, field);) {
        if (field.type == meta_size && field.length == 8)
            size = get_u64(field.value);
        if (field.type == meta_batch && field.length == 1)
            batch = 1;
        if (field.type == meta_compact)
            compact = 1;
        // Only in a batch going on already, and when offered: the file's
        // stream is the rest of the frame.
        if (field.type == meta_whole && field.length == 4 && fast.batch && (fast_own_features(s) & feature_whole)) {
            fr.whole = 1;
            fr.whole_crc = get_u32(field.value);
            fr.whole_stream = field.value + 4;
            fr.whole_length = static_cast<int>(m.fields + m.fields_length - fr.whole_stream);
        }
        read_meta_field(s, field.type, field.value, field.length);
    }
    if (size > static_cast<uint64_t>(INT64_MAX))
        size_too_large(s, size);
    receiver.fast_size = static_cast<int64_t>(size);
    if (!receiver.tree_path[0])
        receiver.tree_directory = 0;
    fr.records = (receiver.fast_features & features_records) != 0;
    records_reset(s);
    // The sender goes on without offers once it has said so and we offered it.
    if (batch && (fast_own_features(s) & feature_batch) && !fast.batch) {
        fast.batch = 1;
        // This M, whole, is the state the batch's compact ones are read against.
        if (compact && (fast_own_features(s) & feature_compact)) {
            meta_set_read(m.fields, m.fields_length, fast.meta_state);
            fast.meta_state.directory = 0;
            fast.compact = 1;
        }
    }
}

void start(Session& s, const HeaderInfo& header)
{
    FastState& fast = s.fast;
    FastReceiver& fr = s.fast_receiver;
    HeldStore& held = s.held;
    uint8_t (&frame)[fast_frame_limit] = fast.receive_frame;
    fr = FastReceiver{};
    // In a batch the stream goes on from the last file's.
    fr.expected = fast.batch ? fast.batch_base : 0;
    held_reset(held, fr.expected);
    progressed(s);
    fr.crc = crc32_start();
    fast.active = 1;
    // The coding the header chose stays for what follows the fast frames.
    begin_file_state(s, header);
    fast.resumed_from = 0;
    MetaFrame m;
    if (fast.batch_meta_length > 0) {
        // Read already, where the header would have been awaited.
        meta_decode(fast.batch_meta, fast.batch_meta_length, m);
        fast.batch_meta_length = 0;
        heard(s);
        take_meta(s, m);
        return;
    }
    // The metadata comes first: nothing is created before it.
    for (;;) {
        int16_t r = receive_fast(s.link, frame, -1);
        check_progress(s);
        if (r == timed_out) {
            on_silence(s);
            continue;
        }
        if (r == bad_check) {
            on_other_line(s);
            continue;
        }
        if (meta_decode(frame, r, m) < 0) {
            if (terminate_decode(frame, r) == 0)
                abort_peer_data(s.base);
            continue;
        }
        if (m.exchange != fast.exchange)
            continue;
        heard(s);
        take_meta(s, m);
        return;
    }
}

// A file whose whole stream came in its metadata: no H; the stream is
// taken as if it had come, after the start record it goes without. That
// record says where the data begin: after the file here when the receiver
// has the same file (its size, time and CRC-32), else at 0, a part file
// kept being begun again.
void take_whole(Session& s)
{
    ReceiverState& receiver = s.receiver;
    FastReceiver& fr = s.fast_receiver;
    const int same = receiver.same_file == 1 && crc32_finish(receiver.resume_crc) == fr.whole_crc;
    if (receiver.resuming && !receiver.same_file)
        restart_received_file(s);
    uint64_t at = fr.expected;
    if (fr.records) {
        uint8_t rec[16];
        const int n = record_begin(s, rec, same ? static_cast<uint64_t>(receiver.resume_bytes) : 0);
        hold(s, at, rec, n);
        at += static_cast<uint64_t>(n);
    }
    if (!same && fr.whole_length > 0) {
        hold(s, at, fr.whole_stream, fr.whole_length);
        at += static_cast<uint64_t>(fr.whole_length);
    }
    fr.have_end = 1;
    fr.end_offset = at;
    fr.end_crc = fr.whole_crc;
}

void created(Session& s)
{
    FastState& fast = s.fast;
    ReceiverState& receiver = s.receiver;
    FastReceiver& fr = s.fast_receiver;
    auto& taken_line = s.taken_line;
    progressed(s);  // the file is there: what the user took to answer is no silence of the line
    if (fr.whole) {
        take_whole(s);
        return;
    }
    // Where to begin: after what a part file kept holds, when the sender finds
    // those bytes its own; else the start.
    const TakenFrame h = {fast.exchange, receiver.resuming ? static_cast<uint64_t>(receiver.resume_bytes) : 0,
                          receiver.resuming ? crc32_finish(receiver.resume_crc) : 0};
    uint8_t f[32];
    // In a batch it carries the verdict on the file before, should that
    // file's result frame have been lost.
    const int n = fast.batch ? taken_encode_batch(h, fast.last_verdict, f) : taken_encode(h, f);
    fr.taken_length = fast_encode(f, n, taken_line);
    send_fast_line(s.link, taken_line, f, n);
}

// The next stream bytes in order; 0 at the end of the stream.
int next_stream(Session& s, const uint8_t** data)
{
    Options& opt = s.base.opt;
    FastReceiver& fr = s.fast_receiver;
    HeldStore& held = s.held;
    for (;;) {
        purge_held(s);
        const uint8_t* run = nullptr;
        if (const int n = held_take(held, &run)) {
            fr.expected += static_cast<uint64_t>(n);
            progressed(s);
            ++fr.blocks;
            // An ACK for every few blocks at least, and for the last of a run.
            if (++fr.acks_owed >= 4)
                send_ack(s);
            *data = run;
            if (!opt.graph_progress)
                show_progress(s, "\r..Block #%ld", static_cast<long>(fr.blocks + 1));
            return n;
        }
        if (fr.have_end && fr.expected >= fr.end_offset)
            return 0;
        // What has come already first; the owed ACK before waiting.
        if (take_line(s, 0))
            continue;
        if (fr.acks_owed)
            send_ack(s);
        else
            take_line(s, ack_quiet(s));
    }
}

void account(Session& s, const uint8_t* data, int n)
{
    FastReceiver& fr = s.fast_receiver;
    fr.crc = crc32_update(fr.crc, data, static_cast<size_t>(n));
    fr.bytes += static_cast<uint64_t>(n);
}

[[noreturn]] void bad_stream(Session& s, const char* why)
{
    con_printf(s.base, "\r\n..%s: abort transfer%s\r\n", why, erase_to_eol);
    log_abort_cause(s.link, "%s", why);
    abort_errors(s.base);
}

// The start record: the data go on after the part file's bytes, or begin
// at byte 0, when the sender found those bytes not its file's own.
void begin_at(Session& s, uint64_t offset)
{
    FastState& fast = s.fast;
    ReceiverState& receiver = s.receiver;
    FastReceiver& fr = s.fast_receiver;
    fr.begun = 1;
    if (receiver.same_file == 1) {
        // The whole file was offered as held: the sender says whether it is its own.
        if (offset == static_cast<uint64_t>(receiver.resume_bytes)) {
            fr.crc = receiver.resume_crc;
            fr.bytes = offset;
            receive_same_taken(s);
        } else if (offset == 0) {
            receive_not_same(s);
        } else {
            bad_stream(s, "The data begin where this end holds nothing");
        }
        return;
    }
    if (receiver.resuming && offset == static_cast<uint64_t>(receiver.resume_bytes)) {
        fr.crc = receiver.resume_crc;
        fr.bytes = offset;
        fast.resumed_from = receiver.resume_bytes;
        con_printf(s.base, "\r..Resumed at %llu bytes, kept from before%s\r\n", static_cast<unsigned long long>(offset),
                   erase_to_eol);
        return;
    }
    if (offset != 0)
        bad_stream(s, "The data begin where this end holds nothing");
    if (receiver.resuming) {
        con_printf(s.base, "\r..The %lld bytes kept were not this file's: from byte 0%s\r\n",
                   static_cast<long long>(receiver.resume_bytes), erase_to_eol);
        restart_received_file(s);
    }
}

// The next file bytes: the stream's, or what its records hold.
int next_bytes(Session& s, const uint8_t** data)
{
    ReceiverState& receiver = s.receiver;
    FastReceiver& fr = s.fast_receiver;
    auto& pending = s.pending;
    if (!fr.records) {
        const int n = next_stream(s, data);
        account(s, *data, n);
        return n;
    }
    for (;;) {
        Record rec;
        const int took = record_decode(s, pending + fr.pending_start, fr.pending_end - fr.pending_start, fr.out, rec);
        if (took < 0)
            bad_stream(s, "A record of the file cannot be read");
        if (took > 0) {
            fr.pending_start += took;
            if (rec.type == record_start) {
                begin_at(s, rec.offset);
                continue;
            }
            if (!fr.begun && (receiver.fast_features & feature_resume))
                begin_at(s, 0);  // none came: from the start
            *data = fr.out;
            account(s, fr.out, rec.length);
            progress_record(s, rec.length, took, record_compressed(rec.type));
            return rec.length;
        }
        const uint8_t* bytes = nullptr;
        const int n = next_stream(s, &bytes);
        if (n == 0) {
            if (fr.pending_end > fr.pending_start)
                bad_stream(s, "The file's last record is cut short");
            return 0;
        }
        // What is left is less than a record, and a run no more than the
        // held store: the rest goes first to make room.
        const int left = fr.pending_end - fr.pending_start;
        std::memmove(pending, pending + fr.pending_start, static_cast<size_t>(left));
        fr.pending_start = 0;
        fr.pending_end = left;
        if (static_cast<size_t>(left) + static_cast<size_t>(n) > sizeof pending)
            bad_stream(s, "A record of the file cannot be read");
        std::memcpy(pending + left, bytes, static_cast<size_t>(n));
        fr.pending_end += n;
    }
}

// A directory has no data: bytes for it are the sender's fault, and nothing
// is there to write them to.
int next(Session& s, const uint8_t** data)
{
    ReceiverState& receiver = s.receiver;
    const int n = next_bytes(s, data);
    if (n > 0 && receiver.tree_directory)
        bad_stream(s, "Data came for a directory");
    return n;
}

// The result frame's line, kept for a late frame of its file; the one
// before it too, in a batch.
void keep_result_line(Session& s, uint8_t* f, int n)
{
    FastState& fast = s.fast;
    std::memcpy(fast.earlier_line, fast.frame_line, sizeof fast.earlier_line);
    fast_encode(f, n, fast.frame_line);
    fast.frame_line_exchange = static_cast<int>(fast.exchange);
}

int finish(Session& s)
{
    FastState& fast = s.fast;
    ReceiverState& receiver = s.receiver;
    FastReceiver& fr = s.fast_receiver;
    if (fr.whole)
        fr.end_length = fr.bytes;  // the stream was the frame's, whose CRC-32 it passed
    else
        send_ack(s);
    int verdict = verdict_ok;
    if (fr.bytes != fr.end_length || crc32_finish(fr.crc) != fr.end_crc) {
        verdict = verdict_damaged;
        con_printf(s.base, "\r\n..The file does not match its length and CRC-32: not kept%s\r\n", erase_to_eol);
        log_event(s.link, "%s does not match its length and CRC-32: not kept", receiver.final_path);
        keep_partial_file(s);
    } else if (receiver.tree_directory || receiver.same_file == 2) {
        // A directory, made already, or the same file here: nothing to put in place.
    } else if (receiver.discarding) {
        verdict = verdict_not_kept;  // skipped, for a sender that takes no refusal
    } else if (apply_received_meta(s), finish_received_file(s) < 0) {
        verdict = verdict_not_kept;
        con_printf(s.base, "\r\n..Cannot put %s in place: %s%s\r\n", receiver.final_path, receiver.create_error, erase_to_eol);
        log_event(s.link, "cannot put %s in place: %s", receiver.final_path, receiver.create_error);
        keep_partial_file(s);
    }
    uint8_t f[16];
    const int n = result_encode(ResultFrame{fast.exchange, static_cast<uint8_t>(verdict), nullptr, 0}, f);
    keep_result_line(s, f, n);
    send_fast_line(s.link, fast.frame_line, f, n);
    fast.last_verdict = static_cast<uint8_t>(verdict);
    fast.active = 0;
    if (fast.batch && !fr.whole)
        fast.batch_base = fr.end_offset;
    return verdict;
}

}  // namespace

const ReceiveProfile fast_receive = {start, created, next, finish};

void fast_receive_end(Session& s)
{
    FastState& fast = s.fast;
    uint8_t (&frame)[fast_frame_limit] = fast.receive_frame;
    fast.active = 1;
    uint8_t f[16];
    const int done = done_encode(DoneFrame{fast.exchange}, f);
    send_frame(s, f, done);
    // The sender's last word, or its end header again (our answer lost); a
    // line wait with nothing ends the wait, the transfer being complete here,
    // and so does one with nothing but noise and frames that are no answer.
    int64_t asked_ms = clock_ms(s.base);
    for (;;) {
        int16_t r = receive_fast(s.link, frame, -1);
        if (r == timed_out || clock_ms(s.base) - asked_ms >= line_wait_seconds * 1000)
            break;
        // Any B, whatever its exchange and length.
        if (frame_type(frame, r) == frame_bye)
            break;
        if (r == bad_check) {
            if (on_other_line(s))
                asked_ms = clock_ms(s.base);
            send_frame(s, f, done);
        }
    }
    fast.active = 0;
}

// The metadata of a file refused here, again: our refusal was lost.
static int late_refused_meta(Session& s, const uint8_t* f, int n)
{
    FastState& fast = s.fast;
    MetaFrame m;
    return meta_decode(f, n, m) == 0 && fast.last_verdict == verdict_refused &&
           static_cast<int>(m.exchange) == fast.frame_line_exchange;
}

int fast_late_end_frame(Session& s, const char* line)
{
    FastState& fast = s.fast;
    uint8_t f[fast_frame_limit];
    const int n = fast_decode(line, f);
    if (n < 1 || fast.frame_line[0] == '\0')
        return 0;
    const int type = frame_type(f, n);
    if (type == frame_end || type == frame_data || late_refused_meta(s, f, n)) {
        send_fast_line(s.link, fast.frame_line, nullptr, 0);
        return 1;
    }
    return 0;
}

uint64_t fast_receive_held_bytes(Session& s) { return s.held.held; }
int fast_refusal_frame(uint32_t exchange, const char* reason, uint8_t* frame)
{
    return result_encode(ResultFrame{exchange, verdict_refused, reason, static_cast<int>(std::strlen(reason))}, frame);
}

void fast_refuse_file(Session& s, const char* reason)
{
    FastState& fast = s.fast;
    uint8_t f[result_fixed_length + refusal_reason_max + fast_crc_bytes];
    const int n = fast_refusal_frame(fast.exchange, reason, f);
    // Kept as the last result frame: a copy of the metadata that comes
    // later (this one lost) gets it again.
    keep_result_line(s, f, n);
    send_fast_line(s.link, fast.frame_line, f, n);
    fast.last_verdict = verdict_refused;
    fast.active = 0;
}

int fast_early_meta_frame(Session& s, const char* line)
{
    FastState& fast = s.fast;
    if (!fast.allowed)
        return 0;
    uint8_t f[fast_frame_limit];
    MetaFrame m;
    return meta_decode(f, fast_decode(line, f), m) == 0 && m.exchange == fast.exchange;
}

// Metadata that cannot be read ends the run before anything is made.
[[noreturn]] static void bad_meta(Session& s, const char* why)
{
    con_printf(s.base, "\r\n..%s: abort transfer%s\r\n", why, erase_to_eol);
    log_abort_cause(s.link, "%s", why);
    abort_errors(s.base);
}

// A compact M of this exchange, read against the batch's metadata so far
// (which moves on with it), made the whole M it stands for: what the
// file's steps read.
static void expand_meta(Session& s, const MetaFrame& m)
{
    FastState& fast = s.fast;
    MetaSet entry;
    // Where the fields end: at a file's CRC-32 (field 11), its stream after it.
    int at = 0;
    while (at + 2 <= m.fields_length && m.fields[at] != meta_whole && at + 2 + m.fields[at + 1] <= m.fields_length)
        at += 2 + m.fields[at + 1];
    const int whole = at + 2 <= m.fields_length && m.fields[at] == meta_whole &&
                      (m.fields[at + 1] == 0 || m.fields[at + 1] == 4) && at + 2 + m.fields[at + 1] <= m.fields_length;
    if (meta_compact_read(fast.meta_state, m.fields, at, entry) < 0)
        bad_meta(s, "The metadata's fields do not follow from the last file's");
    uint8_t* out = fast.batch_meta;
    FieldWriter w{out, meta_encode(MetaFrame{m.exchange, nullptr, 0}, out)};
    meta_set_write(entry, w);
    if (whole) {
        const int crc_bytes = m.fields[at + 1];
        const int stream = m.fields_length - at - 2 - crc_bytes;
        if (w.length + 6 + stream > static_cast<int>(sizeof fast.batch_meta))
            bad_meta(s, "The metadata is too long");
        field_put_u32(w, meta_whole, crc_bytes ? get_u32(m.fields + at + 2) : 0);
        std::memcpy(out + w.length, m.fields + at + 2 + crc_bytes, static_cast<size_t>(stream));
        w.length += stream;
    }
    fast.batch_meta_length = w.length;
}

// The next exchange of a batch: its metadata (the file's header is made
// from it: the size as the header's text would give it, the mode byte the
// metadata names), or the empty header with our extension that ends the
// transfer. A late frame of the files that have ended here gets their
// results again; the sender's timers bring anything lost of what is awaited.
void fast_batch_await(Session& s, Packet& packet, HeaderInfo& header)
{
    Options& opt = s.base.opt;
    FastState& fast = s.fast;
    ReceiverState& receiver = s.receiver;
    uint8_t (&frame)[fast_frame_limit] = fast.receive_frame;
    fast.exchange = receiver.exchanges++;
    fast.active = 1;
    fast.batch_meta_length = 0;
    int silent_waits = 0;
    const int64_t since = clock_ms(s.base);
    for (;;) {
        // The line the header's wait shows between two exchanges.
        if (!opt.graph_progress)
            show_progress(s, "\r..Block #0");
        const int16_t r = receive_fast(s.link, frame, -1);
        if (clock_ms(s.base) - since >= give_up_ms)
            abort_errors(s.base);
        if (r == timed_out) {
            if (++silent_waits >= tries_per_wait)
                abort_errors(s.base);
            show_failed_try(s, 'T', "time out");
            continue;
        }
        silent_waits = 0;
        if (r == bad_check) {
            const char* text = last_line(s.link);
            int n = decode_seven(text, packet) == 0 ? packet.length() : decode_six(text, packet) == 0 ? packet.length() : -1;
            if (n >= 1 && packet.kind() == Control && packet.payload()[0] == 'T')
                abort_peer_data(s.base);
            uint32_t exchange = 0;
            if (n >= 0 && packet.kind() == Numbered && fast_read_header(packet.payload(), n, &exchange) &&
                exchange == fast.exchange) {
                read_header(packet, n, header);
                return;
            }
            if (n < 0)
                show_failed_try(s, 'E', "error");
            continue;
        }
        MetaFrame m;
        switch (frame_type(frame, r)) {
        case frame_meta:
            if (meta_decode(frame, r, m) < 0)
                break;
            if (m.exchange != fast.exchange) {
                send_results_again(s);
                break;
            }
            if (fast.compact) {
                expand_meta(s, m);
            } else {
                std::memcpy(fast.batch_meta, frame, static_cast<size_t>(r));
                fast.batch_meta_length = r;
            }
            meta_decode(fast.batch_meta, fast.batch_meta_length, m);  // the whole M from here on
            header = HeaderInfo{};
            header.size_valid = 1;
            header.seven_bit = s.xfer.seven_bit_active;
            {
                FieldReader fields = field_reader(m.fields, m.fields_length);
                for (Field f; field_next(fields, f);) {
                    if (f.type == meta_size && f.length == 8)
                        header.size = static_cast<int32_t>(std::min<uint64_t>(get_u64(f.value), INT32_MAX));
                    if (f.type == meta_batch && f.length == 1) {
                        header.has_mode = 1;
                        header.mode = static_cast<char>(f.value[0]);
                    }
                }
            }
            return;
        case frame_data:
        case frame_end:
            send_results_again(s);
            break;
        case frame_terminate:
            abort_peer_data(s.base);
        default:
            break;
        }
    }
}

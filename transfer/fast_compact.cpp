// Compact metadata in a batch: what a field left out stands for, and the
// fewest bytes for what has changed since the batch's last M.
#include "transfer/fast_compact.h"

#include <cstring>

namespace {

// Also the bound that every nanos part read from a field must stay under; add_time counts on that
// when it carries at most one second.
constexpr int64_t nanos_per_second = 1000000000;

int same_bytes(const uint8_t* a, int na, const uint8_t* b, int nb)
{
    // Two empty runs are equal whatever their pointers, and the length test keeps memcmp from
    // being called on them.
    return na == nb && (na == 0 || std::memcmp(a, b, static_cast<size_t>(na)) == 0);
}

// The bytes after the last '/' of a path.
const uint8_t* last_part(const MetaSet& set, int* length)
{
    int at = set.path_length;
    // A path without '/' is its own last part, and one that ends in '/' gives length 0. For
    // "a/b.txt" the walk stops at 2 and the length is 5.
    while (at > 0 && set.path[at - 1] != '/')
        --at;
    *length = set.path_length - at;
    return set.path + at;
}

// The fewest big-endian bytes that hold v.
int unsigned_bytes(uint64_t v)
{
    int k = 0;
    // Testing k < 8 first matters: a shift by 64 bits is undefined. 0 needs 0 bytes, 255 needs 1
    // and 256 needs 2.
    while (k < 8 && (v >> (8 * k)) != 0)
        ++k;
    return k;
}

// The fewest bytes of two's complement that hold d.
int signed_bytes(int64_t d)
{
    // Starts at 1, so that even 0 has a byte to carry its sign. One byte holds -128 to 127, so 128
    // takes two. The loop ends before 8, where the bound's shift would reach the sign bit; 8 bytes
    // hold whatever is left.
    for (int k = 1; k < 8; ++k) {
        const int64_t least = -(static_cast<int64_t>(1) << (8 * k - 1));
        if (d >= least && d < -least)
            return k;
    }
    return 8;
}

void put_low_bytes(uint8_t* out, uint64_t v, int k)
{
    // Filled from the last byte back, so the most significant byte comes first, the order
    // get_bytes reads. With k of 0 nothing is written.
    for (int i = k - 1; i >= 0; --i, v >>= 8)
        out[i] = static_cast<uint8_t>(v);
}

uint64_t get_bytes(const uint8_t* p, int k)
{
    // No bytes at all read as 0, which is how a size of 0 comes back from an empty field. k may be
    // at most 8, or the first bytes are shifted out.
    uint64_t v = 0;
    for (int i = 0; i < k; ++i)
        v = v << 8 | p[i];
    return v;
}

int64_t get_signed(const uint8_t* p, int k)
{
    uint64_t v = get_bytes(p, k);
    // Copies the sign bit into the bytes that were not sent: the single byte 0xFF becomes -1, not
    // 255. Eight bytes need no filling, and a shift by 64 would be undefined. k must be at least 1
    // for p[0] to exist, which take_said checks.
    if (k < 8 && (p[0] & 0x80))
        v |= ~static_cast<uint64_t>(0) << (8 * k);
    return static_cast<int64_t>(v);
}

// The time from the state's as nanoseconds, when both are near enough
// ordinary dates for the difference to fit 64 bits.
int time_difference(const MetaSet& from, const MetaSet& to, int64_t* d)
{
    // The first bound keeps the subtraction of seconds from overflowing. The second keeps the
    // product in range: 2^33 seconds are about 8.59e18 nanoseconds, under the 9.22e18 an int64_t
    // holds, with room for the nanos. On 0 the caller sends the whole time instead.
    const int64_t far = static_cast<int64_t>(1) << 40, apart = static_cast<int64_t>(1) << 33;
    if (from.seconds < -far || from.seconds > far || to.seconds < -far || to.seconds > far)
        return 0;
    const int64_t seconds = to.seconds - from.seconds;
    if (seconds <= -apart || seconds >= apart)
        return 0;
    *d = seconds * nanos_per_second + (static_cast<int64_t>(to.nanos) - static_cast<int64_t>(from.nanos));
    return 1;
}

// The state's time moved on by d nanoseconds; 0 when it would leave 64 bits.
int add_time(const MetaSet& from, int64_t d, MetaSet& to)
{
    // Division truncates toward zero, so the remainder has the sign of d. With d = -1500000000 and
    // from.nanos = 200000000, seconds is -1 and nanos is -300000000; the borrow below makes them
    // -2 and 700000000. As both parts are less than a second in size, one correction is enough.
    int64_t seconds = d / nanos_per_second;
    int64_t nanos = static_cast<int64_t>(from.nanos) + d % nanos_per_second;
    if (nanos < 0) {
        nanos += nanos_per_second;
        --seconds;
    } else if (nanos >= nanos_per_second) {
        nanos -= nanos_per_second;
        ++seconds;
    }
    // Tested before the addition, because signed overflow is undefined; the result is not touched
    // when the sum does not fit.
    if ((seconds > 0 && from.seconds > INT64_MAX - seconds) || (seconds < 0 && from.seconds < INT64_MIN - seconds))
        return 0;
    to.seconds = from.seconds + seconds;
    to.nanos = static_cast<uint32_t>(nanos);
    return 1;
}

// A name or a path as a change of the last one: how many of its first and
// of its last bytes stay, and the bytes between. Written only when shorter
// than the whole, so it always fits a field.
void change_write(FieldWriter& w, uint8_t type, uint8_t whole_type, const uint8_t* from, int nfrom, const uint8_t* to, int nto)
{
    // From "report1.txt" to "report2.txt" the first 6 and last 4 bytes stay, so the value is 6, 4,
    // '2': three bytes instead of eleven.
    int kept_start = 0;
    while (kept_start < nfrom && kept_start < nto && from[kept_start] == to[kept_start])
        ++kept_start;
    int kept_end = 0;
    // Counting kept_start in both limits stops the two kept runs from overlapping in either
    // string. From "aaaaa" to "aaaaaa" the start keeps 5 and the end 0, not 5 again.
    while (kept_start + kept_end < nfrom && kept_start + kept_end < nto &&
           from[nfrom - 1 - kept_end] == to[nto - 1 - kept_end])
        ++kept_end;
    const int between = nto - kept_start - kept_end;
    // The two counts cost 2 bytes, and a tie goes to the whole form. An empty last value always
    // ends up here too, since nothing of it can be kept. Past this point the value is shorter than
    // nto.
    if (2 + between >= nto) {
        field_put(w, whole_type, to, nto);
        return;
    }
    uint8_t value[255];
    value[0] = static_cast<uint8_t>(kept_start);
    value[1] = static_cast<uint8_t>(kept_end);
    std::memcpy(value + 2, to + kept_start, static_cast<size_t>(between));
    field_put(w, type, value, 2 + between);
}

// The change read against the last name or path; 0 when it does not fit it.
int change_read(const Field& f, const uint8_t* from, int nfrom, uint8_t* to, int* nto)
{
    if (f.length < 2)
        return 0;
    const int kept_start = f.value[0], kept_end = f.value[1], between = f.length - 2;
    const int n = kept_start + between + kept_end;
    // The counts come from the wire, so they are checked before any copy: the kept runs may not
    // overlap in the old value, and the result must fit out. An empty result is refused, because
    // emptiness is said by a whole field of length 0.
    if (kept_start + kept_end > nfrom || n < 1 || n > 255)
        return 0;
    // Built apart from both strings, so from and to may be the same array.
    uint8_t out[255];
    std::memcpy(out, from, static_cast<size_t>(kept_start));
    std::memcpy(out + kept_start, f.value + 2, static_cast<size_t>(between));
    std::memcpy(out + kept_start + between, from + nfrom - kept_end, static_cast<size_t>(kept_end));
    std::memcpy(to, out, static_cast<size_t>(n));
    *nto = n;
    return 1;
}

void write_size(const MetaSet& state, const MetaSet& entry, FieldWriter& w)
{
    // A size of 300 goes as the two bytes 1 and 44. A size of 0 goes as a field of length 0, which
    // still tells the reader that there is a size.
    if (entry.has_size && (!state.has_size || state.size != entry.size)) {
        uint8_t b[8];
        const int k = unsigned_bytes(entry.size);
        put_low_bytes(b, entry.size, k);
        field_put(w, meta_size, b, k);
    }
}

void write_path(const MetaSet& state, const MetaSet& entry, FieldWriter& w)
{
    // Nothing written means that the path stays as it was, so a path that has gone must be said
    // with an empty field.
    if (same_bytes(state.path, state.path_length, entry.path, entry.path_length))
        return;
    if (entry.path_length == 0)
        field_put(w, meta_path, nullptr, 0);
    else
        change_write(w, meta_path_change, meta_path, state.path, state.path_length, entry.path, entry.path_length);
}

// Left out, the name is the path's last part when the entry has a path,
// else the last name.
void write_name(const MetaSet& state, const MetaSet& entry, FieldWriter& w)
{
    int n = 0;
    const uint8_t* part = last_part(entry, &n);
    // These three must work out exactly what meta_compact_read fills in when no name is sent; if
    // the two differ, the ends part ways without an error. For the path "docs/a.txt" and the name
    // "a.txt" nothing is written.
    const int left_out_has = entry.path_length > 0 || state.has_name;
    const uint8_t* left_out = entry.path_length > 0 ? part : state.name;
    const int left_out_length = entry.path_length > 0 ? n : state.name_length;
    if (!entry.has_name) {
        // Without a name, silence is enough only if the reader would not fill one in by itself.
        if (left_out_has)
            field_put(w, meta_name, nullptr, 0);
        return;
    }
    if (left_out_has && same_bytes(left_out, left_out_length, entry.name, entry.name_length))
        return;
    // A change is taken against the state's last name, not the path's last part, and
    // meta_compact_read refuses one when the state has no name.
    if (state.has_name)
        change_write(w, meta_name_change, meta_name, state.name, state.name_length, entry.name, entry.name_length);
    else
        field_put(w, meta_name, entry.name, entry.name_length);
}

void write_time_and_mode(const MetaSet& state, const MetaSet& entry, FieldWriter& w)
{
    int64_t d = 0;
    if (!entry.has_mtime && state.has_mtime) {
        field_put(w, meta_mtime, nullptr, 0);
    } else if (entry.has_mtime && state.has_mtime && time_difference(state, entry, &d)) {
        // An equal time is left out altogether. One second later is 1000000000, which takes 4
        // bytes where a whole time takes 12.
        if (d != 0) {
            uint8_t b[8];
            const int k = signed_bytes(d);
            put_low_bytes(b, static_cast<uint64_t>(d), k);
            field_put(w, meta_time_change, b, k);
        }
    } else if (entry.has_mtime) {
        // The whole time, when the state has none to count from or the two lie too far apart for
        // time_difference.
        uint8_t t[12];
        put_u64(t, static_cast<uint64_t>(entry.seconds));
        put_u32(t + 8, entry.nanos);
        field_put(w, meta_mtime, t, 12);
    }
    if (!entry.has_mode && state.has_mode) {
        field_put(w, meta_mode, nullptr, 0);
    } else if (entry.has_mode && (!state.has_mode || state.mode != entry.mode)) {
        const uint8_t m[2] = {static_cast<uint8_t>(entry.mode >> 8), static_cast<uint8_t>(entry.mode)};
        field_put(w, meta_mode, m, 2);
    }
}

// What a compact M's fields say, before the state fills in what they leave out.
struct Said {
    // Set when the field was there at all, even with length 0, which tells "none" from "not
    // mentioned".
    int name, path, mtime, time_change;
    int64_t difference;
    const uint8_t* name_value;
    const uint8_t* path_value;
    Field name_change, path_change;
    int has_name_change, has_path_change;
};

}  // namespace

void meta_set_read(const uint8_t* fields, int length, MetaSet& set)
{
    // Fields that are missing stay zero, and one of a wrong length is passed over as if missing,
    // where take_said would refuse the M.
    std::memset(&set, 0, sizeof set);
    FieldReader r = field_reader(fields, length);
    for (Field f; field_next(r, f);) {
        switch (f.type) {
        case meta_size:
            if (f.length == 8) {
                set.has_size = 1;
                set.size = get_u64(f.value);
            }
            break;
        case meta_name:
            // An empty name counts as no name.
            if (f.length > 0) {
                set.has_name = 1;
                set.name_length = f.length;
                std::memcpy(set.name, f.value, f.length);
            }
            break;
        case meta_features:
            if (f.length == 4)
                set.features = get_u32(f.value);
            break;
        case meta_path:
            set.path_length = f.length;
            std::memcpy(set.path, f.value, f.length);
            break;
        case meta_directory:
            set.directory = 1;
            break;
        case meta_mtime:
            if (f.length == 12 && get_u32(f.value + 8) < nanos_per_second) {
                set.has_mtime = 1;
                set.seconds = static_cast<int64_t>(get_u64(f.value));
                set.nanos = get_u32(f.value + 8);
            }
            break;
        case meta_mode:
            if (f.length == 2) {
                set.has_mode = 1;
                set.mode = static_cast<uint16_t>(f.value[0] << 8 | f.value[1]);
            }
            break;
        case meta_refusal:
            set.refusal = 1;
            break;
        case meta_batch:
            if (f.length == 1) {
                set.has_batch = 1;
                set.batch_mode = f.value[0];
            }
            break;
        default:
            break;
        }
    }
}

void meta_set_write(const MetaSet& e, FieldWriter& w)
{
    if (e.has_size)
        field_put_u64(w, meta_size, e.size);
    if (e.has_name)
        field_put(w, meta_name, e.name, e.name_length);
    field_put_u32(w, meta_features, e.features);
    if (e.path_length)
        field_put(w, meta_path, e.path, e.path_length);
    if (e.directory)
        field_put(w, meta_directory, nullptr, 0);
    // A directory's time and mode are not sent even if the entry has them, in line with
    // meta_set_same, which ignores them.
    if (e.has_mtime && !e.directory) {
        uint8_t t[12];
        put_u64(t, static_cast<uint64_t>(e.seconds));
        put_u32(t + 8, e.nanos);
        field_put(w, meta_mtime, t, 12);
    }
    if (e.has_mode && !e.directory) {
        const uint8_t m[2] = {static_cast<uint8_t>(e.mode >> 8), static_cast<uint8_t>(e.mode)};
        field_put(w, meta_mode, m, 2);
    }
    if (e.refusal)
        field_put(w, meta_refusal, nullptr, 0);
    if (e.has_batch)
        field_put(w, meta_batch, &e.batch_mode, 1);
}

void meta_compact_write(const MetaSet& state, const MetaSet& entry, FieldWriter& w)
{
    write_size(state, entry, w);
    write_name(state, entry, w);
    // Compared as a plain value: features has no flag for being there, and left out it means the
    // state's.
    if (entry.features != state.features)
        field_put_u32(w, meta_features, entry.features);
    write_path(state, entry, w);
    if (entry.directory)
        field_put(w, meta_directory, nullptr, 0);
    else
        write_time_and_mode(state, entry, w);  // a directory has neither, and leaves the state's
    if (entry.refusal && !state.refusal)
        field_put(w, meta_refusal, nullptr, 0);
    if (entry.has_batch && (!state.has_batch || state.batch_mode != entry.batch_mode))
        field_put(w, meta_batch, &entry.batch_mode, 1);
}

void meta_compact_write_all(const MetaSet& e, FieldWriter& w)
{
    if (e.has_size)
        field_put_u64(w, meta_size, e.size);
    // Name and path are written even when empty. Left out, the reader would take the name from the
    // path and the path from the state.
    field_put(w, meta_name, e.name, e.has_name ? e.name_length : 0);
    field_put_u32(w, meta_features, e.features);
    field_put(w, meta_path, e.path, e.path_length);
    if (e.directory) {
        field_put(w, meta_directory, nullptr, 0);
    } else {
        // Against an empty state there is no time to differ from, so the time goes whole and the
        // result does not hang on what the reader's state holds.
        MetaSet none{};
        write_time_and_mode(none, e, w);
        // With an empty state write_time_and_mode is silent about a missing time or mode, so
        // "none" has to be said here.
        if (!e.has_mtime)
            field_put(w, meta_mtime, nullptr, 0);
        if (!e.has_mode)
            field_put(w, meta_mode, nullptr, 0);
    }
    if (e.refusal)
        field_put(w, meta_refusal, nullptr, 0);
    if (e.has_batch)
        field_put(w, meta_batch, &e.batch_mode, 1);
}

// Each field the M carries replaces the state's; a time or a mode of length
// 0 says the entry has none.
static int take_said(MetaSet& e, const Field& f, Said& said)
{
    switch (f.type) {
    case meta_size:
        if (f.length > 8)
            return 0;
        e.has_size = 1;
        e.size = get_bytes(f.value, f.length);
        break;
    case meta_name:
        said.name = 1;
        // Only the pointer is kept for now. The bytes are copied once all fields are read, so name
        // and path may come in either order.
        said.name_value = f.value;
        e.has_name = f.length > 0;
        e.name_length = f.length;
        break;
    case meta_name_change:
        said.has_name_change = 1;
        said.name_change = f;
        break;
    case meta_features:
        if (f.length != 4)
            return 0;
        e.features = get_u32(f.value);
        break;
    case meta_path:
        said.path = 1;
        said.path_value = f.value;
        e.path_length = f.length;
        break;
    case meta_path_change:
        said.has_path_change = 1;
        said.path_change = f;
        break;
    case meta_directory:
        e.directory = 1;
        break;
    case meta_mtime:
        // Length 0 is "no time" and 12 is a whole one; the nanos are looked at only after the
        // length is known to be 12.
        if (f.length != 0 && (f.length != 12 || get_u32(f.value + 8) >= nanos_per_second))
            return 0;
        said.mtime = 1;
        e.has_mtime = f.length == 12;
        if (e.has_mtime) {
            e.seconds = static_cast<int64_t>(get_u64(f.value));
            e.nanos = get_u32(f.value + 8);
        }
        break;
    case meta_time_change:
        // At least one byte, since get_signed looks at the first for the sign.
        if (f.length < 1 || f.length > 8)
            return 0;
        said.time_change = 1;
        said.difference = get_signed(f.value, f.length);
        break;
    case meta_mode:
        if (f.length != 0 && f.length != 2)
            return 0;
        e.has_mode = f.length == 2;
        if (e.has_mode)
            e.mode = static_cast<uint16_t>(f.value[0] << 8 | f.value[1]);
        break;
    case meta_refusal:
        e.refusal = 1;
        break;
    case meta_batch:
        if (f.length != 1)
            return 0;
        e.has_batch = 1;
        e.batch_mode = f.value[0];
        break;
    default:
        break;  // a field of a later ferry
    }
    return 1;
}

int meta_compact_read(MetaSet& state, const uint8_t* fields, int length, MetaSet& entry)
{
    // All changes are made on a copy, so each return of -1 leaves the state as it was. Starting
    // from the state is also what gives fields left out their last values; only directory starts
    // afresh with each M.
    MetaSet e = state;
    e.directory = 0;
    Said said{};
    FieldReader r = field_reader(fields, length);
    for (Field f; field_next(r, f);)
        if (!take_said(e, f, said))
            return -1;
    if (said.time_change) {
        // From the state's time, which a time in the same M would leave unclear.
        if (said.mtime || !state.has_mtime || !add_time(state, said.difference, e))
            return -1;
        e.has_mtime = 1;
    }
    // The path is settled before the name, which may be taken from it. A whole path wins over a
    // change if both are there, and the change is read against the state's path, still untouched.
    if (said.path)
        std::memcpy(e.path, said.path_value, static_cast<size_t>(e.path_length));
    else if (said.has_path_change && !change_read(said.path_change, state.path, state.path_length, e.path, &e.path_length))
        return -1;
    if (said.name) {
        std::memcpy(e.name, said.name_value, static_cast<size_t>(e.name_length));
    } else if (said.has_name_change) {
        if (!state.has_name || !change_read(said.name_change, state.name, state.name_length, e.name, &e.name_length))
            return -1;
        e.has_name = 1;
    } else if (e.path_length > 0) {
        int n = 0;
        const uint8_t* part = last_part(e, &n);
        std::memmove(e.name, part, static_cast<size_t>(n));
        e.name_length = n;
        e.has_name = 1;
    }
    // A directory has no time or mode of its own: the state keeps the last file's.
    const MetaSet before = state;
    state = e;
    state.directory = 0;
    // After a file, a directory and another file, the second file's time change is still counted
    // from the first file's time. The entry itself is handed back without either.
    if (e.directory) {
        state.has_mtime = before.has_mtime;
        state.seconds = before.seconds;
        state.nanos = before.nanos;
        state.has_mode = before.has_mode;
        state.mode = before.mode;
        e.has_mtime = e.has_mode = 0;
    }
    entry = e;
    return 0;
}

int meta_set_same(const MetaSet& a, const MetaSet& b)
{
    // A value counts only where its flag is set, so leftovers behind a cleared flag make no
    // difference. For directories time and mode are skipped, because the writers leave them out
    // and they would not survive the trip.
    const int dir = a.directory;
    return a.has_size == b.has_size && (!a.has_size || a.size == b.size) && a.has_name == b.has_name &&
           same_bytes(a.name, a.name_length, b.name, b.name_length) && a.features == b.features &&
           same_bytes(a.path, a.path_length, b.path, b.path_length) && a.directory == b.directory &&
           (dir || (a.has_mtime == b.has_mtime && (!a.has_mtime || (a.seconds == b.seconds && a.nanos == b.nanos)))) &&
           (dir || (a.has_mode == b.has_mode && (!a.has_mode || a.mode == b.mode))) && a.refusal == b.refusal &&
           a.has_batch == b.has_batch && (!a.has_batch || a.batch_mode == b.batch_mode);
}

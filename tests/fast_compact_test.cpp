// Compact metadata in a batch: what each M after the batch's first leaves
// out is the batch's metadata so far, and both ends keep that the same way.
// The entries here go through the sender's writing and the receiver's
// reading, and must come back whole, field for field.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "transfer/fast.h"
#include "transfer/fast_compact.h"
#include "transfer/fast_frames.h"

namespace {

MetaSet file_entry(const char* path, uint64_t size, int64_t seconds, uint32_t nanos, uint16_t mode)
{
    MetaSet e{};
    e.has_size = 1;
    e.size = size;
    e.path_length = static_cast<int>(std::strlen(path));
    std::memcpy(e.path, path, static_cast<size_t>(e.path_length));
    const char* slash = std::strrchr(path, '/');
    const char* name = slash ? slash + 1 : path;
    e.has_name = 1;
    e.name_length = static_cast<int>(std::strlen(name));
    std::memcpy(e.name, name, static_cast<size_t>(e.name_length));
    e.features = feature_compress | feature_resume;
    e.has_mtime = 1;
    e.seconds = seconds;
    e.nanos = nanos;
    e.has_mode = 1;
    e.mode = mode;
    e.refusal = 1;
    e.has_batch = 1;
    e.batch_mode = 'b';
    return e;
}

MetaSet directory_entry(const char* path)
{
    MetaSet e = file_entry(path, 0, 0, 0, 0);
    e.directory = 1;
    e.has_mtime = e.has_mode = 0;
    return e;
}

MetaSet plain_entry(const char* name, uint64_t size, int64_t seconds)
{
    MetaSet e = file_entry(name, size, seconds, 0, 0644);
    e.path_length = 0;
    return e;
}

std::vector<uint8_t> whole_fields(const MetaSet& e)
{
    std::vector<uint8_t> out(meta_fields_most);
    FieldWriter w{out.data(), 0};
    meta_set_write(e, w);
    out.resize(static_cast<size_t>(w.length));
    return out;
}

std::vector<uint8_t> compact_fields(const MetaSet& state, const MetaSet& e)
{
    std::vector<uint8_t> out(meta_fields_most);
    FieldWriter w{out.data(), 0};
    meta_compact_write(state, e, w);
    out.resize(static_cast<size_t>(w.length));
    return out;
}

// The state a receiver takes from the batch's first M, whole.
MetaSet first_state(const MetaSet& first)
{
    const std::vector<uint8_t> f = whole_fields(first);
    MetaSet state;
    meta_set_read(f.data(), static_cast<int>(f.size()), state);
    state.directory = 0;
    return state;
}

// A run of entries after the batch's first one: each is written against
// the sender's state and read against the receiver's, which must agree
// after each; every entry comes back as the whole M a sender would send.
// A case also says how many bytes of fields the last entry may take.
TEST(CompactMeta, EachEntryComesBackWholeFromWhatItLeavesOut)
{
    const int64_t t = 981173106;
    const struct {
        const char* what;
        std::vector<MetaSet> entries;  // the first is the batch's first, sent whole
        int last_most;                 // bytes of fields the last entry takes at most
    } cases[] = {
        {"empty files of one directory, 41 us apart",
         {directory_entry("tree"), file_entry("tree/f00000.bin", 0, t, 5000, 0644),
          file_entry("tree/f00001.bin", 0, t, 46000, 0644), file_entry("tree/f00002.bin", 0, t, 87000, 0644)},
         10},
        {"the same time and bits: the path's change alone",
         {file_entry("a/x1", 5, t, 0, 0600), file_entry("a/x2", 5, t, 0, 0600)},
         5},
        {"a time earlier, across a second", {file_entry("a/x1", 5, t, 100, 0644), file_entry("a/x2", 5, t - 1, 999999999, 0644)}, 9},
        {"a time far away goes whole", {file_entry("a/x1", 5, t, 0, 0644), file_entry("a/x2", 5, -(int64_t(1) << 50), 7, 0644)}, 19},
        {"sizes of several bytes, and bits that change",
         {file_entry("a/x1", 5, t, 0, 0644), file_entry("a/x2", 70000, t, 0, 0755), file_entry("a/x3", 0, t, 0, 0755)},
         7},
        {"a directory between two files keeps the last time and bits",
         {file_entry("t/a.c", 10, t, 0, 0644), directory_entry("t/sub"), file_entry("t/sub/b.c", 10, t, 0, 0644)},
         11},
        {"a directory first, then a file in it", {directory_entry("t/sub"), file_entry("t/sub/b.c", 10, t, 0, 0644)}, 34},
        {"files with no path: the name as a change",
         {plain_entry("f00001.bin", 1024, t), plain_entry("f00002.bin", 1024, t), plain_entry("g.txt", 1024, t)},
         9},
        {"a file with no path after a tree, and one with no time",
         {file_entry("t/a.c", 10, t, 0, 0644), plain_entry("b.c", 10, t), [&] {
              MetaSet e = plain_entry("b.d", 10, t);
              e.has_mtime = 0;
              e.has_mode = 0;
              return e;
          }()},
         9},
        {"a name that is not the path's last part",
         {file_entry("t/a.c", 10, t, 0, 0644), [&] {
              MetaSet e = file_entry("t/b.c", 10, t, 0, 0644);
              std::memcpy(e.name, "B.C", 3);
              return e;
          }()},
         11},
        {"other features", {file_entry("t/a", 1, t, 0, 0644), [&] {
              MetaSet e = file_entry("t/b", 1, t, 0, 0644);
              e.features = feature_resume;
              return e;
          }()},
         11},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        MetaSet sender = first_state(c.entries[0]), receiver = sender;
        int last = 0;
        for (size_t k = 1; k < c.entries.size(); ++k) {
            SCOPED_TRACE("entry " + std::to_string(k));
            const MetaSet& e = c.entries[k];
            const std::vector<uint8_t> compact = compact_fields(sender, e);
            MetaSet read_sender, read_receiver;
            ASSERT_EQ(meta_compact_read(sender, compact.data(), static_cast<int>(compact.size()), read_sender), 0);
            ASSERT_EQ(meta_compact_read(receiver, compact.data(), static_cast<int>(compact.size()), read_receiver), 0);
            EXPECT_EQ(whole_fields(read_receiver), whole_fields(e));
            EXPECT_TRUE(meta_set_same(read_receiver, e));
            EXPECT_TRUE(meta_set_same(sender, receiver));
            last = static_cast<int>(compact.size());
            // The sender's way out, every field there: the entry against any state.
            std::vector<uint8_t> all(meta_fields_most);
            FieldWriter w{all.data(), 0};
            meta_compact_write_all(e, w);
            MetaSet other = first_state(plain_entry("zzz", 99, 5)), back;
            ASSERT_EQ(meta_compact_read(other, all.data(), w.length, back), 0);
            EXPECT_TRUE(meta_set_same(back, e));
        }
        EXPECT_LE(last, c.last_most);
    }
}

// Fields that cannot follow from the state end the reading, and leave the
// state as it was: a change reaching past the last name or path, a time
// difference with no time before, a size of more than 8 bytes.
TEST(CompactMeta, FieldsThatDoNotFollowFromTheStateAreNotRead)
{
    const MetaSet state = first_state(plain_entry("abc", 3, 0));
    MetaSet no_time = state;
    no_time.has_mtime = 0;
    const struct {
        const char* what;
        const MetaSet& state;
        std::vector<uint8_t> fields;
    } cases[] = {
        {"a name change keeping more than the name has", state, {meta_name_change, 3, 2, 2, 'x'}},
        {"a name change to nothing", state, {meta_name_change, 2, 0, 0}},
        {"a path change with no path before", state, {meta_path_change, 3, 1, 0, 'x'}},
        {"a time difference with no time before", no_time, {meta_time_change, 1, 5}},
        {"a time difference beside a whole time", state, {meta_time_change, 1, 5, meta_mtime, 0}},
        {"a size of nine bytes", state, {meta_size, 9, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        MetaSet s = c.state, entry;
        EXPECT_EQ(meta_compact_read(s, c.fields.data(), static_cast<int>(c.fields.size()), entry), -1);
        EXPECT_TRUE(meta_set_same(s, c.state));
    }
}

}  // namespace

// Batches of the fast mode: the files of a run one after another with no
// offer, header or wait for each result between them. The receiver runs
// against a scripted batch sender whose lines, or the receiver's answers,
// are lost at each file boundary; the sender runs against a scripted batch
// receiver. Every file arrives as it would one exchange at a time: whole
// and in place, refused, found damaged, found the same or resumed, and a
// broken batch leaves its finished files in place and the broken one in its
// part file.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "packet/fastcode.h"
#include "packet/packet.h"
#include "support/fast_lines.h"
#include "support/work_dir.h"
#include "support/mem_channel.h"
#include "support/test_data.h"
#include "transfer/fast.h"
#include "transfer/fast_compact.h"
#include "transfer/fast_frames.h"
#include "transfer/protocol.h"
#include "transfer/session.h"

namespace {

enum { started_at = 1000, cap_seconds = 300, block = 1024 };
const int64_t mtime_seconds = 981173106;

std::string line_of(const Bytes& f) { return fast_frame_line(f.data(), static_cast<int>(f.size())); }

uint32_t crc_of(const std::string& s) { return crc32_bytes(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }

// The start record, then the file's bytes from there as raw records.
std::string record_stream(uint64_t start, const std::string& file)
{
    std::string s(1, '\x02');
    for (int i = 7; i >= 0; --i)
        s += static_cast<char>(start >> (8 * i));
    for (size_t i = start; i < file.size(); i += 1000) {
        const std::string piece = file.substr(i, 1000);
        s += '\0';
        s += static_cast<char>(piece.size() >> 8);
        s += static_cast<char>(piece.size() & 0xff);
        s += piece;
    }
    return s;
}

std::string pattern(size_t n, int seed)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>(i * 7 + i / 251 + seed * 13);
    return s;
}

// What a case does to the line: lines of the scripted sender (kind 'M',
// 'D' for a file's last block, 'E') or answers of the receiver (its frame
// type) lost, by file and copy (0 the first); and lines of its own.
struct Faults {
    std::function<bool(char kind, int file, int copy)> sender_loses = [](char, int, int) { return false; };
    std::function<bool(char type, int file, int copy)> receiver_loses = [](char, int, int) { return false; };
    // Called once file k's data and end have gone (the next metadata too).
    std::function<void(int file)> after_file = [](int) {};
};

// The receiver ("ferry r") against a batch sender of the files given, one
// exchange each from the first offer's on.
struct BatchReceiver : ::testing::Test {
    MemChannel* ch = nullptr;
    WorkDir work;
    std::vector<std::string> names, contents;
    Faults faults;
    // The script's state.
    std::vector<uint64_t> base;        // each file's stream begins here
    std::vector<std::string> stream;   // and is this, once its H has come
    std::vector<int> verdict;          // from F (or H's byte), -1 none yet
    std::vector<int> taken;            // its H has come
    std::vector<int> h_previous;       // the verdict byte of each H
    std::vector<uint64_t> ack_seen;    // the last ACK's offset in each file's stream
    std::map<std::pair<char, int>, int> copies;
    std::vector<Bytes> frames;         // the receiver's, in order
    int offers = 0, next_meta = -1, ended = 0;
    int plain = 0;  // a sender from before batches: no field 10, an offer each file
    int whole = 0;  // the files after the first go whole in their M, answered by F alone
    int ahead = 0;  // the files after the first go in P frames right after their M
    int bad_crc = -1;  // this file's M gives another CRC-32 than its own
    // Compact metadata: the M after the first leave out what repeats. Each
    // file then has a time of its own (mtime_seconds + 37 k, 1000 k + 1
    // nanoseconds) and the names are paths of a tree; directories[k] marks
    // a directory.
    int compact = 0;
    std::vector<int> directories;
    int64_t last_sent_ms = 0;

    void SetUp() override
    {
        ASSERT_TRUE(work.enter("batch"));
        std::filesystem::create_directory("down");
        setenv("DOWNDIR", "down", 1);
        ch = &mem_channel_reset();
        test_session().fast.allowed = 1;
        faults = Faults{};
        copies.clear();
        frames.clear();
        h_previous.clear();
        offers = 0;
        next_meta = -1;
        ended = 0;
        plain = 0;
        whole = 0;
        ahead = 0;
        bad_crc = -1;
        compact = 0;
        directories.clear();
        ch->on_idle = [this] {
            ch->advance();
            if (ch->now - started_at > cap_seconds)
                ch->lost = 1;
            if (now_ms() - last_sent_ms >= 1000)
                on_quiet();
        };
        ch->on_line = [this](const std::string& line) { heard(line); };
    }
    void TearDown() override
    {
        unsetenv("DOWNDIR");
        work.leave();
        mem_channel_release();
    }
    int64_t now_ms() const { return int64_t(ch->now) * 1000 + ch->now_sub_ms; }

    void files(std::vector<std::string> n, std::vector<std::string> c)
    {
        names = std::move(n);
        contents = std::move(c);
        base.assign(names.size(), 0);
        stream.assign(names.size(), "");
        verdict.assign(names.size(), -1);
        taken.assign(names.size(), 0);
        ack_seen.assign(names.size(), UINT64_MAX);
    }

    void send(char kind, int file, const std::string& line)
    {
        last_sent_ms = now_ms();
        if (!faults.sender_loses(kind, file, copies[{kind, file}]++))
            ch->feed_line(line);
    }

    int is_directory(int k) const { return static_cast<size_t>(k) < directories.size() && directories[static_cast<size_t>(k)]; }
    // Entry k of a tree as a whole M would give it.
    MetaSet tree_entry(int k) const
    {
        const std::string& path = names[static_cast<size_t>(k)];
        const std::string name = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
        MetaSet e{};
        e.has_size = 1;
        e.size = contents[static_cast<size_t>(k)].size();
        e.has_name = 1;
        e.name_length = static_cast<int>(name.size());
        std::memcpy(e.name, name.data(), name.size());
        e.features = feature_resume;
        e.path_length = static_cast<int>(path.size());
        std::memcpy(e.path, path.data(), path.size());
        e.directory = is_directory(k);
        e.has_mtime = e.has_mode = !e.directory;
        e.seconds = mtime_seconds + 37 * k;
        e.nanos = static_cast<uint32_t>(1000 * k + 1);
        e.mode = 0640;
        e.refusal = 1;
        e.has_batch = 1;
        e.batch_mode = 'b';
        return e;
    }
    // The compact M of entry k: whole with field 16 for the first, else
    // written against the state its predecessors leave.
    std::string compact_meta(int k) const
    {
        Bytes f = {frame_meta};
        add_u32(f, static_cast<uint32_t>(k));
        Bytes fields(meta_fields_most);
        FieldWriter w{fields.data(), 0};
        MetaSet state = tree_entry(0), entry;
        state.directory = 0;
        if (k == 0) {
            meta_set_write(tree_entry(0), w);
            field_put(w, meta_compact, nullptr, 0);
        }
        for (int j = 1; j <= k; ++j) {
            w.length = 0;
            meta_compact_write(state, tree_entry(j), w);
            meta_compact_read(state, fields.data(), w.length, entry);
        }
        f.insert(f.end(), fields.begin(), fields.begin() + w.length);
        if (whole && k > 0) {
            const std::string& file = contents[static_cast<size_t>(k)];
            const uint32_t crc = crc_of(file);
            f.push_back(meta_whole);
            f.push_back(crc ? 4 : 0);
            if (crc)
                add_u32(f, crc);
            const std::string rest = record_stream(0, file).substr(9);
            f.insert(f.end(), rest.begin(), rest.end());
        }
        return line_of(f);
    }
    std::string meta(int k) const
    {
        if (compact)
            return compact_meta(k);
        Bytes f = {frame_meta};
        add_u32(f, static_cast<uint32_t>(k));
        Bytes size;
        add_u64(size, contents[static_cast<size_t>(k)].size());
        add_field(f, meta_size, size);
        add_field(f, meta_name, Bytes(names[static_cast<size_t>(k)].begin(), names[static_cast<size_t>(k)].end()));
        Bytes features;
        add_u32(features, feature_resume);
        add_field(f, meta_features, features);
        Bytes mtime;
        add_u64(mtime, mtime_seconds);
        add_u32(mtime, 0);
        add_field(f, meta_mtime, mtime);
        add_field(f, meta_refusal, {});
        if (!plain)
            add_field(f, meta_batch, {'b'});
        if (whole && k > 0) {
            const std::string& file = contents[static_cast<size_t>(k)];
            Bytes crc;
            add_u32(crc, crc_of(file) ^ (k == bad_crc ? 1u : 0u));
            add_field(f, meta_whole, crc);
            const std::string rest = record_stream(0, file).substr(9);  // no start record
            f.insert(f.end(), rest.begin(), rest.end());
        }
        return line_of(f);
    }
    std::string data(uint64_t offset, const std::string& bytes) const
    {
        Bytes f = {frame_data};
        add_u32(f, static_cast<uint32_t>(offset));
        f.insert(f.end(), bytes.begin(), bytes.end());
        return line_of(f);
    }
    std::string ahead_data(int k, uint64_t offset, const std::string& bytes) const
    {
        Bytes f = {frame_ahead};
        add_u32(f, static_cast<uint32_t>(k));
        add_u32(f, static_cast<uint32_t>(offset));
        f.insert(f.end(), bytes.begin(), bytes.end());
        return line_of(f);
    }
    // File k's metadata and, sent ahead, its whole stream from 0 (kinds 'p',
    // and 'P' for its last block).
    void send_meta(int k)
    {
        next_meta = k;
        send('M', k, meta(k));
        if (!ahead)
            return;
        const size_t i = static_cast<size_t>(k);
        stream[i] = record_stream(0, contents[i]);
        for (uint64_t at = 0; at < stream[i].size(); at += block)
            send(at + block >= stream[i].size() ? 'P' : 'p', k, ahead_data(k, base[i] + at, stream[i].substr(at, block)));
    }
    std::string end(int k, uint32_t crc) const
    {
        uint8_t f[32];
        const size_t i = static_cast<size_t>(k);
        const EndFrame e{static_cast<uint32_t>(base[i] + stream[i].size()), contents[i].size(), crc};
        const int n = plain ? end_encode(e, f) : end_encode_batch(e, static_cast<uint32_t>(k), f);
        return fast_frame_line(f, n);
    }
    // The file's data from stream offset 'from' on, its end, and the next
    // file's metadata: as a batch sender sends them, without a wait.
    void send_file(int k, uint64_t from, int with_next)
    {
        const size_t i = static_cast<size_t>(k);
        const std::string& s = stream[i];
        for (uint64_t at = from - from % block; from < s.size() && at < s.size(); at += block) {
            const int last = at + block >= s.size();
            send(last ? 'D' : 'd', k, data(base[i] + at, s.substr(at, block)));
        }
        send('E', k, end(k, crc_of(contents[i])));
        if (with_next && !plain && i + 1 < names.size()) {
            base[i + 1] = base[i] + s.size();
            send_meta(k + 1);
        }
    }
    void send_end_header()
    {
        Packet header;
        const FastState was = test_session().fast;
        test_session().fast.exchange = static_cast<uint32_t>(names.size());
        int length = make_header(header, "", 0, 'b', 1, 1);
        length = fast_header_extension(test_session(), header.payload(), length, max_payload(1));
        test_session().fast = was;
        char coded[line_bytes];
        build_packet(test_session().base, header, coded, static_cast<uint16_t>(length), Numbered, 1, 0);
        ended = 1;
        send('Z', 0, coded);
    }

    int current() const
    {
        for (size_t i = 0; i < names.size(); ++i)
            if (verdict[i] < 0)
                return static_cast<int>(i);
        return static_cast<int>(names.size());
    }
    // What the sender's timer would send again: the metadata awaiting its
    // H, the end awaiting its F, the end of the transfer.
    void on_quiet()
    {
        const int k = current();
        if (k >= static_cast<int>(names.size())) {
            if (ended)
                send_end_header();
            return;
        }
        const size_t i = static_cast<size_t>(k);
        if (!taken[i] && next_meta >= k)
            send('M', k, meta(k));
        else if (taken[i])
            send('E', k, end(k, crc_of(contents[i])));
    }

    void heard(const std::string& line)
    {
        uint32_t exchange = 0;
        const std::string header = fast_header_for(line, "F.BIN", 0, &exchange);
        if (!header.empty()) {
            ++offers;
            if (plain && exchange == names.size() && !ended) {
                send_end_header();  // every file had its offer, and this one ends the transfer
            } else if ((offers == 1 || plain) && exchange < names.size() && next_meta < static_cast<int>(exchange)) {
                std::string h = header;
                if (plain) {
                    const FastState was = test_session().fast;
                    test_session().fast.exchange = exchange;
                    h = fast_header_for(line, names[exchange].c_str(), 0, &exchange);
                    test_session().fast = was;
                }
                ch->feed_line(h);
                next_meta = static_cast<int>(exchange);
                send('M', next_meta, meta(next_meta));
            }
            return;
        }
        uint8_t f[fast_frame_limit];
        const int n = fast_decode(line.c_str(), f);
        if (n < 1)
            return;
        Bytes frame(f, f + n);
        frames.push_back(frame);
        const char type = static_cast<char>(f[0]);
        const int k = type == frame_ack ? current() : static_cast<int>(get_u32(f + 1));
        if (type != frame_ack && faults.receiver_loses(type, k, copies[{static_cast<char>(type | 0x20), k}]++))
            return;
        const size_t i = static_cast<size_t>(k);
        if (type == frame_taken && i < names.size() && !taken[i]) {
            TakenFrame h;
            ASSERT_EQ(taken_decode(f, n, h), 0);
            h_previous.push_back(taken_previous_verdict(f, n));
            if (k > 0 && verdict[i - 1] < 0 && h_previous.back() > 0)
                verdict[i - 1] = h_previous.back();
            taken[i] = 1;
            const std::string& file = contents[i];
            const uint64_t from = h.begin > 0 && h.begin <= file.size() &&
                                          h.begin_crc == crc_of(file.substr(0, static_cast<size_t>(h.begin)))
                                      ? h.begin
                                      : 0;
            // Sent ahead and taken: its end; else its stream from the start
            // record H asks for.
            const int went_ahead = ahead && k > 0 && from == 0;
            stream[i] = record_stream(from, file);
            send_file(k, went_ahead ? stream[i].size() : 0, 1);
            faults.after_file(k);
        } else if (type == frame_result && i < names.size() && verdict[i] < 0) {
            verdict[i] = f[5];
            if (f[5] == verdict_refused && !whole && i + 1 < names.size()) {
                base[i + 1] = base[i];
                send_meta(k + 1);
            }
            // Sent whole, a file is done once its M has gone; the next one
            // goes once the verdict before it has come (one awaited at most).
            if (whole && next_meta >= 1 && next_meta + 1 < static_cast<int>(names.size()) &&
                verdict[static_cast<size_t>(next_meta - 1)] >= 0) {
                ++next_meta;
                send('M', next_meta, meta(next_meta));
            }
            if (current() == static_cast<int>(names.size()) && !plain)
                send_end_header();
        } else if (type == frame_ack) {
            const int c = current();
            if (c >= static_cast<int>(names.size()) || !taken[static_cast<size_t>(c)])
                return;
            const size_t j = static_cast<size_t>(c);
            const uint64_t upto = get_u32(f + 1) - base[j];
            // With a stream sent ahead, ACKs come while it is still on its
            // way: one that moves on with no gap shown asks for nothing.
            if (ahead && !(f[5] & (ack_quiet_flag | ack_count_mask)) && upto != ack_seen[j]) {
                ack_seen[j] = upto;
                return;
            }
            if (upto < stream[j].size())
                send_file(c, upto, 0);
            else if (f[5] & ack_quiet_flag)
                send('E', c, end(c, crc_of(contents[j])));
        } else if (type == frame_done) {
            Bytes bye = {frame_bye};
            add_u32(bye, get_u32(f + 1));
            ch->feed_line(line_of(bye));
        }
    }
    int count(uint8_t type, int k) const
    {
        int c = 0;
        for (const Bytes& f : frames)
            c += f[0] == type && static_cast<int>(get_u32(f.data() + 1)) == k;
        return c;
    }
};

const std::vector<std::string> three_names = {"a.bin", "b.bin", "c.bin"};

// Each loss at a file's boundary is made good by the rules of one file and
// the batch's own: every file whole in place, one offer in the whole run,
// every verdict 1.
TEST_F(BatchReceiver, ALossAtAFileBoundaryIsMadeGood)
{
    const struct {
        const char* what;
        Faults faults;
    } cases[] = {
        {"nothing lost", {}},
        {"the last D of the first file lost",
         {[](char kind, int file, int copy) { return kind == 'D' && file == 0 && copy == 0; }}},
        {"the first file's E lost", {[](char kind, int file, int copy) { return kind == 'E' && file == 0 && copy == 0; }}},
        {"the second file's M lost", {[](char kind, int file, int copy) { return kind == 'M' && file == 1 && copy == 0; }}},
        {"the first file's last D and E lost, the next M with them",
         {[](char kind, int file, int copy) {
             return copy == 0 && ((kind == 'D' && file == 0) || (kind == 'E' && file == 0) || (kind == 'M' && file == 1));
         }}},
        {"the second file's H lost",
         {[](char, int, int) { return false; }, [](char type, int file, int copy) { return type == 'H' && file == 1 && copy == 0; }}},
        {"the first file's F lost (its verdict in the next H)",
         {[](char, int, int) { return false; }, [](char type, int file, int copy) { return type == 'F' && file == 0 && copy == 0; }}},
        {"the last file's F lost", {[](char, int, int) { return false; },
                                    [](char type, int file, int copy) { return type == 'F' && file == 2 && copy == 0; }}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        files(three_names, {pattern(2500, 1), pattern(10, 2), pattern(3000, 3)});
        faults = c.faults;
        EXPECT_EQ(run_ferry({"r"}), 0) << console_text();
        for (size_t i = 0; i < names.size(); ++i) {
            EXPECT_TRUE(read_file("down/" + names[i]) == contents[i]) << names[i];
            EXPECT_EQ(verdict[i], verdict_ok) << names[i];
        }
        EXPECT_EQ(offers, 1) << "an offer between two files of a batch";
        EXPECT_FALSE(std::filesystem::exists("down/b.bin.1"));
    }
}

// When the first file's result frame is lost, the second file's H says
// what it was; a batch's first H says there was none.
TEST_F(BatchReceiver, TheTakenFrameCarriesTheVerdictBefore)
{
    files(three_names, {pattern(100, 1), pattern(100, 2), pattern(100, 3)});
    faults.receiver_loses = [](char type, int file, int copy) { return type == 'F' && file == 0 && copy == 0; };
    EXPECT_EQ(run_ferry({"r"}), 0) << console_text();
    ASSERT_EQ(h_previous.size(), 3u);
    EXPECT_EQ(h_previous[0], verdict_none);
    EXPECT_EQ(h_previous[1], verdict_ok);
    EXPECT_EQ(verdict[0], verdict_ok);
}

// Late frames of a finished file (a D sent again, its E again) while the
// next file comes: they are no part of it, and bring the results of the
// last two files again.
TEST_F(BatchReceiver, LateFramesOfAFinishedFileBringItsResultAgain)
{
    const struct {
        const char* what;
        char kind;
    } cases[] = {{"a late D", 'D'}, {"a late E", 'E'}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        files(three_names, {pattern(2500, 1), pattern(2000, 2), pattern(700, 3)});
        faults.after_file = [this, kind = c.kind](int k) {
            if (k != 1)
                return;
            // The first file's last block and its end, long after they came.
            if (kind == 'D')
                ch->feed_line(data(base[0], stream[0].substr(0, block)));
            else
                ch->feed_line(end(0, crc_of(contents[0])));
        };
        EXPECT_EQ(run_ferry({"r"}), 0) << console_text();
        for (size_t i = 0; i < names.size(); ++i)
            EXPECT_TRUE(read_file("down/" + names[i]) == contents[i]) << names[i];
        EXPECT_GE(count(frame_result, 0), 2);
        EXPECT_EQ(offers, 1);
    }
}

// Compact metadata: each M after the batch's first is read against the
// metadata the M before it left, whatever was lost or refused around it. A
// receiver that read one against the wrong entry would give a file another
// one's name, size or time: every file must arrive under its own path with
// its own bytes and time, and every directory be made.
TEST_F(BatchReceiver, CompactMetadataIsReadAgainstTheEntryBeforeWhateverIsLost)
{
    const std::vector<std::string> tree = {"t", "t/a.bin", "t/sub", "t/sub/b.bin", "t/sub/c.bin", "t/d.bin"};
    const std::vector<int> tree_dirs = {1, 0, 1, 0, 0, 0};
    const std::vector<std::string> files_first = {"t/a.bin", "t/b.bin", "t/c.bin"};
    auto lose_m = [](std::vector<int> which) {
        return Faults{[which](char kind, int file, int copy) {
            return kind == 'M' && copy == 0 && std::find(which.begin(), which.end(), file) != which.end();
        }};
    };
    auto lose_answer = [](char type, std::vector<int> which) {
        return Faults{[](char, int, int) { return false; }, [type, which](char t, int file, int copy) {
                          return t == type && copy == 0 && std::find(which.begin(), which.end(), file) != which.end();
                      }};
    };
    const struct {
        const char* what;
        int whole;
        int files_only;  // a file first, no directory
        Faults faults;
        int skip;        // this entry is there already and skipped
    } cases[] = {
        {"nothing lost", 0, 0, {}, -1},
        {"whole: nothing lost", 1, 0, {}, -1},
        {"a file first", 0, 1, {}, -1},
        {"whole: a file first", 1, 1, {}, -1},
        {"the M after a directory lost", 0, 0, lose_m({3}), -1},
        {"whole: every M after the first lost once", 1, 0, lose_m({1, 2, 3, 4, 5}), -1},
        {"the H of the first file lost", 0, 0, lose_answer('H', {1}), -1},
        {"whole: the F of a directory and of a file lost", 1, 0, lose_answer('F', {2, 4}), -1},
        {"the F of each file lost", 0, 0, lose_answer('F', {1, 3, 4}), -1},
        {"a file skipped in the middle", 0, 0, {}, 3},
        {"whole: a file skipped in the middle, the next M lost", 1, 0, lose_m({4}), 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        std::vector<std::string> bytes;
        const std::vector<std::string>& paths = c.files_only ? files_first : tree;
        for (size_t i = 0; i < paths.size(); ++i)
            bytes.push_back(!c.files_only && tree_dirs[i] ? std::string() : pattern(i == 4 ? 0 : 300 + 200 * i, static_cast<int>(i)));
        files(paths, bytes);
        compact = 1;
        whole = c.whole;
        if (!c.files_only)
            directories = tree_dirs;
        faults = c.faults;
        if (c.skip >= 0) {
            std::filesystem::create_directories("down/t/sub");
            write_file("down/" + paths[static_cast<size_t>(c.skip)], "kept");
            setenv("FERRY_EXISTING", "skip", 1);
        }
        EXPECT_EQ(run_ferry({"r"}), c.skip >= 0 ? 251 : 0) << console_text();
        unsetenv("FERRY_EXISTING");
        for (size_t i = 0; i < paths.size(); ++i) {
            const std::string here = "down/" + paths[i];
            if (is_directory(static_cast<int>(i))) {
                EXPECT_TRUE(std::filesystem::is_directory(here)) << here;
                continue;
            }
            if (static_cast<int>(i) == c.skip) {
                EXPECT_EQ(read_file(here), "kept");
                continue;
            }
            EXPECT_TRUE(read_file(here) == contents[i]) << here;
            struct stat st {};
            ASSERT_EQ(stat(here.c_str(), &st), 0) << here;
            const MetaSet e = tree_entry(static_cast<int>(i));
            EXPECT_EQ(st.st_mtim.tv_sec, e.seconds) << here;
            EXPECT_EQ(st.st_mtim.tv_nsec, static_cast<long>(e.nanos)) << here;
        }
        EXPECT_EQ(offers, 1);
    }
}

// A file refused in the middle of a batch (skipped, a file of its name being
// there), and
// one that fails its check: each is reported and counted as one exchange at
// a time would, and the batch goes on with the next.
TEST_F(BatchReceiver, ARefusedOrDamagedFileInTheMiddleLeavesTheBatchGoing)
{
    const struct {
        const char* what;
        int refuse, damage;
        int verdict;
    } cases[] = {
        {"skipped: a file of that name is there", 1, 0, verdict_refused},
        {"damaged: its CRC-32 is not the file's", 0, 1, verdict_damaged},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        files(three_names, {pattern(1500, 1), pattern(1800, 2), pattern(900, 3)});
        if (c.refuse) {
            write_file("down/b.bin", "kept");
            setenv("FERRY_EXISTING", "skip", 1);
        }
        if (c.damage)
            faults.after_file = [this](int k) {
                if (k == 1)
                    contents[1][5] ^= 1;  // its E (sent again too) says another CRC-32
            };
        if (c.damage)
            faults.sender_loses = [](char kind, int file, int copy) { return kind == 'E' && file == 1 && copy == 0; };
        EXPECT_EQ(run_ferry({"r"}), 251) << console_text();
        unsetenv("FERRY_EXISTING");
        EXPECT_EQ(verdict[1], c.verdict);
        if (c.refuse) {
            EXPECT_EQ(read_file("down/b.bin"), "kept");
        }
        EXPECT_TRUE(read_file("down/a.bin") == pattern(1500, 1));
        EXPECT_TRUE(read_file("down/c.bin") == contents[2]);
        if (c.damage) {
            EXPECT_FALSE(std::filesystem::exists("down/b.bin"));
            EXPECT_TRUE(std::filesystem::exists("down/b.bin.part")) << "what came is kept for a resume";
        }
        EXPECT_EQ(offers, 1);
    }
}

// A batch broken in the middle of its second file: the first is in place,
// the second's part file holds what came, with the sender's time, so that
// the next run resumes it; nothing of the third is there.
TEST_F(BatchReceiver, ABrokenBatchLeavesFinishedFilesAndTheBrokenOneResumable)
{
  const struct {
    const char* what;
    int ahead;
  } cases[] = {{"its data after its H", 0}, {"its data sent ahead of its H", 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    ahead = c.ahead;
    files(three_names, {pattern(1200, 1), pattern(6000, 2), pattern(500, 3)});
    faults.sender_loses = [](char kind, int file, int) { return file == 1 && (kind == 'D' || kind == 'P' || kind == 'E'); };
    faults.after_file = [this](int k) {
        if (k == 1)
            ch->feed_line(fast_frame_line(std::vector<uint8_t>{frame_terminate}.data(), 1));
    };
    EXPECT_NE(run_ferry({"r"}), 0);
    EXPECT_TRUE(read_file("down/a.bin") == contents[0]);
    ASSERT_TRUE(std::filesystem::exists("down/b.bin.part"));
    const std::string part = read_file("down/b.bin.part");
    EXPECT_GT(part.size(), 0u);
    EXPECT_TRUE(contents[1].compare(0, part.size(), part) == 0);
    struct stat st;
    ASSERT_EQ(stat("down/b.bin.part", &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, mtime_seconds);
    EXPECT_FALSE(std::filesystem::exists("down/c.bin"));
    EXPECT_FALSE(std::filesystem::exists("down/c.bin.part"));
  }
}

// Resume and the same file again inside a batch: the H of that file says
// what the receiver holds, and the data go on from there, or nothing goes.
TEST_F(BatchReceiver, ResumeAndTheSameFileGoInsideABatch)
{
    const struct {
        const char* what;
        const char* there;  // the file the receiver holds, as it is named
        size_t held;
    } cases[] = {
        {"a part file kept from before", "down/b.bin.part", 700},
        {"the same file there already", "down/b.bin", 1800},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        files(three_names, {pattern(1500, 1), pattern(1800, 2), pattern(900, 3)});
        write_file(c.there, contents[1].substr(0, c.held));
        timespec times[2] = {{0, UTIME_OMIT}, {mtime_seconds, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, c.there, times, 0), 0);
        EXPECT_EQ(run_ferry({"r"}), 0) << console_text();
        for (size_t i = 0; i < names.size(); ++i)
            EXPECT_TRUE(read_file("down/" + names[i]) == contents[i]) << names[i];
        // The stream of the second file held none of what was there.
        EXPECT_EQ(stream[1].size(), 9 + (contents[1].size() - c.held) + 3 * ((contents[1].size() - c.held + 999) / 1000));
        EXPECT_FALSE(std::filesystem::exists("down/b.bin.1"));
    }
}

// Small files whole in their metadata (field 11): each answer the receiver
// would have given in its H, and each loss at the boundary. The files after
// the first are taken with no H; what was there decides as for any file.
TEST_F(BatchReceiver, ASmallFileWholeInItsMetadataMeetsEachAnswer)
{
    const struct {
        const char* what;
        const char* there;     // a file the receiver holds (b.bin's first bytes, or "kept")
        size_t held;           // of b.bin, its time the sender's; 0: "kept", another file
        const char* existing;  // FERRY_EXISTING
        int bad;               // b.bin's M gives another CRC-32
        Faults faults;
        int status, verdict;   // of the run, of b.bin
        const char* b_is;      // b.bin afterwards: "new", "kept" or "none"
    } cases[] = {
        {"taken", nullptr, 0, nullptr, 0, {}, 0, verdict_ok, "new"},
        {"a part file kept: begun again, the whole file taken", "down/b.bin.part", 700, nullptr, 0, {}, 0, verdict_ok, "new"},
        {"the same file there: kept, nothing written", "down/b.bin", 1800, nullptr, 0, {}, 0, verdict_ok, "new"},
        {"skipped: refused in place of its H", "down/b.bin", 0, "skip", 0, {}, 251, verdict_refused, "kept"},
        {"damaged: the CRC-32 given is not the file's", nullptr, 0, nullptr, 1, {}, 251, verdict_damaged, "none"},
        {"its M lost", nullptr, 0, nullptr, 0,
         {[](char kind, int file, int copy) { return kind == 'M' && file == 1 && copy == 0; }}, 0, verdict_ok, "new"},
        {"its F lost: the M again brings it", nullptr, 0, nullptr, 0,
         {[](char, int, int) { return false; }, [](char type, int file, int copy) { return type == 'F' && file == 1 && copy == 0; }},
         0, verdict_ok, "new"},
        {"the first file's F lost: its E again brings it", nullptr, 0, nullptr, 0,
         {[](char, int, int) { return false; }, [](char type, int file, int copy) { return type == 'F' && file == 0 && copy == 0; }},
         0, verdict_ok, "new"},
        {"the first file's E and the next M lost", nullptr, 0, nullptr, 0,
         {[](char kind, int file, int copy) { return copy == 0 && ((kind == 'E' && file == 0) || (kind == 'M' && file == 1)); }},
         0, verdict_ok, "new"},
        {"the last file's F lost", nullptr, 0, nullptr, 0,
         {[](char, int, int) { return false; }, [](char type, int file, int copy) { return type == 'F' && file == 2 && copy == 0; }},
         0, verdict_ok, "new"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        whole = 1;
        files(three_names, {pattern(1500, 1), pattern(1800, 2), pattern(900, 3)});
        faults = c.faults;
        bad_crc = c.bad ? 1 : -1;
        if (c.there) {
            write_file(c.there, c.held ? contents[1].substr(0, c.held) : std::string("kept"));
            timespec times[2] = {{0, UTIME_OMIT}, {mtime_seconds, 0}};
            ASSERT_EQ(utimensat(AT_FDCWD, c.there, times, 0), 0);
        }
        if (c.existing)
            setenv("FERRY_EXISTING", c.existing, 1);
        EXPECT_EQ(run_ferry({"r"}), c.status) << console_text();
        unsetenv("FERRY_EXISTING");
        EXPECT_EQ(verdict[1], c.verdict);
        EXPECT_EQ(count(frame_taken, 1) + count(frame_taken, 2), 0) << "an H for a file sent whole";
        EXPECT_TRUE(read_file("down/a.bin") == contents[0]);
        EXPECT_TRUE(read_file("down/c.bin") == contents[2]);
        const std::string b = c.b_is;
        if (b == "new") {
            EXPECT_TRUE(read_file("down/b.bin") == contents[1]);
        } else if (b == "kept") {
            EXPECT_EQ(read_file("down/b.bin"), "kept");
        } else {
            EXPECT_FALSE(std::filesystem::exists("down/b.bin"));
        }
        if (c.verdict == verdict_ok) {
            EXPECT_FALSE(std::filesystem::exists("down/b.bin.part"));
        }
        if (c.there && c.held == contents[1].size()) {
            EXPECT_NE(console_text().find("..The same file is here already"), std::string::npos) << console_text();
        }
        EXPECT_FALSE(std::filesystem::exists("down/b.bin.1"));
        EXPECT_EQ(offers, 1);
    }
}

// Data sent ahead of H (P frames right after each M but the first): taken
// when the receiver's H said 0, dropped when it said more is held (the
// stream begun again from there) or when the receiver is not in that
// exchange (its M lost, the last file not finished, the file refused).
TEST_F(BatchReceiver, DataSentAheadMeetEachAnswerAndLoss)
{
    const struct {
        const char* what;
        const char* there;     // a file the receiver holds (b.bin's first bytes, or "kept")
        size_t held;           // of b.bin, its time the sender's; 0: "kept", another file
        const char* existing;  // FERRY_EXISTING
        Faults faults;
        int status, verdict;   // of the run, of b.bin
        const char* b_is;      // where b.bin's bytes are: "b.bin", "b.bin.1" (a new name, "kept" in b.bin)
        int again;             // b.bin's stream had to come (again) in D frames
    } cases[] = {
        {"taken from 0", nullptr, 0, nullptr, {}, 0, verdict_ok, "b.bin", 0},
        {"a part file kept: resumed from its offset", "down/b.bin.part", 3000, nullptr, {}, 0, verdict_ok, "b.bin", 1},
        {"the same file there", "down/b.bin", 9000, nullptr, {}, 0, verdict_ok, "b.bin", 1},
        {"another file of that name: a new name", "down/b.bin", 0, "rename", {}, 0, verdict_ok, "b.bin.1", 0},
        {"refused: skipped", "down/b.bin", 0, "skip", {}, 251, verdict_refused, "kept", 0},
        {"its M lost", nullptr, 0, nullptr,
         {[](char kind, int file, int copy) { return kind == 'M' && file == 1 && copy == 0; }}, 0, verdict_ok, "b.bin", 1},
        {"its last P lost", nullptr, 0, nullptr, {[](char kind, int file, int) { return kind == 'P' && file == 1; }}, 0,
         verdict_ok, "b.bin", 1},
        {"a P in its middle lost", nullptr, 0, nullptr,
         {[](char kind, int file, int copy) { return kind == 'p' && file == 1 && copy == 3; }}, 0, verdict_ok, "b.bin", 1},
        {"its H lost", nullptr, 0, nullptr,
         {[](char, int, int) { return false; }, [](char type, int file, int copy) { return type == 'H' && file == 1 && copy == 0; }},
         0, verdict_ok, "b.bin", 0},
        {"the first file's E lost: the stream ahead comes while it is in hand", nullptr, 0, nullptr,
         {[](char kind, int file, int copy) { return kind == 'E' && file == 0 && copy == 0; }}, 0, verdict_ok, "b.bin", 1},
        {"the first file's last D lost", nullptr, 0, nullptr,
         {[](char kind, int file, int copy) { return kind == 'D' && file == 0 && copy == 0; }}, 0, verdict_ok, "b.bin", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        ahead = 1;
        files(three_names, {pattern(2500, 1), pattern(9000, 2), pattern(5000, 3)});
        faults = c.faults;
        if (c.there) {
            write_file(c.there, c.held ? contents[1].substr(0, c.held) : std::string("kept"));
            timespec times[2] = {{0, UTIME_OMIT}, {mtime_seconds, 0}};
            ASSERT_EQ(utimensat(AT_FDCWD, c.there, times, 0), 0);
        }
        if (c.existing)
            setenv("FERRY_EXISTING", c.existing, 1);
        EXPECT_EQ(run_ferry({"r"}), c.status) << console_text();
        unsetenv("FERRY_EXISTING");
        const std::string screen = console_text();
        EXPECT_EQ(verdict[1], c.verdict);
        EXPECT_TRUE(read_file("down/a.bin") == contents[0]);
        EXPECT_TRUE(read_file("down/c.bin") == contents[2]);
        const std::string b = c.b_is;
        if (b == "kept") {
            EXPECT_EQ(read_file("down/b.bin"), "kept");
        } else {
            EXPECT_TRUE(read_file("down/" + b) == contents[1]) << b;
        }
        if (b == "b.bin.1") {
            EXPECT_EQ(read_file("down/b.bin"), "kept");
        } else {
            EXPECT_FALSE(std::filesystem::exists("down/b.bin.1"));
        }
        // What H said held was never begun again from 0 by the stream ahead.
        EXPECT_EQ(screen.find("not this file's"), std::string::npos) << screen;
        if (c.there && c.held == contents[1].size()) {
            EXPECT_NE(screen.find("..The same file is here already"), std::string::npos) << screen;
        }
        if (c.there && c.held > 0 && c.held < contents[1].size()) {
            EXPECT_NE(screen.find("..Resumed at 3000 bytes"), std::string::npos) << screen;
        }
        EXPECT_FALSE(std::filesystem::exists("down/b.bin.part"));
        EXPECT_EQ(offers, 1);
        // Taken, the stream ahead is the file's: nothing of it again.
        const int d_frames = copies[std::make_pair('d', 1)] + copies[std::make_pair('D', 1)];
        EXPECT_EQ(d_frames > 0, c.again != 0) << d_frames << " D frames of b.bin";
    }
}

// A sender from before batches (no field 10 in its metadata, an untagged
// end): the receiver opens each exchange with its offer as before, and its
// H carries nothing beyond its layout.
TEST_F(BatchReceiver, ASenderWithoutBatchesGetsAnOfferEachFile)
{
    files(three_names, {pattern(1500, 1), pattern(10, 2), pattern(900, 3)});
    plain = 1;
    EXPECT_EQ(run_ferry({"r"}), 0) << console_text();
    for (size_t i = 0; i < names.size(); ++i)
        EXPECT_TRUE(read_file("down/" + names[i]) == contents[i]) << names[i];
    EXPECT_EQ(offers, 4) << "an offer for each file and for the end";
    for (int v : h_previous)
        EXPECT_EQ(v, -1);
}

// A ferry from before batches: with batch_allowed off at the receiver the
// offer has no 0x0008, and even to a sender's field 10 it offers each
// exchange as before.
TEST_F(BatchReceiver, AReceiverWithoutBatchesOffersEachExchange)
{
    FastPeer peer;
    const std::string offer_text = fast_offer_line(0, 0, 0);
    Packet p;
    ASSERT_EQ(decode_six(offer_text.c_str(), p), 0);
    fast_read_offer(p.payload(), p.length(), peer);
    EXPECT_TRUE(peer.features & feature_batch);
    test_session().fast.batch_allowed = 0;
    const std::string older = fast_offer_line(0, 0, 0);
    ASSERT_EQ(decode_six(older.c_str(), p), 0);
    fast_read_offer(p.payload(), p.length(), peer);
    EXPECT_FALSE(peer.features & feature_batch);
}

// The sender ("ferry s") against a scripted receiver of batches, or of an
// older ferry that offers none (older: an offer opens each exchange).
struct BatchSender : ::testing::Test {
    MemChannel* ch = nullptr;
    WorkDir work;
    int older = 0;
    // Each file's verdict (its F) and whether that F is lost; whether each
    // file is refused in place of its H.
    std::vector<int> verdicts, f_lost, refuse;
    std::vector<int> m_batch;          // whether each M had field 10
    std::vector<uint64_t> first_d, e_offset;
    std::vector<std::string> lines;    // the sender's, as they came (fast: the frame type)
    std::string held_f;                // a result held back until the next metadata
    int headers = 0;
    int whole = 0;                     // the receiver takes small files whole in their M
    int ahead = 0;                     // the receiver takes data ahead of its H
    std::vector<int> m_whole;          // whether each M carried its file whole
    std::vector<int> answered;         // each file's result sent once
    // The receiver takes compact metadata: each exchange's M as it first
    // came, and the entry it stands for, read as a receiver reads it.
    int compact = 0;
    int read_entries = 0;  // each M is read as a receiver reads it, compact or not
    std::map<uint32_t, std::string> m_first;
    std::vector<MetaSet> m_entry;
    MetaSet m_state{};

    // The M of exchange k read as the receiver of a batch reads it, once;
    // a copy must be the same bytes.
    void read_compact(uint32_t k, const MetaFrame& m)
    {
        const std::string fields(reinterpret_cast<const char*>(m.fields), static_cast<size_t>(m.fields_length));
        auto seen = m_first.find(k);
        if (seen != m_first.end()) {
            EXPECT_EQ(seen->second, fields) << "a copy of the M of exchange " << k << " with other bytes";
            return;
        }
        m_first[k] = fields;
        int ends = m.fields_length, starts = 0;
        FieldReader r = field_reader(m.fields, m.fields_length);
        for (Field field; field_next(r, field);) {
            starts |= field.type == meta_compact;
            if (field.type == meta_whole)
                ends = static_cast<int>(field.value - 2 - m.fields);
        }
        MetaSet entry;
        if (!compact) {
            EXPECT_FALSE(starts) << "field 16 to a receiver that did not offer compact metadata";
            meta_set_read(m.fields, ends, entry);
        } else if (k == 0) {
            EXPECT_TRUE(starts) << "the batch's first M says its later ones are compact";
            meta_set_read(m.fields, ends, entry);
            m_state = entry;
        } else {
            EXPECT_EQ(m_entry.size(), k) << "an M of an exchange that does not follow the last";
            ASSERT_EQ(meta_compact_read(m_state, m.fields, ends, entry), 0);
        }
        m_entry.push_back(entry);
    }

    void SetUp() override
    {
        ASSERT_TRUE(work.enter("batchsend"));
        ch = &mem_channel_reset();
        test_session().fast.allowed = 1;
        ch->on_idle = [this] {
            ch->advance();
            if (ch->now - started_at > cap_seconds)
                ch->lost = 1;
        };
        ch->on_line = [this](const std::string& line) { heard(line); };
    }
    void TearDown() override
    {
        work.leave();
        mem_channel_release();
    }
    int block = 0;  // the block size the receiver offers, 0 for ours
    std::string offer(uint32_t exchange, uint8_t verdict, int seven)
    {
        FastState& fast = test_session().fast;
        const int was = fast.batch_allowed, was_whole = fast.whole_allowed, was_compact = fast.compact_allowed,
                  was_ahead = fast.ahead_allowed;
        fast.batch_allowed = !older;
        fast.whole_allowed = whole;
        fast.compact_allowed = compact;  // else every M whole
        fast.ahead_allowed = ahead;
        const std::string line = fast_offer_line(exchange, verdict, seven, block);
        fast.batch_allowed = was;
        fast.whole_allowed = was_whole;
        fast.compact_allowed = was_compact;
        fast.ahead_allowed = was_ahead;
        return line;
    }
    void frame(const uint8_t* f, int n) { ch->feed_line(fast_frame_line(f, n)); }

    // File k's result: lost the first time when f_lost says so; held until
    // the next metadata (a slow receiver) unless it is the last file's or
    // is sent again for a late frame.
    void result(uint32_t k, int again)
    {
        uint8_t r[8] = {frame_result};
        put_u32(r + 1, k);
        r[5] = static_cast<uint8_t>(verdicts[k]);
        const int lost = f_lost[k] && !answered[k];
        answered[k] = 1;
        if (lost)
            return;
        if (again || k + 1 == verdicts.size())
            ch->feed_line(fast_frame_line(r, 6));
        else
            held_f = fast_frame_line(r, 6);
    }

    void heard(const std::string& line)
    {
        uint8_t f[fast_frame_limit];
        const int n = fast_decode(line.c_str(), f);
        if (n < 1) {
            Packet p;
            if (decode_seven(line.c_str(), p) != 0 && decode_six(line.c_str(), p) != 0)
                return;
            if (p.kind() != Numbered)
                return;
            ++headers;
            lines.push_back("header");
            uint32_t exchange = 0;
            if (p.length() > 0 && p.payload()[0] == 0 && fast_read_header(p.payload(), p.length(), &exchange)) {
                uint8_t y[8] = {frame_done};
                put_u32(y + 1, exchange);
                frame(y, 5);
            }
            return;
        }
        lines.push_back(std::string(1, static_cast<char>(f[0])));
        const uint32_t k = f[0] == frame_data ? 0 : get_u32(f + 1);
        if (f[0] == frame_meta) {
            MetaFrame m;
            ASSERT_EQ(meta_decode(f, n, m), 0);
            int batch = 0, is_whole = 0;
            FieldReader fields = field_reader(m.fields, m.fields_length);
            for (Field field; field_next(fields, field);) {
                batch |= field.type == meta_batch || compact;
                is_whole |= field.type == meta_whole;
            }
            if (read_entries)
                read_compact(k, m);
            if (k < m_batch.size() && answered[k]) {
                result(k, 1);  // a late copy: its result again
                return;
            }
            if (m_batch.size() <= k)
                m_batch.resize(k + 1), first_d.resize(k + 1, UINT64_MAX), e_offset.resize(k + 1), m_whole.resize(k + 1);
            m_batch[k] = batch;
            m_whole[k] = is_whole;
            if (!held_f.empty()) {  // a slow receiver: the last result only now
                ch->feed_line(held_f);
                held_f.clear();
            }
            if (refuse[k]) {
                const int len = fast_refusal_frame(k, "skipped: a file of that name is there", f);
                frame(f, len);
                if (older)
                    ch->feed_line(offer(k + 1, verdict_refused, 1));
                return;
            }
            if (is_whole) {
                result(k, 0);  // no H: the file is here whole
                return;
            }
            uint8_t h[32];
            const int len = older ? taken_encode(TakenFrame{k, 0, 0}, h)
                                  : taken_encode_batch(TakenFrame{k, 0, 0}, k ? static_cast<uint8_t>(verdicts[k - 1]) : 0, h);
            frame(h, len);
        } else if (f[0] == frame_data) {
            const size_t e = m_batch.size() - 1;
            first_d[e] = std::min<uint64_t>(first_d[e], get_u32(f + 1));
        } else if (f[0] == frame_end) {
            uint32_t exchange = 0;
            const int tagged = end_exchange(f, n, &exchange) == 0;
            if (!tagged)
                exchange = static_cast<uint32_t>(m_batch.size() - 1);
            e_offset[exchange] = get_u32(f + 1);
            uint8_t a[8] = {frame_ack};
            put_u32(a + 1, get_u32(f + 1));
            frame(a, 6);
            // An older receiver answers at once and opens the next exchange.
            result(exchange, older || answered[exchange]);
            if (older)
                ch->feed_line(offer(exchange + 1, static_cast<uint8_t>(verdicts[exchange]), 1));
        }
    }
    int run(int files)
    {
        std::vector<std::string> args = {"s"};
        for (int i = 0; i < files; ++i) {
            const std::string name = std::string(1, static_cast<char>('a' + i)) + ".bin";
            write_file(name, pattern(static_cast<size_t>(700 + 900 * i), i));
            if (read_entries) {
                // Times of their own, so that a time read against another file's is wrong.
                const timespec times[2] = {{0, UTIME_OMIT}, {mtime_seconds + 37 * i, 1000 * i + 1}};
                utimensat(AT_FDCWD, name.c_str(), times, 0);
            }
            args.push_back(name);
        }
        ch->feed_line(offer(0, 0, 0));
        return run_ferry(args);
    }
};

// The sender goes on with the next file before the last one's result has
// come: a receiver that sends each F only once the next M has come gets
// every file. The results are shown as before, each before the next file's
// line, and counted as before; an older receiver gets each file on its offer.
TEST_F(BatchSender, TheNextFileGoesBeforeTheResultComes)
{
    const struct {
        const char* what;
        int older, whole;
        std::vector<int> verdicts, f_lost, refuse;
        int status;
        const char* shown;
        int block = 0;
    } cases[] = {
        {"every file taken", 0, 0, {1, 1, 1}, {0, 0, 0}, {0, 0, 0}, 0, "..Transfer succeeded"},
        {"the first F lost: the verdict in the next H", 0, 0, {1, 1, 1}, {1, 0, 0}, {0, 0, 0}, 0, "..Transfer succeeded"},
        {"the first file damaged", 0, 0, {2, 1, 1}, {0, 0, 0}, {0, 0, 0}, 251, "..Transfer failed: the file did not arrive intact"},
        {"the second file skipped", 0, 0, {1, 4, 1}, {0, 0, 0}, {0, 1, 0}, 251, "..Not sent: the receiver skipped"},
        {"an older receiver", 1, 0, {1, 1, 1}, {0, 0, 0}, {0, 0, 0}, 0, "..Transfer succeeded"},
        // The files after the first go whole in their M, answered by their F alone.
        {"whole: every file taken", 0, 1, {1, 1, 1}, {0, 0, 0}, {0, 0, 0}, 0, "..Transfer succeeded"},
        {"whole: the first F lost, its E again", 0, 1, {1, 1, 1}, {1, 0, 0}, {0, 0, 0}, 0, "..Transfer succeeded"},
        {"whole: the second F lost, its M again", 0, 1, {1, 1, 1}, {0, 1, 0}, {0, 0, 0}, 0, "..Transfer succeeded"},
        {"whole: the last F lost", 0, 1, {1, 1, 1}, {0, 0, 1}, {0, 0, 0}, 0, "..Transfer succeeded"},
        {"whole: the second file damaged", 0, 1, {1, 2, 1}, {0, 0, 0}, {0, 0, 0}, 251, "..Transfer failed: the file did not arrive intact"},
        {"whole: the second file skipped", 0, 1, {1, 4, 1}, {0, 0, 0}, {0, 1, 0}, 251, "..Not sent: the receiver skipped"},
        {"whole: the last file refused", 0, 1, {1, 1, 4}, {0, 0, 0}, {0, 0, 1}, 251, "..Not sent: the receiver skipped"},
        // Blocks of 1024 offered: the second and third files (1600 and 2500
        // bytes) go as data, as the receiver reads no longer frame.
        {"whole to blocks of 1024: none fits", 0, 1, {1, 1, 1}, {0, 0, 0}, {0, 0, 0}, 0, "..Transfer succeeded", 1024},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        block = c.block;
        older = c.older;
        verdicts = c.verdicts;
        f_lost = c.f_lost;
        refuse = c.refuse;
        whole = c.whole;
        answered.assign(verdicts.size(), 0);
        m_batch.clear();
        m_whole.clear();
        lines.clear();
        held_f.clear();
        headers = 0;
        EXPECT_EQ(run(3), c.status) << console_text();
        const std::string screen = console_text();
        EXPECT_NE(screen.find(c.shown), std::string::npos) << screen;
        // Each result before the next file's line.
        const size_t first_result = screen.find("\r..Transfer"), second_file = screen.find("\"b.bin\"");
        ASSERT_NE(second_file, std::string::npos) << screen;
        EXPECT_LT(screen.find("\"a.bin\""), first_result);
        EXPECT_LT(first_result, second_file);
        ASSERT_EQ(m_batch.size(), 3u);
        for (size_t k = 0; k < 3; ++k)
            EXPECT_EQ(m_batch[k], !c.older) << "field 10 of file " << k;
        // A header for each file and the end to an older receiver; in a
        // batch the first file's and the end's alone.
        EXPECT_EQ(headers, c.older ? 4 : 2);
        const int goes_whole = c.whole && !c.block;
        for (size_t k = 0; k < 3; ++k)
            EXPECT_EQ(m_whole[k], goes_whole && k > 0) << "file " << k << " whole";
        if (goes_whole) {
            // No data frame after the first file's.
            EXPECT_EQ(first_d[1], UINT64_MAX);
            EXPECT_EQ(first_d[2], UINT64_MAX);
        } else if (!c.older) {
            // The streams follow each other.
            EXPECT_EQ(first_d[0], 0u);
            for (size_t k = 1; k < 3; ++k) {
                if (!c.refuse[k] && !c.refuse[k - 1]) {
                    EXPECT_EQ(first_d[k], e_offset[k - 1]) << k;
                }
            }
        } else {
            for (size_t k = 0; k < 3; ++k) {
                EXPECT_EQ(first_d[k], 0u);
            }
        }
    }
}

// To a receiver that takes compact metadata, the M after the batch's first
// leave out what repeats; read as that receiver reads them, each names its
// own file, size and time, whatever verdicts and losses came between, and
// every copy of one is the same line. A receiver without the bit gets every
// M whole.
TEST_F(BatchSender, CompactMetadataNamesEachFileWhateverIsLost)
{
    const struct {
        const char* what;
        int compact, whole;
        std::vector<int> verdicts, f_lost, refuse;
        int status;
    } cases[] = {
        {"every file taken", 1, 0, {1, 1, 1}, {0, 0, 0}, {0, 0, 0}, 0},
        {"the first F lost", 1, 0, {1, 1, 1}, {1, 0, 0}, {0, 0, 0}, 0},
        {"the second file skipped", 1, 0, {1, 4, 1}, {0, 0, 0}, {0, 1, 0}, 251},
        {"whole: every file taken", 1, 1, {1, 1, 1}, {0, 0, 0}, {0, 0, 0}, 0},
        {"whole: the second F lost, its M again", 1, 1, {1, 1, 1}, {0, 1, 0}, {0, 0, 0}, 0},
        {"whole: the second file damaged", 1, 1, {1, 2, 1}, {0, 0, 0}, {0, 0, 0}, 251},
        {"whole: the second file skipped", 1, 1, {1, 4, 1}, {0, 0, 0}, {0, 1, 0}, 251},
        {"a receiver without the bit", 0, 0, {1, 1, 1}, {0, 0, 0}, {0, 0, 0}, 0},
        {"whole: a receiver without the bit, the second F lost", 0, 1, {1, 1, 1}, {0, 1, 0}, {0, 0, 0}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        compact = c.compact;
        read_entries = 1;
        whole = c.whole;
        verdicts = c.verdicts;
        f_lost = c.f_lost;
        refuse = c.refuse;
        answered.assign(verdicts.size(), 0);
        m_first.clear();
        m_entry.clear();
        EXPECT_EQ(run(3), c.status) << console_text();
        ASSERT_EQ(m_entry.size(), 3u);
        for (size_t k = 0; k < 3; ++k) {
            const std::string name = std::string(1, static_cast<char>('a' + k)) + ".bin";
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(m_entry[k].name), static_cast<size_t>(m_entry[k].name_length)),
                      name);
            EXPECT_EQ(m_entry[k].size, 700 + 900 * k) << name;
            EXPECT_TRUE(m_entry[k].has_mtime && m_entry[k].has_mode && m_entry[k].refusal) << name;
            EXPECT_EQ(m_entry[k].seconds, mtime_seconds + 37 * static_cast<int64_t>(k)) << name;
            EXPECT_EQ(m_entry[k].nanos, 1000 * k + 1) << name;
        }
    }
}

// Bytes that do not shrink, so that a file of them goes in blocks of the
// size the line bears; alphabet > 0 keeps them to that many letters, which
// shrink.
std::string noise(size_t n, uint32_t seed, int alphabet = 0)
{
    std::string s(n, '\0');
    for (char& c : s) {
        seed = seed * 1103515245u + 12345u;
        c = static_cast<char>(alphabet ? 'a' + (seed >> 16) % static_cast<uint32_t>(alphabet) : seed >> 24);
    }
    return s;
}

// The sender against a scripted receiver that takes data ahead of its H
// (feature 0x0080). The script answers each M as the case says, takes P
// frames only after an H of its own that says 0, D frames in order, and
// acknowledges what it took; it answers an E once it has the stream up to
// it. A lost line is one the script never sees.
struct AheadSender : ::testing::Test {
    MemChannel* ch = nullptr;
    WorkDir work;
    struct Answer {
        int64_t held = 0;  // H says the receiver holds this many bytes (-1: the whole file)
        int refuse = 0;    // F, verdict 4, in place of H
        int m_lost = 0, h_lost = 0, p_lost = 0;  // the first M, the first H, the second P
    };
    std::vector<std::string> contents;
    std::vector<Answer> answers;
    std::vector<uint64_t> base, upto, first_p, first_d, e_offset, start_at, record_bytes, e_length;
    std::vector<uint32_t> e_crc;
    std::vector<int> metas, taken, begins_at_0, ps, ds, e_seen, ended, whole_bytes;
    uint64_t last_end = 0;
    int whole = 0, ahead = 1;

    void SetUp() override
    {
        ASSERT_TRUE(work.enter("aheadsend"));
        ch = &mem_channel_reset();
        test_session().fast.allowed = 1;
        ch->on_idle = [this] {
            ch->advance();
            if (ch->now - started_at > cap_seconds)
                ch->lost = 1;
        };
        ch->on_line = [this](const std::string& line) { heard(line); };
        last_end = 0;
    }
    void TearDown() override
    {
        work.leave();
        mem_channel_release();
    }
    void frame(const uint8_t* f, int n) { ch->feed_line(fast_frame_line(f, n)); }
    void ack(uint64_t at)
    {
        uint8_t a[8] = {frame_ack};
        put_u32(a + 1, static_cast<uint32_t>(at));
        frame(a, 6);
    }
    void result(size_t k, uint8_t verdict)
    {
        uint8_t r[8] = {frame_result};
        put_u32(r + 1, static_cast<uint32_t>(k));
        r[5] = verdict;
        frame(r, 6);
    }
    // The stream has come up to its E: the file is here.
    void finish(size_t k)
    {
        if (!ended[k]) {
            ended[k] = 1;
            last_end = e_offset[k];
        }
        ack(upto[k]);
        result(k, verdict_ok);
    }
    void take(size_t k, uint32_t offset, const uint8_t* data, int n)
    {
        if (offset != static_cast<uint32_t>(upto[k])) {
            ack(upto[k]);  // a copy, or beyond a gap: what the sender sends again fills it
            return;
        }
        int records = n;
        if (upto[k] == base[k] && n >= 9 && data[0] == record_start) {
            start_at[k] = get_u64(data + 1);
            records -= 9;
        }
        record_bytes[k] += static_cast<uint64_t>(records);
        upto[k] += static_cast<uint64_t>(n);
        if (e_seen[k] && upto[k] == e_offset[k])
            finish(k);
        else
            ack(upto[k]);
    }
    size_t current() const
    {
        for (size_t k = 0; k < taken.size(); ++k)
            if (taken[k] == 1 && !ended[k])
                return k;
        return taken.size();
    }
    void on_meta(size_t k, const uint8_t* f, int n)
    {
        if (++metas[k] == 1 && answers[k].m_lost)
            return;
        if (ended[k]) {
            result(k, verdict_ok);
            return;
        }
        if (answers[k].refuse) {
            taken[k] = -1;
            uint8_t r[result_fixed_length + refusal_reason_max];
            frame(r, fast_refusal_frame(static_cast<uint32_t>(k), "skipped: a file of that name is there", r));
            return;
        }
        MetaFrame m;
        ASSERT_EQ(meta_decode(f, n, m), 0);
        FieldReader fields = field_reader(m.fields, m.fields_length);
        for (Field field; field_next(fields, field);)
            if (field.type == meta_whole) {
                whole_bytes[k] = static_cast<int>(m.fields + m.fields_length - (field.value + 4));
                ended[k] = 1;
                result(k, verdict_ok);
                return;
            }
        if (!taken[k]) {
            base[k] = upto[k] = last_end;
            taken[k] = 1;
        }
        const std::string& file = contents[k];
        const uint64_t held = answers[k].held < 0 ? file.size() : static_cast<uint64_t>(answers[k].held);
        begins_at_0[k] = held == 0;
        uint8_t h[32];
        const TakenFrame t{static_cast<uint32_t>(k), held, held ? crc_of(file.substr(0, held)) : 0};
        const int len = taken_encode_batch(t, k ? verdict_ok : verdict_none, h);
        if (!(answers[k].h_lost && metas[k] == 1 + answers[k].m_lost))
            frame(h, len);
    }
    void heard(const std::string& line)
    {
        uint8_t f[fast_frame_limit];
        const int n = fast_decode(line.c_str(), f);
        if (n < 1) {
            Packet p;
            uint32_t exchange = 0;
            if ((decode_seven(line.c_str(), p) == 0 || decode_six(line.c_str(), p) == 0) && p.kind() == Numbered &&
                p.length() > 0 && p.payload()[0] == 0 && fast_read_header(p.payload(), p.length(), &exchange)) {
                uint8_t y[8] = {frame_done};
                put_u32(y + 1, exchange);
                frame(y, 5);
            }
            return;
        }
        if (f[0] == frame_meta) {
            on_meta(get_u32(f + 1), f, n);
        } else if (f[0] == frame_ahead) {
            AheadFrame a;
            ASSERT_EQ(ahead_decode(f, n, a), 0);
            const size_t k = a.exchange;
            first_p[k] = std::min<uint64_t>(first_p[k], a.offset);
            if (++ps[k] == 2 && answers[k].p_lost)
                return;
            if (taken[k] == 1 && begins_at_0[k])
                take(k, a.offset, a.data, a.length);
        } else if (f[0] == frame_data) {
            DataFrame d;
            ASSERT_EQ(data_decode(f, n, d), 0);
            const size_t k = current();
            ASSERT_LT(k, taken.size()) << "a D frame with no file taken";
            ++ds[k];
            first_d[k] = std::min<uint64_t>(first_d[k], d.offset);
            take(k, d.offset, d.data, d.length);
        } else if (f[0] == frame_end) {
            uint32_t exchange = 0;
            ASSERT_EQ(end_exchange(f, n, &exchange), 0);
            EndFrame e;
            ASSERT_EQ(end_decode(f, n, e), 0);
            const size_t k = exchange;
            e_seen[k] = 1;
            e_offset[k] = e.offset;
            e_length[k] = e.length;
            e_crc[k] = e.crc;
            if (upto[k] == e_offset[k])
                finish(k);
            else
                ack(upto[k]);
        }
    }
    int run()
    {
        const size_t n = contents.size();
        answers.resize(n);
        for (auto* v : {&base, &upto, &e_offset, &start_at, &record_bytes, &e_length})
            v->assign(n, 0);
        first_p.assign(n, UINT64_MAX);
        first_d.assign(n, UINT64_MAX);
        e_crc.assign(n, 0);
        for (auto* v : {&metas, &taken, &begins_at_0, &ps, &ds, &e_seen, &ended, &whole_bytes})
            v->assign(n, 0);
        std::vector<std::string> args = {"s"};
        for (size_t i = 0; i < n; ++i) {
            const std::string name = std::string(1, static_cast<char>('a' + i)) + ".bin";
            write_file(name, contents[i]);
            args.push_back(name);
        }
        FastState& fast = test_session().fast;
        const int was_whole = fast.whole_allowed, was_ahead = fast.ahead_allowed;
        fast.whole_allowed = whole;
        fast.ahead_allowed = ahead;
        ch->feed_line(fast_offer_line(0, 0, 0));
        fast.whole_allowed = was_whole;
        fast.ahead_allowed = was_ahead;
        return run_ferry(args);
    }
};

// A file's stream goes ahead of its H, and meets each answer: H saying 0
// (the stream ahead is the file's), a part file to resume or the same file
// (the stream begins again at the same offset, in D frames, from what H
// says), a refusal (the next file's stream begins where the refused one's
// did), and each loss: its M (the receiver dropped the stream; sent again
// as D), its H (the ACKs of the stream stand for it), one of its P frames
// (sent again as D). A line that has shown damage sends the next file after
// its H. A receiver that does not offer the bit gets no P.
TEST_F(AheadSender, TheStreamSentAheadMeetsEachAnswer)
{
    enum Expect { kept, again_from_held, refused_next_at_same, none_ahead };
    const struct {
        const char* what;
        Answer second;
        int ahead;
        Expect expect;
        int status, metas;  // of the run; the second file's M sent
        const char* shown;
        int third_ahead;    // the line showed no damage: the third file goes ahead too
    } cases[] = {
        {"taken from 0", {}, 1, kept, 0, 1, "..Transfer succeeded", 1},
        {"a part file to resume", {5000, 0, 0, 0, 0}, 1, again_from_held, 0, 1, "..Resumed at 5000 bytes", 1},
        {"the same file there", {-1, 0, 0, 0, 0}, 1, again_from_held, 0, 1, "..The receiver has this file already", 1},
        {"refused", {0, 1, 0, 0, 0}, 1, refused_next_at_same, 251, 1, "..Not sent: the receiver skipped", 1},
        {"its M lost", {0, 0, 1, 0, 0}, 1, kept, 0, 2, "..Transfer succeeded", 0},
        {"its H lost", {0, 0, 0, 1, 0}, 1, kept, 0, 1, "..Transfer succeeded", 1},
        {"one of its P frames lost", {0, 0, 0, 0, 1}, 1, kept, 0, 1, "..Transfer succeeded", 0},
        {"a receiver without the bit", {}, 0, none_ahead, 0, 1, "..Transfer succeeded", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        // The first file long enough for the line to have shown it bears
        // the largest blocks.
        contents = {noise(24000, 1), noise(9000, 2), noise(6000, 3)};
        answers = {Answer{}, c.second, Answer{}};
        ahead = c.ahead;
        EXPECT_EQ(run(), c.status) << console_text();
        EXPECT_NE(console_text().find(c.shown), std::string::npos) << console_text();
        EXPECT_EQ(metas[1], c.metas);
        EXPECT_EQ(first_p[0], UINT64_MAX) << "the batch's first file goes after its H";
        if (c.expect == none_ahead) {
            EXPECT_EQ(first_p[1], UINT64_MAX);
            EXPECT_EQ(first_p[2], UINT64_MAX);
        } else {
            EXPECT_EQ(first_p[1], e_offset[0]) << "the stream ahead goes on from the last file's";
        }
        if (c.expect == refused_next_at_same) {
            EXPECT_EQ(first_p[2], first_p[1]);
            EXPECT_EQ(e_seen[1], 0);
        } else {
            // The second file arrived as a whole file would.
            EXPECT_EQ(ended[1], 1);
            EXPECT_EQ(e_length[1], contents[1].size());
            EXPECT_EQ(e_crc[1], crc_of(contents[1]));
            if (c.third_ahead) {
                EXPECT_EQ(first_p[2], e_offset[1]);
            } else {
                EXPECT_EQ(first_p[2], UINT64_MAX) << "the line showed damage: the next file waits for its H";
            }
        }
        if (c.expect == again_from_held) {
            const uint64_t held = c.second.held < 0 ? contents[1].size() : static_cast<uint64_t>(c.second.held);
            EXPECT_EQ(first_d[1], first_p[1]) << "begun again at the same offset";
            EXPECT_EQ(start_at[1], held);
        }
        if (c.expect == kept && !c.second.m_lost && !c.second.p_lost) {
            EXPECT_EQ(ds[1], 0) << "a block of the stream ahead sent again";
        }
        if (c.second.m_lost || c.second.p_lost) {
            EXPECT_GT(ds[1], 0);
        }
        EXPECT_EQ(ended[2], 1);
    }
}

// The sender's result line says what compression gave for a file sent
// whole in its M or ahead of its H, as for any file: the file's bytes over
// the bytes of its records as they went on the line.
TEST_F(AheadSender, TheResultLineCountsRecordsSentWholeOrAhead)
{
    const struct {
        const char* what;
        int whole;
    } cases[] = {{"ahead", 0}, {"whole and ahead", 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        // Letters of four kinds shrink: the second whole in its M when the
        // receiver takes that, the third (too large for it) ahead, after a
        // first file long enough for the line to show it bears large blocks.
        contents = {noise(24000, 1), noise(3000, 2, 4), noise(40000, 3, 4)};
        whole = c.whole;
        ASSERT_EQ(run(), 0) << console_text();
        std::vector<std::string> expected, shown;
        for (size_t k = 1; k < contents.size(); ++k) {  // the first does not shrink: no note
            const int64_t records = whole_bytes[k] ? whole_bytes[k] : static_cast<int64_t>(record_bytes[k]);
            ASSERT_GT(records, 0);
            const int64_t tenths = (static_cast<int64_t>(contents[k].size()) * 10 + records / 2) / records;
            expected.push_back("..compressed " + std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + ":1");
        }
        EXPECT_EQ(whole_bytes[1] > 0, c.whole);
        EXPECT_NE(first_p[2], UINT64_MAX) << "the third file went ahead";
        const std::string screen = console_text();
        for (size_t at = screen.find("..compressed"); at != std::string::npos; at = screen.find("..compressed", at + 1))
            shown.push_back(screen.substr(at, screen.find(":1", at) + 2 - at));
        EXPECT_EQ(shown, expected) << screen;
    }
}

}  // namespace

// The fast receiver against a scripted fast sender that breaks the rules:
// early blocks without end, data for a directory, a part file planted by
// someone else, a line of nothing but noise, a size that does not fit. Each
// ends in the file made good or the run given up with its message, and
// nothing held or written beyond what the rules allow.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "packet/fastcode.h"
#include "packet/packet.h"
#include "support/fast_lines.h"
#include "support/mem_channel.h"
#include "transfer/fast.h"
#include "transfer/protocol.h"
#include "transfer/receiver.h"
#include "transfer/session.h"
#include "transfer/state.h"
#include "support/test_data.h"

namespace {

enum { started_at = 1000, cap_seconds = 400 };

std::string frame_line(const Bytes& frame) { return fast_frame_line(frame.data(), static_cast<int>(frame.size())); }

Bytes u32_bytes(uint32_t v)
{
    Bytes b;
    add_u32(b, v);
    return b;
}

Bytes u64_bytes(uint64_t v)
{
    Bytes b;
    add_u64(b, v);
    return b;
}

Bytes text_bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

std::string data_line(uint64_t offset, const std::string& bytes)
{
    Bytes f = {frame_data};
    add_u32(f, static_cast<uint32_t>(offset));
    f.insert(f.end(), bytes.begin(), bytes.end());
    return frame_line(f);
}

std::string end_line(uint64_t stream_end, const std::string& file)
{
    Bytes f = {frame_end};
    add_u32(f, static_cast<uint32_t>(stream_end));
    add_u64(f, file.size());
    add_u32(f, crc32_bytes(reinterpret_cast<const uint8_t*>(file.data()), file.size()));
    return frame_line(f);
}

std::string terminate_line() { return frame_line(Bytes{frame_terminate}); }

// A stream of records: the start record, then the file's bytes raw.
std::string record_stream(uint64_t start, const std::string& file)
{
    std::string s(1, '\x02');
    const Bytes at = u64_bytes(start);
    s.append(at.begin(), at.end());
    for (size_t i = 0; i < file.size(); i += 4096) {
        const std::string piece = file.substr(i, 4096);
        s += '\0';
        s += static_cast<char>(piece.size() >> 8);
        s += static_cast<char>(piece.size() & 0xff);
        s += piece;
    }
    return s;
}

// What a sender of records sends once the file's H says the receiver holds
// its first bytes from: the stream from there in blocks, and the end.
void feed_records(MemChannel& ch, uint64_t from, const std::string& file)
{
    const std::string stream = record_stream(from, file.substr(from));
    for (size_t at = 0; at < stream.size(); at += 4096)
        ch.feed_line(data_line(at, stream.substr(at, 4096)));
    ch.feed_line(end_line(stream.size(), file));
}

// Bytes that show where in the file each one is.
std::string pattern(size_t n)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>(i * 7 + i / 251);
    return s;
}

// A fast sender of one file, scripted: its header and metadata on the first
// offer; what the receiver sends in fast frames is kept, and the test answers
// the frames it cares about.
struct FastReceiverTest : ::testing::Test {
    MemChannel* ch = nullptr;
    std::filesystem::path dir, old_cwd;
    Bytes meta_fields;                  // after the exchange number
    std::vector<Bytes> frames;          // the receiver's fast frames, in order
    std::vector<int64_t> frame_times;   // and when each came, in ms
    std::function<void(const Bytes&)> on_frame;
    int offers = 0;

    void SetUp() override
    {
        old_cwd = std::filesystem::current_path();
        char tmpl[] = "/tmp/ferry-fastrecv-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        std::filesystem::current_path(dir);
        std::filesystem::create_directory("down");
        setenv("DOWNDIR", "down", 1);
        fresh_channel();
    }
    // A new channel and a sender that has sent nothing yet; past the cap the
    // line is lost, so that a run that never gives up still ends.
    void fresh_channel()
    {
        ch = &mem_channel_reset();
        test_session().fast.allowed = 1;
        frames.clear();
        frame_times.clear();
        offers = 0;
        ch->on_idle = [this] {
            ch->advance();
            if (seconds() > cap_seconds)
                ch->lost = 1;
        };
        ch->on_line = [this](const std::string& line) { heard(line); };
    }
    void TearDown() override
    {
        unsetenv("DOWNDIR");
        std::filesystem::current_path(old_cwd);
        std::filesystem::remove_all(dir);
        mem_channel_release();
    }

    int seconds() const { return ch->now - started_at; }
    int64_t now_ms() const { return int64_t(ch->now) * 1000 + ch->now_sub_ms; }

    void heard(const std::string& line)
    {
        uint32_t exchange = 0;
        const std::string header = fast_header_for(line, "F.BIN", 0, &exchange);
        if (!header.empty()) {
            if (++offers == 1) {
                ch->feed_line(header);
                ch->feed_line(meta_line(exchange));
            }
            return;
        }
        uint8_t f[fast_frame_limit];
        const int n = fast_decode(line.c_str(), f);
        if (n < 1)
            return;
        frames.emplace_back(f, f + n);
        frame_times.push_back(now_ms());
        if (on_frame)
            on_frame(frames.back());
    }

    std::string meta_line(uint32_t exchange) const
    {
        Bytes f = {frame_meta};
        add_u32(f, exchange);
        f.insert(f.end(), meta_fields.begin(), meta_fields.end());
        return frame_line(f);
    }

    int count(uint8_t type) const
    {
        int c = 0;
        for (const Bytes& f : frames)
            c += f[0] == type;
        return c;
    }

};

// Overlapping early blocks, and blocks far beyond the window, while the
// first block is missing: what is held stays within the window the offer
// gave and one block, each byte held once, and the file is whole once the
// gap is filled.
TEST_F(FastReceiverTest, EarlyDataAreHeldWithinTheWindow)
{
    Session& s = test_session();
    const std::string file = pattern(150000);
    const uint64_t most = fast_window_default + fast_block_max;
    meta_fields.clear();
    add_field(meta_fields, meta_size, u64_bytes(file.size()));
    uint64_t held_most = 0, range_end_most = 0;
    int acks_with_ranges = 0;
    on_frame = [&](const Bytes& f) {
        if (f[0] == frame_ack) {
            held_most = std::max(held_most, fast_receive_held_bytes(s));
            const int ranges = f[5] & 0x3f;
            acks_with_ranges += ranges > 0;
            for (int r = 0; r < ranges; ++r)
                range_end_most = std::max<uint64_t>(range_end_most, get_u32(f.data() + 10 + 8 * r));
            return;
        }
        if (f[0] == frame_taken) {
            // A frame carries at most 7991 data bytes; each of these
            // overlaps the next but 37 bytes on.
            for (int k = 0; k < 1000; ++k) {
                const size_t at = 1000 + 37 * static_cast<size_t>(k);
                ch->feed_line(data_line(at, file.substr(at, 7991)));
            }
            for (size_t at = 90000; at < file.size(); at += 4096)
                ch->feed_line(data_line(at, file.substr(at, 4096)));
            for (size_t at = 0; at < file.size(); at += 4096)
                ch->feed_line(data_line(at, file.substr(at, 4096)));
            ch->feed_line(end_line(file.size(), file));
        } else if (f[0] == frame_result) {
            EXPECT_EQ(f[5], verdict_ok);
            ch->lost = 1;  // the rest of the run is not this test's
        }
    };
    run_ferry({"r"});
    EXPECT_GT(acks_with_ranges, 0);
    EXPECT_LE(held_most, most);
    EXPECT_LE(range_end_most, most);
    EXPECT_EQ(count(frame_result), 1) << console_text();
    EXPECT_TRUE(read_file("down/F.BIN") == file);
}

// A directory entry carries no data: a block for it ends the run (the
// terminate to the sender, status 255), and nothing is written.
TEST_F(FastReceiverTest, DataForADirectoryEndTheRun)
{
    const struct {
        const char* what;
        uint32_t features;
        std::string stream;
    } table[] = {
        {"raw stream", 0, "x"},
        {"records", feature_resume, record_stream(0, "x")},
    };
    for (const auto& c : table) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all("down");
        std::filesystem::create_directory("down");
        fresh_channel();
        meta_fields.clear();
        add_field(meta_fields, meta_size, u64_bytes(0));
        add_field(meta_fields, meta_features, u32_bytes(c.features));
        add_field(meta_fields, meta_mtime, Bytes(12, 0));
        add_field(meta_fields, meta_path, text_bytes("d"));
        add_field(meta_fields, meta_directory, {});
        on_frame = [&](const Bytes& f) {
            if (f[0] == frame_taken) {
                ch->feed_line(data_line(0, c.stream));
                ch->feed_line(end_line(c.stream.size(), ""));
            }
        };
        EXPECT_EQ(run_ferry({"r"}), 255) << console_text();
        EXPECT_NE(console_text().find("Data came for a directory"), std::string::npos) << console_text();
        EXPECT_GE(count(frame_terminate), 1);
        EXPECT_EQ(count(frame_result), 0);
        EXPECT_TRUE(std::filesystem::is_directory("down/d"));
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator("down/d"), {}), 0);
    }
}

// A part file is gone on with only when it is this user's own regular file
// with no other name: a hard link planted as NAME.part by someone else is
// neither read for the resume nor written through, and the file the link
// names keeps its bytes.
TEST_F(FastReceiverTest, OnlyAPartOfOurOwnIsResumed)
{
    const std::string file = pattern(1000), kept = file.substr(0, 26);
    const struct {
        const char* what;
        int hard_link;
        int other_owner;
        int resumed;
    } table[] = {
        {"a part of our own", 0, 0, 1},
        {"a hard link to a file outside DOWNDIR", 1, 0, 0},
        {"another user's part", 0, 1, 0},
    };
    for (const auto& c : table) {
        SCOPED_TRACE(c.what);
        if (c.other_owner && geteuid() != 0)
            continue;  // only root can give a file away
        std::filesystem::remove_all("down");
        std::filesystem::remove_all("outside");
        std::filesystem::create_directory("down");
        std::filesystem::create_directory("outside");
        std::ofstream("outside/victim", std::ios::binary) << kept;
        if (c.hard_link) {
            ASSERT_EQ(link("outside/victim", "down/F.BIN.part"), 0);
        } else {
            std::filesystem::copy_file("outside/victim", "down/F.BIN.part");
        }
        if (c.other_owner) {
            ASSERT_EQ(chown("down/F.BIN.part", 4321, 4321), 0);
        }
        const struct timespec when[2] = {{0, UTIME_NOW}, {1234567890, 5}};
        ASSERT_EQ(utimensat(AT_FDCWD, "down/F.BIN.part", when, 0), 0);

        fresh_channel();
        meta_fields.clear();
        add_field(meta_fields, meta_size, u64_bytes(file.size()));
        add_field(meta_fields, meta_features, u32_bytes(feature_resume));
        Bytes mtime = u64_bytes(1234567890);
        add_u32(mtime, 5);
        add_field(meta_fields, meta_mtime, mtime);
        uint64_t held = ~0ull;
        on_frame = [&](const Bytes& f) {
            if (f[0] == frame_taken) {
                held = get_u64(f.data() + 5);
                // The sender finds the held bytes its own when they are.
                const uint64_t from = held == kept.size() ? held : 0;
                feed_records(*ch, from, file);
            } else if (f[0] == frame_result) {
                EXPECT_EQ(f[5], verdict_ok);
                ch->lost = 1;
            }
        };
        run_ferry({"r"});
        EXPECT_EQ(held, c.resumed ? kept.size() : 0u) << console_text();
        EXPECT_TRUE(read_file("down/F.BIN") == file);
        EXPECT_TRUE(read_file("outside/victim") == kept) << read_file("outside/victim").size() << " bytes";
        EXPECT_FALSE(std::filesystem::exists("down/F.BIN.part"));
    }
}

// A part file is the sender's file when its time is the sender's as this
// disk keeps times: on a disk of 100 ns steps (Windows) the sender's
// nanoseconds rounded down, elsewhere to the nanosecond.
TEST_F(FastReceiverTest, APartsTimeIsComparedAsTheDiskKeepsIt)
{
    const std::string file = pattern(1000), kept = file.substr(0, 26);
    const struct {
        const char* what;
        int steps_100ns;
        long part_nanos;
        uint32_t sent_nanos;
        int resumed;
    } table[] = {
        {"to the nanosecond, the same", 0, 567, 567, 1},
        {"to the nanosecond, another", 0, 500, 567, 0},
        {"in steps of 100 ns, rounded down", 1, 500, 567, 1},
        {"in steps of 100 ns, another step", 1, 400, 567, 0},
    };
    for (const auto& c : table) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all("down");
        std::filesystem::create_directory("down");
        std::ofstream("down/F.BIN.part", std::ios::binary) << kept;
        const struct timespec when[2] = {{0, UTIME_NOW}, {1234567890, c.part_nanos}};
        ASSERT_EQ(utimensat(AT_FDCWD, "down/F.BIN.part", when, 0), 0);

        fresh_channel();
        test_session().xfer.time_steps_100ns = static_cast<uint8_t>(c.steps_100ns);
        meta_fields.clear();
        add_field(meta_fields, meta_size, u64_bytes(file.size()));
        add_field(meta_fields, meta_features, u32_bytes(feature_resume));
        Bytes mtime = u64_bytes(1234567890);
        add_u32(mtime, c.sent_nanos);
        add_field(meta_fields, meta_mtime, mtime);
        uint64_t held = ~0ull;
        on_frame = [&](const Bytes& f) {
            if (f[0] == frame_taken) {
                held = get_u64(f.data() + 5);
                feed_records(*ch, held, file);
            } else if (f[0] == frame_result) {
                ch->lost = 1;
            }
        };
        run_ferry({"r"});
        EXPECT_EQ(held, c.resumed ? kept.size() : 0u) << console_text();
        EXPECT_TRUE(read_file("down/F.BIN") == file);
    }
}

// With no one to answer the question, a file there of the size and time of
// the one coming is offered to the sender whole, as held bytes with their
// CRC-32: when the sender finds them its own, nothing more comes and the
// file stays as it was; when not, the file goes under NAME.1. Only a file
// of our own with no other name is read for it.
TEST_F(FastReceiverTest, TheSameFileThereIsOfferedWhole)
{
    const std::string file = pattern(1000);
    std::string other = file;
    other[500] ^= 1;
    const struct {
        const char* what;
        const std::string* there;
        int64_t there_seconds;
        int hard_link;
        int offered;  // held is the whole file
    } table[] = {
        {"the same file", &file, 1234567890, 0, 1},
        {"the same size and time, other bytes", &other, 1234567890, 0, 1},
        {"the same bytes, another time", &file, 1234567891, 0, 0},
        {"a hard link to a file outside DOWNDIR", &file, 1234567890, 1, 0},
    };
    for (const auto& c : table) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all("down");
        std::filesystem::remove_all("outside");
        std::filesystem::create_directory("down");
        std::filesystem::create_directory("outside");
        std::ofstream("outside/there", std::ios::binary) << *c.there;
        if (c.hard_link) {
            ASSERT_EQ(link("outside/there", "down/F.BIN"), 0);
        } else {
            std::filesystem::copy_file("outside/there", "down/F.BIN");
        }
        const struct timespec when[2] = {{0, UTIME_NOW}, {static_cast<time_t>(c.there_seconds), 5}};
        ASSERT_EQ(utimensat(AT_FDCWD, "down/F.BIN", when, 0), 0);

        fresh_channel();
        meta_fields.clear();
        add_field(meta_fields, meta_size, u64_bytes(file.size()));
        add_field(meta_fields, meta_features, u32_bytes(feature_resume));
        Bytes mtime = u64_bytes(1234567890);
        add_u32(mtime, 5);
        add_field(meta_fields, meta_mtime, mtime);
        uint64_t held = ~0ull;
        uint32_t held_crc = 0;
        on_frame = [&](const Bytes& f) {
            if (f[0] == frame_taken) {
                held = get_u64(f.data() + 5);
                held_crc = get_u32(f.data() + 13);
                const uint32_t crc = crc32_bytes(reinterpret_cast<const uint8_t*>(file.data()), file.size());
                const uint64_t from = held == file.size() && held_crc == crc ? held : 0;
                feed_records(*ch, from, file);
            } else if (f[0] == frame_result) {
                EXPECT_EQ(f[5], verdict_ok);
                ch->lost = 1;
            }
        };
        run_ferry({"r"});
        EXPECT_EQ(held, c.offered ? file.size() : 0u) << console_text();
        if (c.offered) {
            EXPECT_EQ(held_crc, crc32_bytes(reinterpret_cast<const uint8_t*>(c.there->data()), c.there->size()));
        }
        EXPECT_TRUE(read_file("down/F.BIN") == *c.there);
        const int same = c.offered && c.there == &file;
        EXPECT_EQ(std::filesystem::exists("down/F.BIN.1"), !same);
        if (!same) {
            EXPECT_TRUE(read_file("down/F.BIN.1") == file);
        }
        EXPECT_TRUE(read_file("outside/there") == *c.there);
        EXPECT_FALSE(std::filesystem::exists("down/F.BIN.part"));
        EXPECT_FALSE(std::filesystem::exists("down/F.BIN.1.part"));
    }
}

// A damaged line is heard but moves nothing on: a line of nothing but noise
// is given up on after the give-up time, wherever the receiver is, as a
// silent one is.
TEST_F(FastReceiverTest, NoiseAloneIsGivenUpOn)
{
    const struct {
        const char* when;
        int meta;   // the metadata comes
        int block;  // and one block of the file
    } table[] = {
        {"before the metadata", 0, 0},
        {"after the metadata", 1, 0},
        {"after a block", 1, 1},
    };
    const std::string noise = data_line(0, std::string(200, 'n')).substr(3) + "#";
    for (const auto& c : table) {
        SCOPED_TRACE(c.when);
        std::filesystem::remove_all("down");
        std::filesystem::create_directory("down");
        fresh_channel();
        meta_fields.clear();
        add_field(meta_fields, meta_size, u64_bytes(c.meta ? 20000 : 0));
        int noisy = 0;
        on_frame = [&](const Bytes& f) {
            if (f[0] == frame_taken && !noisy) {
                noisy = 1;
                if (c.block)
                    ch->feed_line(data_line(0, std::string(100, 'b')));
            }
        };
        if (!c.meta) {  // the header, and noise in place of its metadata
            ch->on_line = [&](const std::string& line) {
                uint32_t exchange = 0;
                const std::string header = fast_header_for(line, "F.BIN", 0, &exchange);
                if (!header.empty() && ++offers == 1) {
                    ch->feed_line(header);
                    noisy = 1;
                } else {
                    heard(line);
                }
            };
        }
        // A damaged line every 100 ms, so the line is never quiet.
        ch->on_idle = [&] {
            ch->now_sub_ms += 100;
            if (ch->now_sub_ms >= 1000) {
                ch->now_sub_ms -= 1000;
                ++ch->now;
            }
            if (noisy)
                ch->feed_line(noise);
            if (seconds() > cap_seconds)
                ch->lost = 1;
        };
        EXPECT_EQ(run_ferry({"r"}), 255);
        EXPECT_NE(console_text().find("Too many errors"), std::string::npos);
        EXPECT_GE(count(frame_terminate), 1);
        EXPECT_GE(seconds(), 95);
        EXPECT_LE(seconds(), 115);
    }
}

// Every file is in place and its end confirmed: noise in place of the
// sender's last word ends the wait as a silent line wait does, the run done.
TEST_F(FastReceiverTest, NoiseAfterTheEndEndsTheWaitAsDone)
{
    const std::string file = pattern(300);
    meta_fields.clear();
    add_field(meta_fields, meta_size, u64_bytes(file.size()));
    const std::string noise = data_line(0, std::string(200, 'n')).substr(3) + "#";
    int64_t done_ms = -1;
    ch->on_line = [&](const std::string& line) {
        uint32_t exchange = 0;
        if (offers == 1 && !fast_header_for(line, "", 0, &exchange).empty()) {
            ++offers;
            ch->feed_line(fast_header_for(line, "", 0, &exchange));  // the end of the transfer
            return;
        }
        heard(line);
    };
    on_frame = [&](const Bytes& f) {
        if (f[0] == frame_taken) {
            ch->feed_line(data_line(0, file));
            ch->feed_line(end_line(file.size(), file));
        } else if (f[0] == frame_done && done_ms < 0) {
            done_ms = now_ms();
        }
    };
    ch->on_idle = [&] {
        ch->now_sub_ms += 100;
        if (ch->now_sub_ms >= 1000) {
            ch->now_sub_ms -= 1000;
            ++ch->now;
        }
        if (done_ms >= 0)
            ch->feed_line(noise);
        if (seconds() > cap_seconds)
            ch->lost = 1;
    };
    EXPECT_EQ(run_ferry({"r"}), 0) << console_text();
    ASSERT_GE(done_ms, 0);
    EXPECT_LE(now_ms() - done_ms, 12000);
    EXPECT_TRUE(read_file("down/F.BIN") == file);
}

// Before any data the sender awaits the answer to its metadata: quiet ACKs
// would tell it nothing. What it needs when that answer is lost is the
// answer again, for its metadata sent again.
TEST_F(FastReceiverTest, NoQuietAckBeforeTheData)
{
    meta_fields.clear();
    add_field(meta_fields, meta_size, u64_bytes(20000));
    uint32_t exchange = 0;
    ch->on_line = [&](const std::string& line) {
        const std::string header = fast_header_for(line, "F.BIN", 0, &exchange);
        if (!header.empty() && ++offers == 1) {
            ch->feed_line(header);
            ch->feed_line(meta_line(exchange));
            return;
        }
        heard(line);
    };
    on_frame = [&](const Bytes& f) {
        if (f[0] == frame_taken && count(frame_taken) == 1)
            ch->feed_line(meta_line(exchange));  // as if the answer was lost
    };
    EXPECT_EQ(run_ferry({"r"}), 255);
    EXPECT_EQ(count(frame_taken), 2);
    EXPECT_EQ(count(frame_ack), 0);
    EXPECT_GE(seconds(), 95);
    EXPECT_LE(seconds(), 115);
}

// A size that does not fit a signed 64-bit number ends the run with the
// reason, before anything is created.
TEST_F(FastReceiverTest, ASizeBeyondWhatFitsEndsTheRun)
{
    for (const uint64_t size : {uint64_t(1) << 63, ~uint64_t(0)}) {
        SCOPED_TRACE(size);
        fresh_channel();
        meta_fields.clear();
        add_field(meta_fields, meta_size, u64_bytes(size));
        EXPECT_EQ(run_ferry({"r"}), 255);
        EXPECT_NE(console_text().find("too large"), std::string::npos) << console_text();
        EXPECT_GE(count(frame_terminate), 1);
        EXPECT_EQ(count(frame_taken), 0);
        EXPECT_TRUE(std::filesystem::is_empty("down"));
    }
}

// A part file that has gone by the time the run breaks is not reported as
// kept.
TEST_F(FastReceiverTest, APartThatWentIsNotSaidToBeKept)
{
    meta_fields.clear();
    add_field(meta_fields, meta_size, u64_bytes(20000));
    on_frame = [&](const Bytes& f) {
        if (f[0] == frame_taken) {
            ch->feed_line(data_line(0, std::string(100, 'b')));
        } else if (f[0] == frame_ack && get_u32(f.data() + 1) == 100) {
            std::filesystem::remove("down/F.BIN.part");
            ch->feed_line(terminate_line());
        }
    };
    EXPECT_EQ(run_ferry({"r"}), 252);
    EXPECT_EQ(console_text().find("What arrived is kept"), std::string::npos) << console_text();
}

}  // namespace

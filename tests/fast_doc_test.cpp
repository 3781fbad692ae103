// The worked examples of doc/fast-mode.md and doc/fast-mode-files.md, read
// out of the documents and checked against the code: each frame codes to the
// document's line and back, with its CRC; each offer and header is read as
// the document says and built again byte for byte, line included; the
// metadata and its fields are what the sender sends for the file the example
// names, and the records what it makes of the example's blocks. A change to
// the protocol that the documents do not follow fails here.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "app/run.h"
#include "packet/fastcode.h"
#include "packet/packet.h"
#include "support/fast_lines.h"
#include "support/host_services.h"
#include "support/mem_channel.h"
#include "transfer/fast.h"
#include "transfer/fast_compact.h"
#include "transfer/fast_frames.h"
#include "transfer/protocol.h"
#include "transfer/records.h"
#include "transfer/session.h"

namespace {

// Each test on a session of its own, with the host's services.
struct FreshSession : ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo&) override { use_host_services(test_session_new()); }
};
const bool fresh_sessions = (::testing::UnitTest::GetInstance()->listeners().Append(new FreshSession), true);

// One fenced block marked fast-example: its keys and values, and where it
// stands in the document for the messages.
struct Example {
    int line = 0;
    std::map<std::string, std::string> fields;
    const std::string& operator[](const std::string& key) const
    {
        static const std::string none;
        auto it = fields.find(key);
        return it == fields.end() ? none : it->second;
    }
    int has(const std::string& key) const { return fields.count(key) > 0; }
};

std::string trim(const std::string& s)
{
    const size_t a = s.find_first_not_of(" \t");
    const size_t b = s.find_last_not_of(" \t\r");
    return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
}

// "key: value" lines; an indented line goes on with the value before it.
std::vector<Example> read_examples(const std::string& path)
{
    std::ifstream in(path);
    std::vector<Example> examples;
    std::string text, last_key;
    int number = 0, inside = 0;
    while (std::getline(in, text)) {
        ++number;
        if (!inside) {
            if (trim(text) == "```fast-example") {
                inside = 1;
                examples.emplace_back();
                examples.back().line = number;
                last_key.clear();
            }
            continue;
        }
        if (trim(text) == "```") {
            inside = 0;
            continue;
        }
        const size_t colon = text.find(':');
        if (!text.empty() && (text[0] == ' ' || text[0] == '\t') && !last_key.empty()) {
            examples.back().fields[last_key] += " " + trim(text);
        } else if (colon != std::string::npos) {
            last_key = trim(text.substr(0, colon));
            examples.back().fields[last_key] = trim(text.substr(colon + 1));
        } else {
            ADD_FAILURE() << path << ":" << number << ": neither a key nor a value going on: " << text;
        }
    }
    EXPECT_FALSE(inside) << path << ": a fast-example block is not closed";
    return examples;
}

const std::vector<Example>& examples()
{
    static const std::vector<Example> all = read_examples(FERRY_SOURCE_DIR "/doc/fast-mode.md");
    return all;
}

// Hex pairs separated by spaces; a bad pair fails the test and gives nothing.
std::string unhex(const std::string& text, int at)
{
    std::istringstream words(text);
    std::string word, out;
    while (words >> word) {
        if (word.size() != 2 || word.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
            ADD_FAILURE() << "line " << at << " of the document: not a hex byte: " << word;
            return std::string();
        }
        out.push_back(static_cast<char>(std::stoi(word, nullptr, 16)));
    }
    return out;
}

const uint8_t* bytes_of(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

std::vector<const Example*> of_kind(const std::string& kind)
{
    std::vector<const Example*> found;
    for (const Example& e : examples())
        if (e["example"] == kind)
            found.push_back(&e);
    return found;
}

// The frame type each frame example shows ('\0': a coding example of no type).
const std::map<std::string, char> frame_kinds = {
    {"coding", '\0'}, {"metadata", 'M'}, {"taken", 'H'}, {"data", 'D'}, {"ack", 'A'}, {"end", 'E'},
    {"result", 'F'}, {"done", 'Y'}, {"bye", 'B'}, {"terminate", 'T'},
};

TEST(FastDoc, EveryKindOfExampleIsThereAndNoOtherKind)
{
    ASSERT_FALSE(examples().empty()) << "no fast-example block in doc/fast-mode.md";
    for (const Example& e : examples()) {
        const std::string& kind = e["example"];
        EXPECT_TRUE(kind == "offer" || kind == "header" || kind == "compact" || frame_kinds.count(kind))
            << "doc/fast-mode.md:" << e.line << ": unknown example kind '" << kind << "'";
    }
    std::vector<std::string> kinds = {"offer", "header", "compact"};
    for (const auto& [kind, type] : frame_kinds)
        kinds.push_back(kind);
    for (const std::string& kind : kinds)
        EXPECT_FALSE(of_kind(kind).empty()) << "no '" << kind << "' example in doc/fast-mode.md";
}

TEST(FastDoc, EachFrameCodesToTheDocumentsLineAndBack)
{
    for (const Example& e : examples()) {
        auto kind = frame_kinds.find(e["example"]);
        if (kind == frame_kinds.end())
            continue;
        SCOPED_TRACE("doc/fast-mode.md:" + std::to_string(e.line) + " (" + e["example"] + ")");
        ASSERT_TRUE(e.has("frame") && e.has("crc") && e.has("line"));
        const std::string frame = unhex(e["frame"], e.line);
        const std::string line = unhex(e["line"], e.line);
        ASSERT_FALSE(frame.empty());
        if (kind->second) {
            EXPECT_EQ(frame[0], kind->second);
        }

        const uint32_t crc = crc32_bytes(bytes_of(frame), frame.size());
        EXPECT_EQ(crc, static_cast<uint32_t>(std::stoul(e["crc"], nullptr, 16)));

        std::vector<uint8_t> buf(frame.begin(), frame.end());
        buf.resize(frame.size() + fast_crc_bytes);
        std::string coded(static_cast<size_t>(fast_line_chars(static_cast<int>(buf.size()))) + 1, '\0');
        const int n = fast_encode(buf.data(), static_cast<int>(frame.size()), &coded[0]);
        coded.resize(static_cast<size_t>(n));
        EXPECT_EQ(coded, line) << "the encoder's line differs from the document's";
        EXPECT_EQ(get_u32(buf.data() + frame.size()), crc) << "the CRC goes after the frame, big-endian";

        std::vector<uint8_t> back(fast_frame_limit);
        ASSERT_EQ(fast_decode(line.c_str(), back.data()), static_cast<int>(frame.size()));
        EXPECT_EQ(std::string(back.begin(), back.begin() + static_cast<long>(frame.size())), frame);
    }
}

// The end frame is the one of the data example's file: its offset and length
// are that file's size and its CRC-32 that of the file's bytes.
TEST(FastDoc, TheEndFrameIsTheDataExamplesFile)
{
    const auto data = of_kind("data"), end = of_kind("end");
    ASSERT_FALSE(data.empty());
    ASSERT_FALSE(end.empty());
    const std::string d = unhex((*data[0])["frame"], data[0]->line);
    const std::string f = unhex((*end[0])["frame"], end[0]->line);
    ASSERT_GT(d.size(), 5u);
    ASSERT_EQ(f.size(), 17u);
    const std::string file = d.substr(5);
    EXPECT_EQ(get_u32(bytes_of(d) + 1), 0u);
    EXPECT_EQ(get_u32(bytes_of(f) + 1), file.size());
    EXPECT_EQ(get_u64(bytes_of(f) + 5), file.size());
    EXPECT_EQ(get_u32(bytes_of(f) + 13), crc32_bytes(bytes_of(file), file.size()));
}

// In a batch the end frame carries its exchange and the taken frame the
// verdict before it: the examples that say so are what the encoders build
// and what the readers take from them.
TEST(FastDoc, TheBatchFramesCarryTheirExchangeAndTheVerdictBefore)
{
    int ends = 0, takens = 0;
    for (const Example* e : of_kind("end")) {
        if (!e->has("exchange"))
            continue;
        ++ends;
        SCOPED_TRACE("doc/fast-mode.md:" + std::to_string(e->line));
        const std::string frame = unhex((*e)["frame"], e->line);
        EndFrame end;
        ASSERT_EQ(end_decode(bytes_of(frame), static_cast<int>(frame.size()), end), 0);
        uint32_t exchange = 0;
        ASSERT_EQ(end_exchange(bytes_of(frame), static_cast<int>(frame.size()), &exchange), 0);
        EXPECT_EQ(exchange, std::stoul((*e)["exchange"]));
        uint8_t built[32];
        const int n = end_encode_batch(end, exchange, built);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(built), static_cast<size_t>(n)), frame);
    }
    for (const Example* e : of_kind("taken")) {
        if (!e->has("previous"))
            continue;
        ++takens;
        SCOPED_TRACE("doc/fast-mode.md:" + std::to_string(e->line));
        const std::string frame = unhex((*e)["frame"], e->line);
        TakenFrame h;
        ASSERT_EQ(taken_decode(bytes_of(frame), static_cast<int>(frame.size()), h), 0);
        EXPECT_EQ(h.exchange, std::stoul((*e)["exchange"]));
        const int previous = taken_previous_verdict(bytes_of(frame), static_cast<int>(frame.size()));
        EXPECT_EQ(previous, std::stoi((*e)["previous"]));
        uint8_t built[32];
        const int n = taken_encode_batch(h, static_cast<uint8_t>(previous), built);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(built), static_cast<size_t>(n)), frame);
    }
    EXPECT_GT(ends, 0) << "no end example of a batch";
    EXPECT_GT(takens, 0) << "no taken example of a batch";
    // Without a batch neither frame carries more than its layout.
    uint32_t exchange = 0;
    const std::string plain = unhex((*of_kind("end")[0])["frame"], of_kind("end")[0]->line);
    EXPECT_EQ(end_exchange(bytes_of(plain), static_cast<int>(plain.size()), &exchange), -1);
    const std::string taken = unhex((*of_kind("taken")[0])["frame"], of_kind("taken")[0]->line);
    EXPECT_EQ(taken_previous_verdict(bytes_of(taken), static_cast<int>(taken.size())), -1);
}

// A refusal's example is the frame the receiver builds for its exchange and
// reason.
TEST(FastDoc, TheRefusalIsTheFrameTheReceiverBuilds)
{
    int refusals = 0;
    for (const Example* e : of_kind("result")) {
        if (!e->has("reason"))
            continue;
        ++refusals;
        SCOPED_TRACE("doc/fast-mode.md:" + std::to_string(e->line));
        const std::string frame = unhex((*e)["frame"], e->line);
        uint8_t built[6 + refusal_reason_max];
        const int n = fast_refusal_frame(static_cast<uint32_t>(std::stoul((*e)["exchange"])), (*e)["reason"].c_str(), built);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(built), static_cast<size_t>(n)), frame);
        EXPECT_EQ(built[5], verdict_refused);
    }
    EXPECT_GT(refusals, 0) << "no refusal among the result examples";
}

int coding_of(const Example& e)
{
    EXPECT_TRUE(e["coding"] == "six-bit" || e["coding"] == "seven-bit") << "doc/fast-mode.md:" << e.line;
    return e["coding"] == "seven-bit";
}

int decode_packet(const std::string& line, int seven, Packet& packet)
{
    return seven ? decode_seven(line.c_str(), packet) : decode_six(line.c_str(), packet);
}

TEST(FastDoc, EachOfferIsReadAsTheDocumentSaysAndBuiltAgain)
{
    Session& s = test_session();
    FastState& fast = s.fast;
    for (const Example* e : of_kind("offer")) {
        SCOPED_TRACE("doc/fast-mode.md:" + std::to_string(e->line));
        const int seven = coding_of(*e);
        const std::string payload = unhex((*e)["payload"], e->line);
        const std::string line = unhex((*e)["packet"], e->line);
        ASSERT_GT(payload.size(), 4u);

        Packet packet;
        ASSERT_EQ(decode_packet(line, seven, packet), 0);
        EXPECT_EQ(packet.kind(), Control);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(packet.payload()), packet.length()), payload);

        FastPeer peer;
        fast_read_offer(bytes_of(payload), static_cast<int>(payload.size()), peer);
        EXPECT_TRUE(peer.offered);
        EXPECT_EQ(peer.version, fast_version);
        EXPECT_EQ(peer.exchange, std::stoul((*e)["exchange"]));
        EXPECT_EQ(peer.previous_verdict, std::stoi((*e)["verdict"]));
        EXPECT_EQ(peer.window, std::stoi((*e)["window"]));
        EXPECT_EQ(peer.block_max, std::stoi((*e)["block"]));
        ASSERT_TRUE(e->has("features")) << "the example says what the offering end takes";
        const uint32_t features = static_cast<uint32_t>(std::stoul((*e)["features"]));
        EXPECT_EQ(peer.features, features);
        // An original sender skips what follows the W and G pairs: no byte of
        // it may read as an item of its own.
        for (size_t i = 4; i < payload.size(); ++i) {
            EXPECT_TRUE(payload[i] != 'T' && payload[i] != 'W' && payload[i] != 'G') << "byte " << i;
        }

        test_session_new();
        // An end from before batches offers none, one from before deflate
        // has no such compressor.
        test_session().fast.batch_allowed = (features & feature_batch) != 0;
        test_session().fast.whole_allowed = (features & feature_whole) != 0;
        test_session().fast.compact_allowed = (features & feature_compact) != 0;
        if (!(features & feature_deflate))
            for (const Compressor*& c : test_session().records.compress)
                if (c && c->method == compress_deflate)
                    c = nullptr;
        fast.exchange = peer.exchange;
        fast.last_verdict = static_cast<uint8_t>(peer.previous_verdict);
        Packet built;
        std::memcpy(built.payload(), payload.data(), 4);
        const int length = fast_offer_item(s, built.payload(), 4);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(built.payload()), static_cast<size_t>(length)), payload);
        char coded[line_bytes];
        build_packet(test_session().base, built, coded, static_cast<uint16_t>(length), Control, seven, 0);
        EXPECT_EQ(std::string(coded), line);
    }
}

TEST(FastDoc, EachHeaderIsReadAsTheDocumentSaysAndBuiltAgain)
{
    Session& s = test_session();
    FastState& fast = s.fast;
    for (const Example* e : of_kind("header")) {
        SCOPED_TRACE("doc/fast-mode.md:" + std::to_string(e->line));
        const int seven = coding_of(*e);
        const std::string payload = unhex((*e)["payload"], e->line);
        const std::string line = unhex((*e)["packet"], e->line);
        const std::string name = (*e)["name"];
        const int32_t size = std::stoi((*e)["size"]);
        const uint32_t exchange_said = static_cast<uint32_t>(std::stoul((*e)["exchange"]));

        Packet packet;
        ASSERT_EQ(decode_packet(line, seven, packet), 0);
        EXPECT_EQ(packet.kind(), Numbered);
        EXPECT_EQ(packet.block_byte(), 0);
        ASSERT_EQ(std::string(reinterpret_cast<const char*>(packet.payload()), packet.length()), payload);

        uint32_t exchange = ~0u;
        EXPECT_TRUE(fast_read_header(packet.payload(), packet.length(), &exchange));
        EXPECT_EQ(exchange, exchange_said);
        HeaderInfo info;
        read_header(packet, packet.length(), info);
        EXPECT_EQ(info.empty, name.empty() ? 1 : 0);
        if (!name.empty()) {
            EXPECT_STREQ(info.name, name.c_str());
            EXPECT_EQ(info.size, size);
            EXPECT_TRUE(info.seven_bit);
        }

        test_session_new();
        fast.exchange = exchange_said;
        Packet built;
        int length = make_header(built, name.c_str(), size, info.has_mode ? info.mode : 'b', 1, seven);
        ASSERT_GT(length, 0);
        length = fast_header_extension(s, built.payload(), length, max_payload(seven));
        ASSERT_GT(length, 0);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(built.payload()), static_cast<size_t>(length)), payload);
        char coded[line_bytes];
        build_packet(test_session().base, built, coded, static_cast<uint16_t>(length), Numbered, seven, 0);
        EXPECT_EQ(std::string(coded), line);
    }
}

std::string hex_of(const std::string& bytes)
{
    std::string out;
    char two[4];
    for (unsigned char c : bytes) {
        std::snprintf(two, sizeof two, "%s%02X", out.empty() ? "" : " ", c);
        out += two;
    }
    return out;
}

// A directory of its own for the files a test makes, left whatever the
// outcome.
struct Scratch {
    std::filesystem::path was = std::filesystem::current_path(), dir;
    Scratch()
    {
        char tmpl[] = "/tmp/ferry-doc-XXXXXX";
        if (mkdtemp(tmpl))
            dir = tmpl;
        std::filesystem::current_path(dir.empty() ? was : dir);
    }
    ~Scratch()
    {
        std::filesystem::current_path(was);
        if (!dir.empty())
            std::filesystem::remove_all(dir);
    }
};

// The first offer example of exchange 0, in the six-bit coding, of an end
// that takes batches or of one that does not: its line.
std::string first_offer(int batch = 0)
{
    for (const Example* e : of_kind("offer"))
        if ((*e)["exchange"] == "0" && (*e)["coding"] == "six-bit" &&
            ((std::stoul((*e)["features"]) & feature_batch) != 0) == batch)
            return unhex((*e)["packet"], e->line);
    return std::string();
}

void make_example_file(const std::string& name, size_t size, const std::string& mtime, const std::string& mode);

// The first offer example of exchange 0, in the six-bit coding, of an end
// that takes at least the features given.
std::string offer_of(uint32_t features)
{
    for (const Example* e : of_kind("offer"))
        if ((*e)["exchange"] == "0" && (*e)["coding"] == "six-bit" &&
            (std::stoul((*e)["features"]) & features) == features)
            return unhex((*e)["packet"], e->line);
    return std::string();
}

// The line the sender sends after its header (its metadata) for a file of
// the size, modification time ("seconds.nanoseconds") and permission bits
// (octal) given, made in the current directory, to the offer given.
std::string sent_metadata(const std::string& offer, const std::string& name, size_t size, const std::string& mtime,
                          const std::string& mode)
{
    Session& s = test_session();
    FastState& fast = s.fast;
    make_example_file(name, size, mtime, mode);
    MemChannel& ch = mem_channel_reset();
    fast.allowed = 1;  // the channel starts as the test peer does
    std::string meta;
    int lines = 0;
    ch.on_line = [&](const std::string& line) {
        if (++lines == 2) {  // after the header
            meta = line;
            ch.lost = 1;
        }
    };
    ch.feed_line(offer);
    run_ferry({"s", name});
    mem_channel_release();
    return meta;
}

// The metadata the sender sends for the same file when it is the second of
// a batch, after a first file of one byte that the receiver has taken.
std::string sent_second_metadata(const std::string& offer, const std::string& name, size_t size,
                                 const std::string& mtime, const std::string& mode)
{
    make_example_file(name, size, mtime, mode);
    std::ofstream("first", std::ios::binary) << "1";
    MemChannel& ch = mem_channel_reset();
    test_session().fast.allowed = 1;
    std::string meta;
    ch.on_line = [&](const std::string& line) {
        uint8_t f[fast_frame_limit];
        const int n = fast_decode(line.c_str(), f);
        if (n < 5 || f[0] != frame_meta)
            return;
        if (get_u32(f + 1) == 1) {
            meta = line;
            ch.lost = 1;
            return;
        }
        uint8_t h[32];
        ch.feed_line(fast_frame_line(h, taken_encode_batch(TakenFrame{0, 0, 0}, 0, h)));
    };
    ch.feed_line(offer);
    run_ferry({"s", "first", name});
    mem_channel_release();
    return meta;
}

void make_example_file(const std::string& name, size_t size, const std::string& mtime, const std::string& mode)
{
    std::ofstream(name, std::ios::binary) << std::string(size, 'x');
    EXPECT_EQ(chmod(name.c_str(), static_cast<mode_t>(std::stoul(mode, nullptr, 8))), 0);
    const size_t dot = mtime.find('.');
    EXPECT_NE(dot, std::string::npos) << "mtime: seconds.nanoseconds";
    timespec times[2] = {{0, UTIME_OMIT}, {}};
    times[1].tv_sec = static_cast<time_t>(std::stoll(mtime.substr(0, dot)));
    times[1].tv_nsec = dot == std::string::npos ? 0 : std::stol(mtime.substr(dot + 1));
    EXPECT_EQ(utimensat(AT_FDCWD, name.c_str(), times, 0), 0);
}

std::string decoded(const std::string& line)
{
    std::vector<uint8_t> frame(fast_frame_limit);
    const int n = fast_decode(line.c_str(), frame.data());
    return n < 0 ? std::string() : std::string(frame.begin(), frame.begin() + n);
}

// The metadata example is the frame the sender sends for a file of the
// example's name, size, modification time and permission bits, to the
// receiver of the first offer example: what a sender of ours sends today.
TEST(FastDoc, TheMetadataExampleIsWhatTheSenderSends)
{
    Scratch scratch;
    ASSERT_FALSE(scratch.dir.empty());
    for (const Example* e : of_kind("metadata")) {
        SCOPED_TRACE("doc/fast-mode.md:" + std::to_string(e->line));
        // To an offer of batches, the metadata says the sender takes part;
        // to one that takes small files whole, a second file goes so; to
        // one that takes compact metadata, the first says the later ones are.
        const int whole = e->has("whole");
        const std::string offer = e->has("compact") ? offer_of(feature_batch | feature_compact)
                                  : whole           ? offer_of(feature_batch | feature_whole)
                                                    : first_offer(e->has("batch"));
        ASSERT_FALSE(offer.empty()) << "no offer example of exchange 0 in the six-bit coding";
        ASSERT_TRUE(e->has("file") && e->has("size") && e->has("mtime") && e->has("mode"))
            << "the example says of which file it is: file, size, mtime (seconds.nanoseconds), mode (octal)";
        const std::string meta = (whole ? sent_second_metadata : sent_metadata)(offer, (*e)["file"], std::stoul((*e)["size"]),
                                                                              (*e)["mtime"], (*e)["mode"]);
        const std::string frame = decoded(meta);
        ASSERT_FALSE(frame.empty()) << "the sender's second line is no fast frame";
        EXPECT_EQ(hex_of(frame), hex_of(unhex((*e)["frame"], e->line)));
        EXPECT_EQ(meta, unhex((*e)["line"], e->line)) << "the sender's line: " << hex_of(meta);
    }
}

// A compact M's fields read against the state the example's whole fields
// set give the whole fields it shows, and the sender writes the same
// compact fields for them; the frame, when there is one, is the M of those
// fields sent whole as an empty file, and codes to the line shown.
TEST(FastDoc, EachCompactMetadataIsReadAndWrittenAsTheDocumentSays)
{
    for (const Example* e : of_kind("compact")) {
        SCOPED_TRACE("doc/fast-mode.md:" + std::to_string(e->line));
        const std::string before = unhex((*e)["before"], e->line), fields = unhex((*e)["fields"], e->line),
                          restored = unhex((*e)["restored"], e->line);
        MetaSet state, entry, wanted;
        meta_set_read(bytes_of(before), static_cast<int>(before.size()), state);
        const MetaSet was = state;
        ASSERT_EQ(meta_compact_read(state, bytes_of(fields), static_cast<int>(fields.size()), entry), 0);
        std::vector<uint8_t> out(meta_fields_most);
        FieldWriter w{out.data(), 0};
        meta_set_write(entry, w);
        EXPECT_EQ(hex_of(std::string(out.begin(), out.begin() + w.length)), hex_of(restored));

        meta_set_read(bytes_of(restored), static_cast<int>(restored.size()), wanted);
        w.length = 0;
        meta_compact_write(was, wanted, w);
        EXPECT_EQ(hex_of(std::string(out.begin(), out.begin() + w.length)), hex_of(fields)) << "what the sender writes";
        if (!e->has("frame"))
            continue;
        const std::string frame = unhex((*e)["frame"], e->line);
        std::string made(1, static_cast<char>(frame_meta));
        uint8_t number[4];
        put_u32(number, static_cast<uint32_t>(std::stoul((*e)["exchange"])));
        made.append(reinterpret_cast<const char*>(number), 4);
        made += fields + std::string("\x0b\x00", 2);
        EXPECT_EQ(hex_of(frame), hex_of(made));
        EXPECT_EQ(crc32_bytes(bytes_of(frame), frame.size()), static_cast<uint32_t>(std::stoul((*e)["crc"], nullptr, 16)));
        std::vector<uint8_t> buf(frame.begin(), frame.end());
        buf.resize(frame.size() + fast_crc_bytes);
        std::string coded(static_cast<size_t>(fast_line_chars(static_cast<int>(buf.size()))) + 1, '\0');
        coded.resize(static_cast<size_t>(fast_encode(buf.data(), static_cast<int>(frame.size()), &coded[0])));
        EXPECT_EQ(hex_of(coded), hex_of(unhex((*e)["line"], e->line)));
    }
}

// The mode field carries the file's bits as they are here, set-user-ID,
// set-group-ID and sticky among them, whatever of them the receiver uses.
TEST(FastDoc, TheModeFieldCarriesEveryBitOfTheFile)
{
    const std::string offer = first_offer();
    ASSERT_FALSE(offer.empty()) << "no offer example of exchange 0 in the six-bit coding";
    Scratch scratch;
    ASSERT_FALSE(scratch.dir.empty());
    for (const char* mode : {"644", "755", "4755", "2750", "1644", "7777"}) {
        SCOPED_TRACE(mode);
        const std::string frame = decoded(sent_metadata(offer, "F.BIN", 10, "1.0", mode));
        struct stat st;
        ASSERT_EQ(stat("F.BIN", &st), 0);
        const uint8_t* bytes = reinterpret_cast<const uint8_t*>(frame.data());
        MetaFrame m;
        ASSERT_EQ(meta_decode(bytes, static_cast<int>(frame.size()), m), 0);
        FieldReader r = field_reader(m.fields, m.fields_length);
        Field f;
        int carried = -1;
        while (field_next(r, f))
            if (f.type == meta_mode && f.length == 2)
                carried = f.value[0] << 8 | f.value[1];
        // What the system kept of the bits asked for (a group not ours loses set-group-ID).
        EXPECT_EQ(carried, static_cast<int>(st.st_mode & 07777));
        std::filesystem::remove("F.BIN");
    }
}

// ---- doc/fast-mode-files.md ------------------------------------------------------

const std::vector<Example>& files_examples()
{
    static const std::vector<Example> all = read_examples(FERRY_SOURCE_DIR "/doc/fast-mode-files.md");
    return all;
}

std::vector<const Example*> files_of_kind(const std::string& kind)
{
    std::vector<const Example*> found;
    for (const Example& e : files_examples())
        if (e["example"] == kind)
            found.push_back(&e);
    return found;
}

TEST(FastFilesDoc, EveryKindOfExampleIsThereAndNoOtherKind)
{
    for (const Example& e : files_examples()) {
        EXPECT_TRUE(e["example"] == "fields" || e["example"] == "records")
            << "doc/fast-mode-files.md:" << e.line << ": unknown example kind '" << e["example"] << "'";
    }
    EXPECT_FALSE(files_of_kind("fields").empty());
    EXPECT_FALSE(files_of_kind("records").empty());
}

// The fields after field 3 are the last of the sender's metadata for a file
// that is no entry of a tree.
TEST(FastFilesDoc, TheFieldsExampleIsWhatTheSenderSends)
{
    const std::string offer = first_offer();
    ASSERT_FALSE(offer.empty());
    Scratch scratch;
    ASSERT_FALSE(scratch.dir.empty());
    for (const Example* e : files_of_kind("fields")) {
        SCOPED_TRACE("doc/fast-mode-files.md:" + std::to_string(e->line));
        const std::string frame = decoded(sent_metadata(offer, "a.bin", 1, (*e)["mtime"], (*e)["mode"]));
        const std::string fields = unhex((*e)["fields"], e->line);
        ASSERT_GE(frame.size(), fields.size());
        EXPECT_EQ(hex_of(frame.substr(frame.size() - fields.size())), hex_of(fields));
    }
}

// "61 62 63 / 66 65 *2": blocks of bytes, each repeated as many times as the
// number after its "*".
std::vector<std::string> blocks_of(const std::string& text, int at)
{
    std::vector<std::string> blocks;
    std::istringstream parts(text);
    std::string part;
    while (std::getline(parts, part, '/')) {
        const size_t star = part.find('*');
        const int times = star == std::string::npos ? 1 : std::stoi(part.substr(star + 1));
        const std::string once = unhex(part.substr(0, star), at);
        std::string block;
        for (int i = 0; i < times; ++i)
            block += once;
        blocks.push_back(block);
    }
    return blocks;
}

// The records example is what the sender makes of the blocks, and reads
// back as them.
TEST(FastFilesDoc, TheRecordsExampleIsWhatTheSenderMakesAndReadsBack)
{
    Session& s = test_session();
    for (const Example* e : files_of_kind("records")) {
        SCOPED_TRACE("doc/fast-mode-files.md:" + std::to_string(e->line));
        const std::vector<std::string> blocks = blocks_of((*e)["blocks"], e->line);
        const std::string stream = unhex((*e)["stream"], e->line);

        // zstd unless the example names deflate.
        const int method = (*e)["method"] == "deflate" ? compress_deflate : compress_zstd;
        ASSERT_TRUE(!e->has("method") || (*e)["method"] == "deflate" || (*e)["method"] == "zstd");
        std::string made(16, '\0');
        made.resize(static_cast<size_t>(record_begin(s, reinterpret_cast<uint8_t*>(&made[0]), 0)));
        for (const std::string& b : blocks) {
            std::vector<uint8_t> rec(b.size() + record_header_max);
            const int n = record_encode(s, bytes_of(b), static_cast<int>(b.size()), method, rec.data());
            made.append(reinterpret_cast<const char*>(rec.data()), static_cast<size_t>(n));
        }
        EXPECT_EQ(hex_of(made), hex_of(stream));

        records_reset(s);
        std::vector<std::string> read;
        uint8_t out[fast_block_max];
        for (size_t at = 0; at < stream.size();) {
            Record rec;
            const int took = record_decode(s, bytes_of(stream) + at, static_cast<int>(stream.size() - at), out, rec);
            ASSERT_GT(took, 0) << "a record at byte " << at << " does not read";
            if (at == 0) {
                EXPECT_EQ(rec.type, record_start);
                EXPECT_EQ(rec.offset, 0u);
            } else {
                read.emplace_back(reinterpret_cast<const char*>(out), static_cast<size_t>(rec.length));
            }
            at += static_cast<size_t>(took);
        }
        EXPECT_EQ(read, blocks);
    }
}

}  // namespace

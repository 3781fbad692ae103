// The receiving side in the fast mode against a sender made of fuzz data:
// the header with our extension for the offer's exchange, then frames that
// pass their check (the harness adds the CRC), well-formed or not: metadata
// with hostile names and paths, whole or compact in a batch, data at
// offsets near the stream's, ends that match what was sent or not, the end
// of the transfer, terminates, and raw
// frames of any type. Every run must end with one of the statuses of a
// receiver (0, 251, 252, 254, 255) within the tries once the data has run
// out, and nothing may appear anywhere but inside the download directory,
// where only plain files and directories may be made.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>

#include "base/console.h"
#include "app/run.h"
#include "fuzz_downdir.h"
#include "fuzz_peer.h"
#include "packet/fastcode.h"
#include "packet/line.h"
#include "transfer/fast.h"
#include "transfer/protocol.h"
#include "transfer/receiver.h"
#include "transfer/session.h"

namespace {

Script script;
FuzzDirs dirs;
const std::string& down = dirs.down;

const char* const answers[] = {"y", "n", "", nullptr, "typed", "NOTE.TXT", "sub"};

int fuzz_answer(char* buf, int size)
{
    if (script.empty())
        return answer_eof;
    const char* a = answers[script.byte() % (sizeof answers / sizeof answers[0])];
    if (!a)
        return answer_eof;
    if (static_cast<int>(std::strlen(a)) >= size) {
        buf[0] = '\0';
        return answer_too_long;
    }
    std::snprintf(buf, static_cast<size_t>(size), "%s", a);
    return static_cast<int>(std::strlen(a));
}

// Names and paths a hostile or careless sender might put in its metadata.
const char* const names[] = {
    "NOTE.TXT", "../../x", "/etc/passwd", "dir/", "..", ".", "a/../../b", "sub/inner", "LINK/x", "PIPE",
    "sub",      "a\x1b[2Jb", "x//y",      "",     "tree/a/b/c",
};

std::string pick_name(Script& s)
{
    const uint8_t sel = s.byte();
    return sel < 160 ? names[sel % (sizeof names / sizeof names[0])] : s.bytes(sel % 64);
}

// The stream sent in order so far in this file, for an end that matches it.
std::string stream;

std::string frame_line(const std::string& frame)
{
    static uint8_t room[fast_frame_limit];
    static char line[fast_line_limit + 1];
    const size_t n = std::min(frame.size(), static_cast<size_t>(fast_frame_limit - fast_crc_bytes));
    std::memcpy(room, frame.data(), n);
    fast_encode(room, static_cast<int>(n), line);
    return line;
}

std::string u32(uint32_t v)
{
    uint8_t b[4];
    put_u32(b, v);
    return std::string(reinterpret_cast<char*>(b), 4);
}

std::string u64(uint64_t v)
{
    uint8_t b[8];
    put_u64(b, v);
    return std::string(reinterpret_cast<char*>(b), 8);
}

std::string field(uint8_t type, const std::string& value)
{
    return std::string(1, static_cast<char>(type)) + static_cast<char>(value.size() & 0xff) + value;
}

// The header with our extension for the exchange the receiver offers now
// (the empty name: the end of the transfer), in the coding it decodes.
std::string fast_header(const std::string& name, int32_t size)
{
    const int seven = test_session().xfer.seven_bit_active;
    Packet header;
    int length = make_header(header, name.c_str(), size, 'b', 1, seven);
    length = fast_header_extension(test_session(), header.payload(), length, max_payload(seven));
    char coded[line_bytes];
    if (length < 0)
        std::snprintf(coded, sizeof coded, "%s", coded_line(Numbered, 0, "", seven).c_str());
    else
        build_packet(test_session().base, header, coded, static_cast<uint16_t>(length), Numbered, seven, 0);
    return coded;
}

std::string meta_frame(Script& s)
{
    const uint8_t which = s.byte();
    std::string f = std::string(1, static_cast<char>(frame_meta)) + u32(which == 0xff ? s.byte() : test_session().fast.exchange);
    const uint8_t present = s.byte();
    const uint8_t more = s.byte();
    if (present & 1)
        f += field(meta_size, u64(more & 1 ? 1ull << (s.byte() % 64) : s.byte()));
    if (present & 2)
        f += field(meta_name, pick_name(s));
    if (present & 4)
        f += field(meta_features, u32(more & 2 ? s.byte() : 0));
    if (present & 8)
        f += field(meta_path, pick_name(s));
    if (present & 16)
        f += field(meta_directory, "");
    if (present & 32)
        f += field(meta_mtime, u64(static_cast<uint64_t>(static_cast<int8_t>(s.byte())) << 24) + u32(s.byte() * 4000000u));
    if (present & 64)
        f += field(meta_mode, s.bytes(2));
    if (present & 128)
        f += field(meta_refusal, "");
    // A batch, compact metadata after its first M, and the fields only a
    // compact M has: changes that may reach past what the batch has.
    if (more & 8)
        f += field(meta_batch, "b");
    if (more & 16)
        f += field(meta_compact, "");
    if (more & 32)
        f += field(meta_time_change, s.bytes(1 + s.byte() % 9));
    if (more & 64) {
        const std::string kept = s.bytes(2);
        f += field(s.byte() & 1 ? meta_name_change : meta_path_change, kept + pick_name(s).substr(0, 200));
    }
    if (more & 4)
        f += s.bytes(s.byte() % 32);  // fields of any kind, or cut short
    if (more & 128) {
        // Sent whole: a CRC-32 of 4 bytes or, compact, of none, then a stream.
        const uint8_t how = s.byte();
        f += field(meta_whole, how & 1 ? s.bytes(4) : "");
        f += s.bytes(how >> 2);
    }
    return frame_line(f);
}

std::string data_frame(Script& s)
{
    const uint8_t sel = s.byte();
    const std::string bytes = s.bytes(1 + s.byte() % 200);
    uint64_t offset = stream.size();
    if (sel & 1)
        offset += static_cast<int8_t>(s.byte()) * 16;
    if ((sel & 1) == 0)
        stream += bytes;  // in order
    return frame_line(std::string(1, static_cast<char>(frame_data)) + u32(static_cast<uint32_t>(offset)) + bytes);
}

std::string end_frame(Script& s)
{
    const uint8_t sel = s.byte();
    uint32_t crc = crc32_bytes(reinterpret_cast<const uint8_t*>(stream.data()), stream.size());
    uint64_t length = stream.size();
    if (sel & 1)
        crc ^= s.byte();
    if (sel & 2)
        length += s.byte();
    return frame_line(std::string(1, static_cast<char>(frame_end)) + u32(static_cast<uint32_t>(stream.size())) +
                      u64(length) + u32(crc));
}

std::string sender_reply(Script& s, uint8_t sel)
{
    switch (sel % 9) {
    case 0: {
        stream.clear();
        const std::string name = pick_name(s);
        return fast_header(name.empty() ? "F.BIN" : name, s.byte());
    }
    case 1:
        return fast_header("", 0);  // the end of the transfer
    case 2:
    case 3:
        return meta_frame(s);
    case 4:
    case 5:
        return data_frame(s);
    case 6:
        return end_frame(s);
    case 7: {
        const uint8_t t = s.byte();
        const char type = "MHDAEFYBT"[t % 9];
        return frame_line(std::string(1, type) + (t & 0x80 ? u32(test_session().fast.exchange) : "") + s.bytes(s.byte() % 40));
    }
    default:
        return frame_line(std::string(1, static_cast<char>(frame_bye)) + u32(test_session().fast.exchange));
    }
}

int block_counter() { return test_session().xfer.block_no; }

void fail(const char* what)
{
    std::fprintf(stderr, "fuzz_fast_receiver: %s\n", what);
    __builtin_trap();
}

void plant() { fuzz_plant(dirs, fail); }

void set_up_once() { fuzz_dirs_once(dirs, "/tmp/ferry-fuzz-fastrx-XXXXXX", fail); }

// What the receiver made under dir: plain files and directories only.
void check_made(const std::string& dir)
{
    for (const std::string& e : fuzz_entries(dir)) {
        const std::string path = dir + "/" + e;
        const mode_t t = fuzz_type_of(path);
        if (t == S_IFDIR)
            check_made(path);
        else if (t != S_IFREG)
            fail("the receiver made something other than a file or a directory");
    }
}

// Everything outside down/ is as it was; inside it, the planted entries kept
// their kind. Then down/ is set back.
void check_and_clear_tree()
{
    fuzz_check_outside(dirs, fail);
    std::error_code ignored;
    for (const std::string& e : fuzz_entries(down)) {
        if (e == "LINK" || e == "PIPE")
            continue;
        check_made(down + "/" + e);
        if (e != "sub")
            std::filesystem::remove_all(down + "/" + e, ignored);
    }
    for (const std::string& e : fuzz_entries(down + "/sub"))
        std::filesystem::remove_all(down + "/sub/" + e, ignored);
    plant();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    set_up_once();
    MemChannel& ch = mem_channel_reset();
    test_session().fast.allowed = 1;  // the in-memory channel starts with it off
    use_test_answers(fuzz_answer);
    script = Script{data, size, 0, -1};
    stream.clear();

    const uint8_t options = script.byte();
    std::string letters = "r";
    if (options & 1)
        letters += 'o';
    if (options & 2)
        letters += 'm';
    if (options & 4)
        letters += 'z';
    if (options & 8)
        letters += 'w';
    setenv("DOWNDIR", (options & 16) ? "../down/" : down.c_str(), 1);

    ch.on_idle = [&] { take_step(script, ch, sender_reply, block_counter); };

    fuzz_run_side({"ferry", letters}, script, ch, "sender", fail);

    close_current(test_session());
    check_and_clear_tree();
    mem_channel_release();
    return 0;
}

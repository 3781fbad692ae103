// The whole receiving side (receive_files through the main routine) against a
// sender made of fuzz data. Every run must end with one of the statuses of a
// receiver (0, 251, 252, 254, 255) within the tries once the data has run out;
// every line it writes must pass its own check; its ACKs of one exchange must
// run 0, 1, 2, ... with none twice; and nothing may appear anywhere but inside
// the download directory, whatever names the headers carry.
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
#include "packet/line.h"
#include "transfer/receiver.h"
#include "transfer/session.h"

namespace {

Script script;
FuzzDirs dirs;
const std::string& down = dirs.down;

// What the receiver's user types: the usual answers, a name inside the
// download directory, the end of input, and an answer too long to take.
const char* const answers[] = {"y", "n", "", "N", nullptr, "typed", "NOTE.TXT", "sub", "long"};

int fuzz_answer(char* buf, int size)
{
    if (script.empty())
        return answer_eof;
    const char* a = answers[script.byte() % (sizeof answers / sizeof answers[0])];
    if (!a)
        return answer_eof;
    std::string text = std::strcmp(a, "long") == 0 ? std::string(300, 'x') : a;
    if (static_cast<int>(text.size()) >= size) {
        buf[0] = '\0';
        return answer_too_long;
    }
    std::memcpy(buf, text.c_str(), text.size() + 1);
    return static_cast<int>(text.size());
}

// Names a hostile or careless sender might put in a header. Fuzz bytes add any others.
const char* const names[] = {
    "NOTE.TXT", "../../x", "/etc/passwd", "A:\\DATA\\R.TXT", "dir/", "..", ".", "a\x1b[2Jb", "\x82\xa0\xff.t",
    "sub",      "LINK",    "PIPE",        "C:..\\..\\up",    "x:",   "a..b", " ,<>?;*]~[\"`|",
};
const char* const sizes[] = {"150", "0", "-7", "99999999999999999999", "abc", "", "2147483648", "-2147483649"};

int block_counter() { return test_session().xfer.block_no; }

std::string header(Script& s)
{
    uint8_t sel = s.byte();
    std::string name = sel < 128 ? names[sel % (sizeof names / sizeof names[0])] : s.bytes(sel % 64);
    std::string payload = name + '\0' + sizes[s.byte() % (sizeof sizes / sizeof sizes[0])] + '\0';
    const uint8_t tail = s.byte();
    if (tail & 1)
        payload += "btx"[(tail >> 1) % 3];
    if (tail & 8)
        payload += 'G';
    return coded_line(Numbered, 0, payload, test_session().xfer.seven_bit_active);
}

std::string sender_reply(Script& s, uint8_t sel)
{
    const int seven = test_session().xfer.seven_bit_active;
    const uint8_t b = static_cast<uint8_t>(test_session().xfer.block_no);
    const size_t chunk = seven ? 106 : 91;
    switch (sel % 7) {
    case 0:
        return header(s);
    case 1:
        return coded_line(Numbered, b, s.bytes(s.byte() % (chunk + 1)), seven);
    case 2:
        return coded_line(Numbered, b, "", seven);  // the empty block, or the empty header
    case 3:
        return coded_line(Control, 0, "T", seven);
    case 4:
        return coded_line(Numbered, static_cast<uint8_t>(b + 1 + s.byte() % 3), s.bytes(s.byte() % (chunk + 1)), seven);
    case 5:
        return coded_line(Numbered, static_cast<uint8_t>(b - 1), s.bytes(s.byte() % (chunk + 1)), seven);
    default: {
        // A run of blocks in order, enough to take the numbers past 256.
        const int count = s.byte() + s.byte();
        const std::string payload = s.bytes(1 + s.byte() % chunk);
        std::string lines;
        for (int i = 0; i < count; ++i)
            lines += coded_line(Numbered, static_cast<uint8_t>(b + i), payload, seven) + "\r";
        return lines + coded_line(Numbered, static_cast<uint8_t>(b + count), payload, seven);
    }
    }
}

void fail(const char* what)
{
    std::fprintf(stderr, "fuzz_receiver: %s\n", what);
    __builtin_trap();
}

void plant() { fuzz_plant(dirs, fail); }

void set_up_once() { fuzz_dirs_once(dirs, "/tmp/ferry-fuzz-rx-XXXXXX", fail); }

// Everything outside down/ is as it was; inside it, the planted entries kept
// their kind and the rest are plain files. Then down/ is set back.
void check_and_clear_tree()
{
    fuzz_check_outside(dirs, fail);
    if (!fuzz_entries(down + "/sub").empty())
        fail("something was created outside the download directory");
    for (const std::string& e : fuzz_entries(down)) {
        if (e == "sub" || e == "LINK" || e == "PIPE")
            continue;
        if (fuzz_type_of(down + "/" + e) != S_IFREG)
            fail("the receiver made something other than a file");
        unlink((down + "/" + e).c_str());
    }
    plant();
}

// Every line the receiver writes passes its own check, and its ACKs of one
// exchange run 0, 1, 2, ...; a NAK names the block after the last ACK.
struct LineCheck {
    int expected = 0;
    int last_acked = -1;  // the last block acknowledged in the exchange before
    int either_zero = 0;  // an ACK 0 that was the old empty block's or the new header's
    void take(const std::string& line)
    {
        if (line.size() > line_limit)
            fail("a line longer than the line limit");
        Packet p;
        int16_t ok = test_session().xfer.seven_bit_active ? decode_seven(line.c_str(), p) : decode_six(line.c_str(), p);
        // The one line allowed in the other coding: the offer in the seven-bit
        // coding, for a sender that switched to it before its header came.
        if (ok != 0 && !test_session().xfer.seven_bit_active && decode_seven(line.c_str(), p) == 0 && p.kind() == Control &&
            p.length() == 4 && p.payload()[0] == 'W')
            return;
        if (ok != 0)
            fail("a line that fails its own check");
        if (p.kind() == Control) {
            if (p.length() == 4 && p.payload()[0] == 'W' && expected > 0) {
                last_acked = expected - 1;
                expected = 0;
            }
            return;
        }
        const uint8_t letter = p.payload()[0];
        // The ACK of the last exchange's empty block may go once more while
        // the next header is awaited (its first ACK was lost). When that
        // block's number is a multiple of 256 its ACK is also the line of
        // the next header's ACK: taken as that, with one more copy allowed.
        if (letter == 'A' && expected == 0 && last_acked >= 0 && p.block_byte() == (last_acked & 0xff)) {
            if ((last_acked & 0xff) != 0)
                return;
            either_zero = 1;
        } else if (letter == 'A' && expected == 1 && either_zero && p.block_byte() == 0) {
            either_zero = 0;
            return;
        } else if (letter == 'A') {
            either_zero = 0;
        }
        if (letter == 'A') {
            if (p.block_byte() != (expected & 0xff))
                fail("an ACK out of order");
            ++expected;
        } else if (letter == 'N') {
            if (expected == 0 || p.block_byte() != (expected & 0xff))
                fail("a NAK for a block not awaited");
        } else {
            fail("a reply that is neither ACK nor NAK");
        }
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    set_up_once();
    MemChannel& ch = mem_channel_reset();
    use_test_answers(fuzz_answer);
    script = Script{data, size, 0, -1};

    const uint8_t options = script.byte();
    std::string letters = "r";
    if (options & 1)
        letters += 'o';
    if (options & 2)
        letters += 'g';
    if (options & 4)
        letters += 't';
    const std::string downdirs[] = {down, down + "/", "../down", "../down/"};
    setenv("DOWNDIR", downdirs[(options >> 3) & 3].c_str(), 1);

    LineCheck check;
    ch.on_line = [&](const std::string& line) { check.take(line); };
    ch.on_idle = [&] { take_step(script, ch, sender_reply, block_counter); };

    fuzz_run_side({"ferry", letters}, script, ch, "sender", fail);

    close_current(test_session());
    check_and_clear_tree();
    mem_channel_release();
    return 0;
}

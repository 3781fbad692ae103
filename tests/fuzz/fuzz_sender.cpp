// The whole sending side (send_files through the main routine) against a
// receiver made of fuzz data, with a small set of files, a missing one, a
// directory and the prompts answered from the fuzz data too. Every run must
// end with one of the statuses of a sender (0, 251, 252, 254, 255) within the
// tries once the data has run out; no line may pass the line limit; the
// blocks in flight never pass the window, which never grows; every line sent
// again is one already sent in the same exchange; and in binary mode the data
// blocks of a file carry its bytes in order.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/console.h"
#include "app/run.h"
#include "fuzz_files.h"
#include "fuzz_peer.h"
#include "packet/line.h"
#include "support/test_data.h"
#include "transfer/sender.h"
#include "transfer/session.h"

namespace {

Script script;
std::map<std::string, std::string>& contents = fuzz_files.contents;

void fail(const char* what)
{
    std::fprintf(stderr, "fuzz_sender: %s\n", what);
    __builtin_trap();
}

void set_up_once()
{
    if (!fuzz_files_once("/tmp/ferry-fuzz-tx-XXXXXX", fail))
        return;
    mkdir("sub", 0755);
    fuzz_put("NOTE.TXT", pattern(150, 1));
    fuzz_put("EMPTY", "");
    fuzz_put("B.BIN", pattern(500, 2));
    fuzz_put("BIG.BIN", pattern(30000, 4));  // block numbers past 256
    fuzz_put("T.TXT", "one\r\ntwo\rthree\n\x1a tail");
    fuzz_put("sub/IN.TXT", pattern(30, 3));
}

const char* const names[] = {"NOTE.TXT", "EMPTY",  "B.BIN",  "T.TXT", "missing",
                             "sub",      "sub/IN.TXT", "IN.TXT", "long",  "BIG.BIN"};
const char* const answers[] = {"y", "n", "", "Y", nullptr, "NOTE.TXT", "missing2", "EMPTY", "long", "sub", "IN.TXT"};

std::string expand(const char* name) { return std::strcmp(name, "long") == 0 ? std::string(300, 'x') : name; }

int fuzz_answer(char* buf, int size)
{
    if (script.empty())
        return answer_eof;
    const char* a = answers[script.byte() % (sizeof answers / sizeof answers[0])];
    if (!a)
        return answer_eof;
    std::string text = expand(a);
    if (static_cast<int>(text.size()) >= size) {
        buf[0] = '\0';
        return answer_too_long;
    }
    std::memcpy(buf, text.c_str(), text.size() + 1);
    return static_cast<int>(text.size());
}

int acked_counter() { return test_session().xfer.acked_blocks; }

std::string receiver_reply(Script& s, uint8_t sel)
{
    const int seven = test_session().xfer.seven_bit_active;
    const uint8_t oldest = static_cast<uint8_t>(test_session().xfer.acked_blocks);
    const uint8_t newest = static_cast<uint8_t>(test_session().xfer.acked_blocks + test_session().xfer.outstanding - 1);
    switch (sel % 7) {
    case 0:
        return coded_line(Control, 0, std::string("W\x04G\x01", 4), seven);
    case 1:
        return coded_line(Numbered, newest, "A", seven);
    case 2:
        return coded_line(Numbered, oldest, "A", seven);
    case 3:
        return coded_line(Numbered, oldest, "N", seven);
    case 4:
        return coded_line(Control, 0, "T", seven);
    case 5:
        // An offer with fuzz-chosen items, also in the coding of the previous file.
        return coded_line(Control, 0, s.bytes(s.byte() % 8), s.byte() & 1 ? !seven : seven);
    default:
        return coded_line(Numbered, static_cast<uint8_t>(oldest + s.byte() % 4), "A", seven);
    }
}

// What the sender writes, checked line by line.
struct LineCheck {
    int binary = 1;
    int window = 4;
    std::set<std::string> sent;  // the lines of the current exchange
    std::string file;            // the name in the current header
    std::string data;            // what its data blocks carried so far
    int ended = 0;               // its empty block has gone out

    void take(const std::string& line)
    {
        if (line.size() > line_limit)
            fail("a line longer than the line limit");
        if (test_session().xfer.window_size > window)
            fail("the window grew");
        window = test_session().xfer.window_size;
        const bool fresh = line == test_session().xfer.slot_table[test_session().xfer.window_slot];
        if (!fresh) {
            // The terminate packet after a give-up; otherwise a line sent again.
            if (!sent.count(line) && !is_terminate(line))
                fail("a line sent again that was never sent in this exchange");
            return;
        }
        if (test_session().xfer.outstanding >= test_session().xfer.window_size)
            fail("a new block with the window full");
        if (test_session().xfer.block_no == 0) {
            sent.clear();
            file.clear();
            data.clear();
            ended = 0;
        }
        sent.insert(line);
        Packet p;
        int16_t ok = test_session().xfer.seven_bit_active ? decode_seven(line.c_str(), p) : decode_six(line.c_str(), p);
        if (ok != 0 || p.kind() != Numbered || p.block_byte() != static_cast<uint8_t>(test_session().xfer.block_no))
            fail("a block that is not what it should be");
        const std::string payload(reinterpret_cast<const char*>(p.payload()), p.length());
        if (test_session().xfer.block_no == 0) {
            file = payload.substr(0, payload.find('\0'));
            return;
        }
        if (ended)
            fail("a block after the empty block");
        if (p.length() == 0)
            ended = 1;
        data += payload;
        auto known = contents.find(file);
        if (binary && known != contents.end() && known->second.compare(0, data.size(), data) != 0)
            fail("a data block that is not the file's next bytes");
        if (binary && known != contents.end() && ended && data != known->second)
            fail("a file cut short");
    }

    static bool is_terminate(const std::string& line)
    {
        for (int seven = 0; seven <= 1; ++seven) {
            Packet p;
            if ((seven ? decode_seven(line.c_str(), p) : decode_six(line.c_str(), p)) == 0 && p.kind() == Control &&
                p.length() == 1 && p.payload()[0] == 'T')
                return true;
        }
        return false;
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
    std::string letters = "s";
    if (options & 1)
        letters += 't';
    if (options & 2)
        letters += 'g';
    if (options & 4)
        setenv("UPDIR", "sub", 1);
    else
        unsetenv("UPDIR");
    std::vector<std::string> args = {"ferry", letters};
    for (int n = (options >> 3) % 4; n > 0; --n)
        args.push_back(expand(names[script.byte() % (sizeof names / sizeof names[0])]));

    LineCheck check;
    check.binary = !(options & 1);
    ch.on_line = [&](const std::string& line) { check.take(line); };
    ch.on_idle = [&] { take_step(script, ch, receiver_reply, acked_counter); };

    fuzz_run_side(args, script, ch, "receiver", fail);

    close_current(test_session());
    mem_channel_release();
    return 0;
}

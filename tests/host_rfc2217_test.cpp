// The telnet COM-PORT-OPTION line: the receive filter and the escaping as
// tables of cases (each filter case fed whole, split at every byte and one
// byte at a time), then whole rfc2217: lines against a small fake server on
// the loopback that agrees, refuses, answers other settings or says nothing.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <initializer_list>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/abort.h"
#include "app/run.h"
#include "host/host.h"
#include "support/host_services.h"
#include "host/line.h"
#include "host/rfc2217.h"
#include "packet/channel.h"
#include "transfer/state.h"
#include "support/mem_channel.h"
#include "transfer/session.h"

namespace {

using namespace telnet;

// Takes ints so that telnet constants and plain numbers mix in one list, and appends them one at a
// time so that zero bytes survive, as they would not in a string built from a C literal.
std::string b(std::initializer_list<int> bytes)
{
    std::string s;
    for (int c : bytes)
        s += static_cast<char>(c);
    return s;
}

// Only a view of the string's bytes: the pointer holds as long as the string lives unchanged.
const uint8_t* u(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// ---- The filter -------------------------------------------------------------

struct FilterCase {
    const char* name;
    std::string in;
    std::string data;   // what the driver gets
    std::string reply;  // what this end answers
    // When set, build_asks runs on the parser before any input, so that agreement from the far end
    // is taken as an answer and draws no reply.
    int asked = 0;      // this end's opening requests went out first
    int command = 0;    // a COM-PORT-OPTION answer expected (0: none)
    uint32_t answer = 0;
};

// Two spellings matter here. The plain data gives its length, 9, because the text holds a zero
// byte, and "a\xff" is a literal of its own because the b after it would be read as another hex
// digit. In the speed answer the doubled IAC stands for one byte, so 0, 0, 255, 0 makes 0xff00. In
// the last case the unfinished answer is dropped, and the WILL that cut it short is still handled
// and refused.
const FilterCase filter_cases[] = {
    {"plain data", std::string("hello\r\n\0x", 9), std::string("hello\r\n\0x", 9), ""},
    {"IAC IAC is one 0xFF", "a" + b({IAC, IAC}) + "b" + b({IAC, IAC, IAC, IAC}), "a\xff" "b\xff\xff", ""},
    {"NOP and GA go", "a" + b({IAC, 241}) + b({IAC, 249}) + "b", "ab", ""},
    {"options this end lacks are refused", b({IAC, DO, 1, IAC, WILL, 1, IAC, DO, 24, IAC, WILL, 24}), "",
     b({IAC, WONT, 1, IAC, DONT, 1, IAC, WONT, 24, IAC, DONT, 24})},
    {"refusing what is off needs no answer", b({IAC, DONT, 1, IAC, WONT, 1, IAC, DONT, 0}), "", ""},
    {"an unasked BINARY is taken once", b({IAC, DO, 0, IAC, DO, 0, IAC, WILL, 0, IAC, WILL, 0}), "",
     b({IAC, WILL, 0, IAC, DO, 0})},
    {"turned on and off again", b({IAC, DO, 3, IAC, DONT, 3}), "", b({IAC, WILL, 3, IAC, WONT, 3})},
    {"answers to this end's requests", b({IAC, DO, 0, IAC, WILL, 0, IAC, DO, 44, IAC, WILL, 3, IAC, DO, 3}), "",
     "", 1},
    {"notifications among data",
     "ab" + b({IAC, SB, 44, 107, 0x30, IAC, SE}) + "cd" + b({IAC, SB, 44, 106, 0x60, IAC, SE}) + "e", "abcde", ""},
    {"a speed answer with IAC IAC in it", b({IAC, SB, 44, 101, 0, 0, IAC, IAC, 0, IAC, SE}) + "z", "z", "", 0,
     SET_BAUDRATE, 0xff00},
    {"a parity answer", b({IAC, SB, 44, 103, 3, IAC, SE}), "", "", 0, SET_PARITY, 3},
    {"another option's long subnegotiation", b({IAC, SB, 24, 0}) + std::string(40, 'x') + b({IAC, SE}) + "ok",
     "ok", ""},
    {"an unended subnegotiation gives way", b({IAC, SB, 44, 101, 0, IAC, WILL, 1}) + "ok", "ok",
     b({IAC, DONT, 1})},
};

// The parser is kept beside the collected output because its state has to carry over from one
// piece to the next, even in the middle of a command.
struct Filtered {
    std::string data, reply;
    Parser p;
};

// Feeds the pieces one after the other, answering after each as the reader does.
void feed(Filtered& f, const FilterCase& c, const std::vector<std::string>& pieces)
{
    if (c.asked) {
        // The requests themselves are thrown away; only the note of them that build_asks leaves in
        // the parser matters.
        uint8_t asks[16];
        build_asks(f.p, asks);
    }
    for (const std::string& piece : pieces) {
        // Filtering only removes bytes, so the input's size is room enough; the extra one keeps
        // the buffer from being empty.
        std::vector<uint8_t> out(piece.size() + 1);
        const int n = filter(f.p, u(piece), static_cast<int>(piece.size()), out.data());
        f.data.append(reinterpret_cast<char*>(out.data()), static_cast<size_t>(n));
        f.reply.append(reinterpret_cast<char*>(f.p.reply), static_cast<size_t>(f.p.reply_len));
        // Marks the reply as taken, so that it is not collected again after the next piece.
        f.p.reply_len = 0;
    }
}

// Starts from a new parser on each call, so no split can profit from what an earlier one left
// behind.
void expect_filtered(const FilterCase& c, const std::vector<std::string>& pieces, const std::string& how)
{
    Filtered f;
    feed(f, c, pieces);
    EXPECT_EQ(f.data, c.data) << c.name << ", " << how;
    EXPECT_EQ(f.reply, c.reply) << c.name << ", " << how;
    // Goes through the whole range of commands, so an answer filed under the wrong one fails too,
    // as does a notification taken for an answer.
    for (int command = SET_BAUDRATE; command <= SET_CONTROL; ++command) {
        EXPECT_EQ(f.p.answered[command], command == c.command) << c.name << ", " << how << ", command " << command;
        // The value is compared only for the expected command; for the others the cleared flag is
        // all that is required.
        if (command == c.command) {
            EXPECT_EQ(f.p.answer[command], c.answer) << c.name << ", " << how;
        }
    }
}

TEST(TelnetFilter, WholeSplitAtEveryByteAndByteByByte)
{
    for (const FilterCase& c : filter_cases) {
        expect_filtered(c, {c.in}, "whole");
        // The split runs from 1 to size - 1, so neither half is empty. The seven bytes of the
        // parity answer give six splits, among them one between IAC and SE.
        for (size_t at = 1; at < c.in.size(); ++at)
            expect_filtered(c, {c.in.substr(0, at), c.in.substr(at)}, "split at " + std::to_string(at));
        std::vector<std::string> bytes;
        for (char ch : c.in)
            bytes.emplace_back(1, ch);
        expect_filtered(c, bytes, "byte by byte");
    }
}

TEST(TelnetFilter, AFloodOfRequestsIsAnsweredAsFarAsTheRoomGoes)
{
    // Requests for options 1 and 2 in turn, 600 bytes in all. None of it is data, so the filter
    // has to return 0.
    std::string flood;
    for (int i = 0; i < 200; ++i)
        flood += b({IAC, DO, 1 + i % 2});
    Parser p;
    std::vector<uint8_t> out(flood.size());
    EXPECT_EQ(filter(p, u(flood), static_cast<int>(flood.size()), out.data()), 0);
    // Dividing and multiplying by 3 rounds down to whole answers: a room of 64 bytes would hold
    // 63. An answer that does not fit is left out entirely, since a partial one would garble the
    // stream.
    EXPECT_EQ(p.reply_len, reply_max / 3 * 3);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(p.reply), 3), b({IAC, WONT, 1}));
}

// ---- Escaping and the commands sent -----------------------------------------

TEST(TelnetEscape, DoublesIacWithoutSplittingAPair)
{
    // The result counts bytes written and used counts input bytes taken, so a caller can go on
    // from there. With "a" and IAC and a cap of 2, the a leaves room for one byte, the pair needs
    // two, and so used is 1.
    struct Case {
        std::string in;
        int cap;
        std::string out;
        int used;
    };
    const Case cases[] = {
        {"abc", 16, "abc", 3},
        {b({IAC}) + "a" + b({IAC}), 16, b({IAC, IAC}) + "a" + b({IAC, IAC}), 3},
        {"a" + b({IAC}), 2, "a", 1},
        {b({IAC}), 1, "", 0},
        {"abc", 2, "ab", 2},
    };
    for (const Case& c : cases) {
        uint8_t out[32];
        // No valid count is negative, so a call that fails to set it shows up.
        int used = -1;
        const int n = escape(u(c.in), static_cast<int>(c.in.size()), out, c.cap, &used);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(out), static_cast<size_t>(n)), c.out) << c.in;
        EXPECT_EQ(used, c.used) << c.in;
    }

    // The speed goes out as four bytes, highest first: 0, 0, 255, 0 is 65280. Its 255 equals IAC
    // and must be doubled inside the subnegotiation, or the server would see the start of a
    // command there.
    const uint8_t speed[4] = {0, 0, IAC, 0};
    uint8_t out[16];
    const int n = build_command(SET_BAUDRATE, speed, 4, out);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), static_cast<size_t>(n)),
              b({IAC, SB, 44, SET_BAUDRATE, 0, 0, IAC, IAC, 0, IAC, SE}));
}

// Data longer than a piece goes out in pieces, no pair split between two,
// and the first piece the line gives up on ends the sending.
TEST(TelnetEscape, DataGoesOutInPiecesUntilTheLineGivesUp)
{
    // Collects what is sent and refuses the piece whose index is give_up_at. The default of -1
    // matches no index, so nothing is refused.
    struct Sink {
        std::vector<std::string> pieces;
        int give_up_at = -1;
    };
    // Captures nothing, so it can be passed as a plain function pointer; the sink travels through
    // ctx instead.
    const auto to = [](void* ctx, const uint8_t* p, int n) {
        Sink& sink = *static_cast<Sink*>(ctx);
        if (static_cast<int>(sink.pieces.size()) == sink.give_up_at)
            return -1;
        sink.pieces.emplace_back(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
        return 0;
    };
    // The leading x puts the pairs at odd offsets. Doubled, the data is 6001 bytes, and a plain
    // cut after 2048 would fall inside a pair; the first piece may hold at most 2047.
    std::string data = "x";
    data += std::string(3000, static_cast<char>(IAC));
    std::string doubled = "x";
    doubled += std::string(6000, static_cast<char>(IAC));

    Sink all;
    ASSERT_EQ(send_escaped(u(data), static_cast<int>(data.size()), to, &all), 0);
    std::string joined;
    for (const std::string& piece : all.pieces) {
        EXPECT_LE(piece.size(), 2048u);
        // Only the first piece starts with x. With that byte taken off, an odd length would mean
        // that half a pair was left at the end.
        EXPECT_EQ((piece.size() - (piece[0] == 'x')) % 2, 0u) << "a pair split";
        joined += piece;
    }
    EXPECT_GT(all.pieces.size(), 1u);
    EXPECT_EQ(joined, doubled);

    Sink cut;
    // The first piece is accepted and the second refused, so one piece in the sink shows that
    // nothing was stored after the failure.
    cut.give_up_at = 1;
    EXPECT_EQ(send_escaped(u(data), static_cast<int>(data.size()), to, &cut), -1);
    EXPECT_EQ(cut.pieces.size(), 1u);
}

// Digits alone are accepted. The sign, the leading space and the trailing letter are forms that
// the C library's number parsers let through in whole or part, and the twenty-digit entry would
// overflow an int.
TEST(TelnetEscape, PortNumbers)
{
    const std::pair<const char*, int> cases[] = {
        {"1", 1},   {"2217", 2217}, {"65535", 65535}, {"0", -1},   {"65536", -1},
        {"", -1},   {"-1", -1},     {"+80", -1},      {" 80", -1}, {"80x", -1},
        {"http", -1}, {"99999999999999999999", -1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(port_number(c.first), c.second) << c.first;
}

// ---- Whole lines against a fake server ---------------------------------------

// How the fake server behaves.
struct Script {
    int com_port = 1;   // answers WILL COM-PORT-OPTION with DO, else DONT
    int binary = 1;     // agrees to BINARY both ways, else WONT and DONT
    int options = 1;    // answers option requests at all
    int settings = 1;   // answers the settings
    long baud = -1;     // the speed it answers; -1: what was asked (115200 for a question)
    int parity = -1;    // the parity it answers; -1: what was asked
    int hang_up = 0;    // closes the connection on this end's first requests
};

// On accepting: its own requests (to be refused), a notification and data
// that comes before the settings are through.
const std::string server_hello =
    b({IAC, WILL, 1, IAC, DO, 24, IAC, WILL, SGA, IAC, SB, 44, 107, 0, IAC, SE}) + "hi";

// Serves one connection on a thread of its own. That thread reads the client's bytes, scan cuts
// them into commands and data, and the on_ methods record and answer them. The test thread reads
// the records under the lock; conn and stop are atomic because both threads use them without it.
struct FakeServer {
    Script script;
    int listener = -1;
    std::atomic<int> conn{-1};
    std::atomic<int> stop{0};
    std::thread thread;
    std::mutex lock;         // over what follows
    std::string raw;         // everything the client sent
    std::string data;        // its data, IAC IAC taken as one
    std::vector<std::string> options;  // its option words, as "DONT 1"
    std::map<int, uint32_t> settings;  // the settings it asked for
    // Index in raw of the first byte not yet handled. An incomplete command stays there until more
    // bytes arrive.
    size_t scanned = 0;

    // Asks the socket for the port the system chose, so it is of use only after start.
    std::string line()
    {
        sockaddr_in a{};
        socklen_t len = sizeof a;
        getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
        return "rfc2217:127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    }

    // The port is left at zero, so the system picks a free one and tests cannot collide on a fixed
    // number. Listening begins before the thread does, so a client may connect as soon as this
    // returns.
    void start(const Script& s)
    {
        script = s;
        listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        ASSERT_EQ(listen(listener, 1), 0);
        thread = std::thread([this] { run(); });
    }

    ~FakeServer()
    {
        // The thread uses both sockets, so it is stopped and joined before they are closed. It
        // looks at stop between polls of 10 ms, which keeps the wait short.
        stop = 1;
        if (thread.joinable())
            thread.join();
        if (conn >= 0)
            close(conn);
        if (listener >= 0)
            close(listener);
    }

    // Called from the server's thread and from the test's. Without a connection the bytes are
    // dropped, and a failed write is ignored because the test then fails on what did not arrive.
    void send_bytes(const std::string& s)
    {
        if (conn >= 0)
            (void)!write(conn, s.data(), s.size());
    }

    void on_option(int verb, int option)
    {
        // Recorded before the script is consulted, so the words of the client are kept even when
        // the server stays silent.
        options.push_back(std::string(verb == WILL ? "WILL" : verb == WONT ? "WONT" : verb == DO ? "DO" : "DONT") +
                          " " + std::to_string(option));
        if (!script.options)
            return;
        // Apart from the two scripted options only SGA is agreed to. WONT and DONT get no answer
        // below, which keeps the two ends from replying to each other without end.
        const int yes = option == COM_PORT ? script.com_port : option == BINARY ? script.binary : option == SGA;
        if (verb == WILL)
            send_bytes(b({IAC, yes ? DO : DONT, option}));
        else if (verb == DO && option != COM_PORT)
            send_bytes(b({IAC, yes ? WILL : WONT, option}));
    }

    // The body is what stands between SB and IAC SE, with doubled IACs already reduced: option,
    // command, then the value, highest byte first. The bytes 0, 0, 150, 0 make 150 * 256 = 38400.
    void on_setting(const std::string& body)
    {
        if (body.size() < 2 || static_cast<uint8_t>(body[0]) != COM_PORT)
            return;
        const int command = static_cast<uint8_t>(body[1]);
        uint32_t value = 0;
        for (size_t i = 2; i < body.size(); ++i)
            value = value << 8 | static_cast<uint8_t>(body[i]);
        settings[command] = value;
        if (!script.settings)
            return;
        std::string answer = body.substr(2);
        if (command == SET_BAUDRATE) {
            // A scripted speed wins, then the speed asked for. A value of zero is the client's
            // question for the current speed and is answered with 115200.
            const uint32_t baud = script.baud >= 0 ? static_cast<uint32_t>(script.baud) : value ? value : 115200;
            answer = b({int(baud >> 24), int(baud >> 16 & 255), int(baud >> 8 & 255), int(baud & 255)});
        } else if (command == SET_PARITY && script.parity >= 0) {
            answer = b({script.parity});
        }
        // The same doubling the client has to do: a value byte of 255 would otherwise end the
        // subnegotiation early.
        std::string escaped;
        for (char c : answer)
            escaped += static_cast<uint8_t>(c) == IAC ? b({IAC, IAC}) : std::string(1, c);
        send_bytes(b({IAC, SB, COM_PORT, command + answer_offset}) + escaped + b({IAC, SE}));
    }

    // Takes the client's complete commands and data from raw.
    void scan()
    {
        // Works on a copy of the position and stores it at the end. Each break below leaves it at
        // the IAC of an incomplete command, which is then read again from its start once more
        // bytes are there.
        size_t i = scanned;
        while (i < raw.size()) {
            const uint8_t c = raw[i];
            if (c != IAC) {
                data += static_cast<char>(c);
                ++i;
                continue;
            }
            if (i + 1 >= raw.size())
                break;
            const uint8_t v = raw[i + 1];
            if (v == IAC) {
                data += static_cast<char>(IAC);
                // An escaped data byte took two bytes on the wire, so both are skipped. Since 255
                // is dealt with here, the next test, v >= WILL, can only match WILL, WONT, DO and
                // DONT.
                i += 2;
            } else if (v >= WILL) {
                if (i + 2 >= raw.size())
                    break;
                on_option(v, static_cast<uint8_t>(raw[i + 2]));
                i += 3;
            } else if (v == SB) {
                std::string body;
                size_t j = i + 2;
                for (; j + 1 < raw.size(); ++j) {
                    if (static_cast<uint8_t>(raw[j]) != IAC) {
                        body += raw[j];
                    } else if (static_cast<uint8_t>(raw[j + 1]) == IAC) {
                        // Adds one IAC of the pair and steps over it; the loop's own step passes
                        // the second.
                        body += raw[j++];
                    } else {
                        break;
                    }
                }
                // The loop ran out of bytes before IAC SE. The partial body is discarded and built
                // anew on the next call, so on_setting sees complete bodies only.
                if (j + 1 >= raw.size())
                    break;
                on_setting(body);
                i = j + 2;
            } else {
                i += 2;
            }
        }
        scanned = i;
    }

    void run()
    {
        pollfd l = {listener, POLLIN, 0};
        // Polls in short steps because a blocking accept would not notice stop, and the destructor
        // would then hang in join when no client ever connects.
        while (!stop && poll(&l, 1, 10) <= 0) {
        }
        if (stop)
            return;
        conn = accept(listener, nullptr, nullptr);
        if (!script.hang_up)
            send_bytes(server_hello);
        while (!stop) {
            pollfd p = {conn, POLLIN, 0};
            if (poll(&p, 1, 10) <= 0)
                continue;
            char buf[512];
            const ssize_t n = read(conn, buf, sizeof buf);
            if (n <= 0)
                return;
            // Held while the bytes are stored, scanned and answered, so a test that takes the lock
            // sees the records of whole reads and not a half-handled one.
            std::lock_guard<std::mutex> hold(lock);
            raw.append(buf, static_cast<size_t>(n));
            // The client opens with five requests of three bytes each, which makes the 15. Closing
            // with unread bytes could reset the connection and change the error the client
            // reports. The exchange leaves -1 behind, so the destructor does not close the
            // descriptor a second time.
            if (script.hang_up && raw.size() >= 15) {  // all read: a clean end, not a reset
                close(conn.exchange(-1));
                return;
            }
            scan();
        }
    }

    // Returns a copy made while the lock is held, so the caller can compare or print it while the
    // server goes on writing.
    template <class T>
    T under_lock(T FakeServer::*field)
    {
        std::lock_guard<std::mutex> hold(lock);
        return this->*field;
    }
};

// Tries about once a millisecond and once more after the last sleep, so a condition that comes
// true at the very end still counts. It returns as soon as the condition holds, which makes a
// generous limit cheap.
template <class F>
bool eventually(F condition, int ms = 5000)
{
    for (int i = 0; i < ms; ++i) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return condition();
}

// The line and speed are passed through the environment, as a user would give them. A null speed
// removes the variable, because a value set by an earlier call would otherwise still be there.
int open_named(const std::string& line, const char* speed)
{
    Session& s = test_session();
    setenv("FERRY_LINE", line.c_str(), 1);
    if (speed)
        setenv("FERRY_SPEED", speed, 1);
    else
        unsetenv("FERRY_SPEED");
    return host_open_line([](const char*) { return 1; }, s.link);
}

class Rfc2217Open : public ::testing::Test {
protected:
    FakeServer server;
    // Set once serial_install has run, so that TearDown removes only what was installed, even when
    // an ASSERT ends the test early.
    int installed = 0;

    void SetUp() override
    {
        host_init(test_host());
        host_attach(test_host(), test_session_new().base);
        test_host().line.drain_ms = 200;
        test_host().line.connect_ms = 2000;
    }
    void TearDown() override
    {
        // Runs before the fixture's members are destroyed, so the line is shut down while the fake
        // server is still there. The connect limit is put back for tests that follow.
        if (installed)
            serial_remove(test_session().link);
        host_finish();
        test_host().line.connect_ms = default_connect_ms;
    }
};

TEST_F(Rfc2217Open, SetsTheLineAndCarriesDataBothWays)
{
    Session& s = test_session();
    server.start(Script{});
    ASSERT_EQ(open_named(server.line(), "38400"), 0) << test_host().line.error;
    EXPECT_EQ(test_host().line.speed, 38400);
    {
        // The block ends the lock's life before the checks further down, which take the same mutex
        // themselves and would deadlock otherwise. Comparing whole maps also catches a setting
        // that should not have been sent.
        std::lock_guard<std::mutex> hold(server.lock);
        const std::map<int, uint32_t> want = {{SET_BAUDRATE, 38400}, {SET_DATASIZE, 8}, {SET_PARITY, PARITY_OFF},
                                              {SET_STOPSIZE, STOPSIZE_1}, {SET_CONTROL, CONTROL_NONE}};
        EXPECT_EQ(server.settings, want);
        // Its own requests were refused: no ECHO, no TERMINAL-TYPE.
        for (const char* word : {"DONT 1", "WONT 24", "WILL 0", "DO 0", "WILL 44"})
            EXPECT_NE(std::find(server.options.begin(), server.options.end(), word), server.options.end()) << word;
    }
    serial_install(s.link);
    installed = 1;

    // What came during the negotiation, then data with IAC IAC and a
    // notification among it; a late request is refused by the reader.
    server.send_bytes("x" + b({IAC, IAC}) + "y" + b({IAC, SB, 44, 107, 0x10, IAC, SE, IAC, DO, 24}) + "z");
    // Six bytes are due: "hi" from the server's greeting, then x, one 0xFF for the pair, y and z.
    // The notification and the DO 24 must not be counted as data.
    ASSERT_TRUE(eventually([&] { return serial_pending(s.link) == 6; })) << serial_pending(s.link);
    std::string got(6, '\0');
    serial_read(s.link, reinterpret_cast<uint8_t*>(&got[0]), 6);
    EXPECT_EQ(got, "hix\xffyz");
    // The first WONT 24 answered the DO 24 in the greeting, during the negotiation; the second
    // answers the one just sent.
    EXPECT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> hold(server.lock);
        return std::count(server.options.begin(), server.options.end(), "WONT 24") == 2;
    }));

    // Three of the five bytes are 0xFF, and each must be doubled, also the two that already stand
    // side by side. The wire carries eight bytes, which the server reduces to these five again.
    const std::string out = "a" + b({IAC}) + "b" + b({IAC, IAC});
    serial_write(s.link, u(out), static_cast<uint16_t>(out.size()));
    EXPECT_TRUE(eventually([&] { return server.under_lock(&FakeServer::data) == out; }))
        << server.under_lock(&FakeServer::data);
}

TEST_F(Rfc2217Open, WithoutASpeedKeepsTheServers)
{
    server.start(Script{});
    // With no speed given, the client sends a speed of 0 as a question and takes over the answer,
    // here the server's 115200.
    ASSERT_EQ(open_named(server.line(), nullptr), 0) << test_host().line.error;
    EXPECT_EQ(test_host().line.speed, 115200);
    std::lock_guard<std::mutex> hold(server.lock);
    EXPECT_EQ(server.settings[SET_BAUDRATE], 0u);
}

TEST_F(Rfc2217Open, RefusedWhenTheServerDoesNotAgree)
{
    struct Case {
        Script script;
        const char* speed;
        std::string why;
    };
    // Each script departs from the agreeable default in one way, except silent, which answers
    // neither options nor settings.
    Script no_com_port, no_binary, other_speed, other_parity, silent, no_settings, hang_up;
    no_com_port.com_port = 0;
    no_binary.binary = 0;
    other_speed.baud = 4800;
    other_parity.parity = 3;
    silent.options = 0;
    silent.settings = 0;
    no_settings.settings = 0;
    hang_up.hang_up = 1;
    const Case cases[] = {
        {no_com_port, "9600", "the server does not agree to COM-PORT-OPTION (it answered DONT COM-PORT-OPTION)"},
        {no_binary, "9600", "the server does not agree to BINARY (it answered DONT BINARY)"},
        {other_speed, "9600", "the server did not take the setting: 9600 baud (it answered 4800)"},
        {other_parity, "9600", "the server did not take the setting: no parity (it answered even parity)"},
        {silent, "9600", "telnet negotiation: no answer from the server to WILL BINARY"},
        {no_settings, "9600", "telnet negotiation: no answer from the server to the setting 9600 baud"},
        {hang_up, "9600", "telnet negotiation: the server closed the connection"},
    };
    test_host().line.connect_ms = 150;  // for the servers that never answer
    for (const Case& c : cases) {
        // A new server for each case, because one serves a single connection; it is stopped and
        // closed at the end of the round.
        FakeServer s;
        s.start(c.script);
        const std::string line = s.line();
        const auto began = std::chrono::steady_clock::now();
        EXPECT_EQ(open_named(line, c.speed), exit_line_error) << c.why;
        EXPECT_EQ(test_host().line.error, "ferry: line " + line + ": " + c.why);
        // A refused line must not leave its socket open or its descriptor in the host's state.
        EXPECT_EQ(test_host().line.fd, -1) << c.why;
        // Well inside the default limit of ten seconds: the one set here holds.
        EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5)) << c.why;
    }
}

TEST_F(Rfc2217Open, CtrlCEndsTheNegotiation)
{
    int sv[2];
    // A bare socket pair takes the place of a connection, as negotiate needs only a descriptor.
    // The fixture's server is not started here.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    note_interrupt();  // the server says nothing: only Ctrl-C ends the wait
    Parser p;
    char why[128] = "";
    // The interrupt is already pending at the call, so the wait has to end with the text for EINTR
    // rather than run through its limit of 10000 ms.
    EXPECT_EQ(negotiate(p, sv[0], 9600, 10000, why, sizeof why), -1);
    EXPECT_STREQ(why, "telnet negotiation: Interrupted system call");
    // The note outlives the call, so it is cleared before it can end the wait of a later test.
    clear_interrupt();
    close(sv[0]);
    close(sv[1]);
}

TEST_F(Rfc2217Open, ABadAddressOrSpeedIsRefusedBeforeConnecting)
{
    // A listener that nobody accepts on: a connection would wait in its queue.
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(listener, 4), 0);
    socklen_t len = sizeof a;
    getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    // The address of a port that does accept connections, so the bad speeds below are refused for
    // the speed alone.
    const std::string live = "rfc2217:127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    // Taken modulo 65536, this number would reach the listener.
    const std::string wrapped = std::to_string(ntohs(a.sin_port) + 65536);
    struct Case {
        std::string line;
        const char* speed;
        std::string why;
    };
    const Case cases[] = {
        {"rfc2217:127.0.0.1:0", nullptr, "the port 0 is not a number from 1 to 65535"},
        {"rfc2217:127.0.0.1:65536", nullptr, "the port 65536 is not a number from 1 to 65535"},
        {"rfc2217:127.0.0.1:telnet", nullptr, "the port telnet is not a number from 1 to 65535"},
        {"rfc2217:localhost", nullptr, "expected rfc2217:HOST:PORT"},
        {"rfc2217:127.0.0.1:", nullptr, "expected rfc2217:HOST:PORT"},
        {"tcp:127.0.0.1:" + wrapped, nullptr, "the port " + wrapped + " is not a number from 1 to 65535"},
        {"rfc2217:127.0.0.1:" + wrapped, nullptr, "the port " + wrapped + " is not a number from 1 to 65535"},
        {"tcp:127.0.0.1:99999", nullptr, "the port 99999 is not a number from 1 to 65535"},
        {"tcp:127.0.0.1:0", nullptr, "the port 0 is not a number from 1 to 65535"},
        {live, "fast", "FERRY_SPEED=fast is not a speed in bits per second"},
        {live, "0", "FERRY_SPEED=0 is not a speed in bits per second"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(open_named(c.line, c.speed), exit_line_error) << c.line;
        EXPECT_EQ(test_host().line.error, "ferry: line " + c.line + ": " + c.why);
    }
    // The system completes connections into the queue without an accept, and a queued one makes
    // the listener readable. A poll that returns 0 at once therefore shows that no attempt got
    // through.
    pollfd waiting = {listener, POLLIN, 0};
    EXPECT_EQ(poll(&waiting, 1, 0), 0) << "a connection was made";
    close(listener);
}

}  // namespace

// An in-memory serial channel with a fake clock, a console capture and a queue
// of typed answers, so the line layer and both file loops run in tests without
// a port, a terminal or real time.
#pragma once
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "app/run.h"

struct MemChannel {
    std::deque<uint8_t> rx;         // characters waiting for the program
    std::string tx;                 // everything the program wrote
    std::vector<std::string> lines; // the program's CR-ended lines, without CR
    std::string partial;            // written since the last CR
    std::deque<uint16_t> keys;      // console keys, taken one per poll
    int32_t now = 1000;             // the fake clock, in seconds
    int32_t now_sub_ms = 0;         // and the milliseconds within that second
    int64_t wake_ms = -1;           // the millisecond deadline of the wait now idle, or -1
    int installs = 0, removes = 0;
    int idles = 0;
    int key_polls = 0;
    int lost = 0;
    int speed = 0;                  // bits per second the line reports, 0 for none
    int hold_writes = 0;            // while set, write waits (a peer that takes nothing), for
                                    // the line wait at most: then it returns short
    int writes_given_up = 0;        // writes that returned short so
    // Called for each whole line the program writes; a scripted peer answers
    // by calling feed().
    std::function<void(const std::string& line)> on_line;
    // Called when the program has nothing to read and waits. The default
    // advances the clock by one second.
    std::function<void()> on_idle;

    void feed(const std::string& text) { rx.insert(rx.end(), text.begin(), text.end()); }
    // Moves the fake clock on as an idle wait would: to the next clock
    // second, or to the wait's millisecond deadline when that comes first.
    void advance();
    void feed_line(const std::string& text) { feed(text + "\r"); }
};

struct Session;

// Makes a fresh session for the test (what the one before held is let go
// of, and it is made again in the same room), with the file port and the
// tables as host_services gives them, and resets the options, the mends,
// the driver and the interrupt. The platform's services stay. Returns it.
Session& test_session_new();
// The test's session: the last one made (one is made when there is none).
Session& test_session();

// Makes a fresh session (test_session_new), with the host's services, and
// installs a fresh in-memory channel and fake clock on its line. Returns
// the channel.
MemChannel& mem_channel_reset();
MemChannel& mem_channel();

// Console output captured from the screen since the last reset (or take).
std::string console_text();
std::string console_take();

// Typed answers for read_answer; at the end of the queue read_answer reports
// the end of input.
void queue_answers(const std::vector<std::string>& answers);
int answers_left();

// Runs the main routine on the given arguments (the program name is added)
// over the test's session and returns the exit status.
int run_ferry(std::vector<std::string> args, OpenLineFn open_line = nullptr);

// A test's clocks in force over the platform's (the test session's base.services.clock): the
// seconds and the milliseconds from the test's routines, either null for
// the platform's own. Both null: the platform's clocks again.
void use_test_clock(int32_t (*seconds)(), int64_t (*ms)());

// A test's answers in force over the console's (the test session's base.services.console, whose
// screen stays): read_answer takes them from fn; null for the console's
// own again. mem_channel_reset puts the queued answers in force.
void use_test_answers(int (*fn)(char* buf, int size));

// Restores stdout, the real clock and the stdio answer reader.
void mem_channel_release();

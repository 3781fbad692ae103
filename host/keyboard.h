// The console's input side: keys polled during waits and typed answers.
//
// Keys are read only from a terminal, never from piped input, which holds the
// answers to the prompts. During waits the terminal is put in a key-at-a-time
// mode without echo (signals stay on, so Ctrl-C is still SIGINT); a prompt
// gets the terminal back as it was found, with its line editing and echo (or,
// when it was found raw, with line editing and echo turned on).
#pragma once
#include <csignal>
#include <cstdint>
#include <termios.h>

struct Base;

enum ConsoleMode {
    mode_found,      // as it was found
    mode_keys,       // key at a time, no echo, signals on (Ctrl-C is SIGINT)
    mode_answer,     // line editing and echo: as found, or made so when found raw
};

struct HostConsole {
    Base* base = nullptr;  // the run's bottom part: its clock, console and abort point
    int in_fd = -1;
    int owned = 0;         // opened here (the controlling terminal), so closed here
    int is_tty = 0;
    int dead = 0;          // the terminal hung up: no more keys
    int mode = 0;          // the terminal's mode now (ConsoleMode), -1 when not known
    volatile sig_atomic_t continued = 0;  // SIGCONT seen: the mode is not known
    termios found{};       // as it was found
    // Read ahead from piped input, kept for the next answer.
    char ahead[512];
    int ahead_len = 0;
    int ahead_pos = 0;
    int at_eof = 0;
};
// The console the routines below work on: the main routine's (host_use).
void console_use(HostConsole* console);

// Takes over fd as the console's input (standard input in the program).
void console_open(int fd);
// Takes the controlling terminal (/dev/tty) as the console's input, for when
// standard input is the line. Without one the console has no input: no keys,
// and every prompt meets the end of input.
void console_open_tty();
// Gives the terminal back as it was found. Safe to call more than once.
void console_restore();
// Async-signal-safe: the same, for the last resort.
void console_restore_now();

// A waiting key, or 0. Never waits, never echoes, never reads piped input.
uint16_t console_input();
// The descriptor a wait watches for keys, or -1.
int console_key_fd();
// Async-signal-safe: the process was stopped and continued.
void console_continued();
// A wait saw the terminal hang up.
void console_hung_up();

// The answer reader (see read_answer): interruptible, NUL-terminated.
int console_answer(char* buf, int size);

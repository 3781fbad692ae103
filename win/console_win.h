// The Win32 platform's console input: keys polled during waits and typed
// answers.
//
// Keys come only from a console, never from piped input, which holds the
// answers to the prompts: the console's key events are read, anything else
// it queued (the mouse, the focus, a resize) is dropped. Ctrl-C and
// Ctrl-Break are never keys: the console's processed input makes them
// control events, which win/host_win.cpp takes. An answer from a console is
// read with its own line editing and echo, UTF-16 made UTF-8; from a pipe
// or a file, as its bytes are.
#pragma once
#include <cstdint>

struct Base;

enum WinInputKind {
    input_none,     // no standard input: every answer meets the end of input
    input_console,  // a console: keys and answers
    input_pipe,     // a pipe: answers only, looked at while the wake event is watched
    input_file,     // a file, a device: answers only
};

struct WinConsole {
    Base* base = nullptr;        // the run's bottom part: its abort point
    void* in = nullptr;          // standard input's handle
    int kind = input_none;
    unsigned long mode_found = 0;  // the console's input mode as found
    int mode_set = 0;            // changed here, and put back at the end
    void* wake_event = nullptr;  // set by the Ctrl-C handler: an answer awaited looks at once
    int at_eof = 0;
    // Read ahead, kept for the next answer (UTF-8).
    char ahead[512];
    int ahead_len = 0;
    int ahead_pos = 0;
};

// Takes standard input as the console's input; wake_event is the one the
// Ctrl-C handler sets.
void win_console_open(WinConsole& c, void* wake_event);
// Gives the console its input mode back as found. Safe to call again.
void win_console_restore(WinConsole& c);
// The handle a wait watches for keys (the console's input), or null.
void* win_console_wait_handle(const WinConsole& c);

// A waiting key, or 0. Never waits, never reads piped input. ctx is the
// WinConsole (the line's console_key calls it).
uint16_t win_console_key(void* ctx);

// The answer reader (see read_answer): interruptible, NUL-terminated.
int win_console_answer(WinConsole& c, char* buf, int size);

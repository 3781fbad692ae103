// The Win32 platform's tables of the core's services (base/services.h):
// - the console: the screen on standard output, standard error, and the
//   answers of the console's input (win/console_win.h). A console gets UTF-16
//   through WriteConsoleW, with its VT sequences turned on
//   (ENABLE_VIRTUAL_TERMINAL_PROCESSING); where the console refuses them,
//   the one sequence the core sends, ESC [ K, is done with the console's own
//   calls. A pipe or a file gets the bytes as they are, UTF-8;
// - the clocks: the system time and the performance counter;
// - the log's file: CreateFileW for appending (the name UTF-8, made UTF-16);
// - the environment: GetEnvironmentVariableW, the values made UTF-8;
// - the fault: the message on standard error, then the process ends.
#pragma once
#include <cstddef>
#include <cstdint>

#include "base/services.h"

struct WinConsole;

// One stream of the screen: standard output or standard error.
struct WinScreen {
    unsigned long which = 0;       // STD_OUTPUT_HANDLE or STD_ERROR_HANDLE: followed when it changes
    void* handle = nullptr;
    int is_console = 0;
    int vt = 0;                    // the console took ENABLE_VIRTUAL_TERMINAL_PROCESSING
    int mode_set = 0;              // its mode was changed here, and goes back at the end
    unsigned long mode_found = 0;
    char carry[4];                 // a UTF-8 character cut between two writes
    int carry_len = 0;
    int escape = 0;                // inside an escape sequence (the plain console), 0 when not
};

// A value of the environment as last read, made UTF-8: the core keeps the
// pointer, as getenv's.
struct WinEnvSlot {
    char name[32];
    char* value;  // heap, grown as needed; null before the first read
    int room;
};

struct WinServices {
    WinScreen screen;  // where the core's screen goes
    WinScreen error;   // standard error
    WinConsole* input = nullptr;  // the typed answers; null: every answer meets the end of input
    char why[320] = "";           // the reason of the log's last failure to open
    WinEnvSlot env[24] = {};
    ConsoleService console_table{};
    LogFileService log_table{};
    EnvService env_table{};
};

// The standard streams taken as the screen and standard error (VT turned on
// where a console takes it), input as the answers' source.
void win_services_open(WinServices& s, WinConsole* input);
// The consoles' modes as they were found. Safe to call again.
void win_services_restore(WinServices& s);

// Puts them all in force in base.
void use_win_services(Base& base, WinServices& s);

extern const ClockService win_clock;
extern const FaultService win_fault;

// UTF-16 (n units, -1 up to the NUL) to UTF-8 into out (size bytes, NUL
// ended). Returns the length, or -1 when it does not fit.
int win_utf8_from_wide(const wchar_t* in, int n, char* out, int size);
// UTF-8 (NUL ended) to UTF-16 into out (size units, NUL ended). Returns the
// length, or -1 when it does not fit or is not UTF-8.
int win_wide_from_utf8(const char* in, wchar_t* out, int size);
// The system's words for error (a GetLastError value) into out, UTF-8,
// without the line end.
void win_reason(unsigned long error, char* out, int size);

// What the platform gives the core beyond the line: the console, the clocks,
// the log's file, the environment and the last word on a programming fault.
// Each is a table of operations with the platform's own context, so the core
// needs no C library of its own for them: it formats into a buffer and hands
// the bytes over. The platform installs its tables at start-up (for POSIX,
// host/services_posix.cpp); until then the core runs with none, and each
// service does nothing or fails cleanly, as said below.
#pragma once
#include <cstddef>
#include <cstdint>

struct Base;

struct ConsoleService {
    void* ctx;
    // The screen: the bytes as they are, out at once.
    void (*write)(void* ctx, const char* text, size_t n);
    // Standard error: whole lines, out at once.
    void (*write_error)(void* ctx, const char* text, size_t n);
    // One typed answer, as read_answer (base/console.h) says.
    int (*read_answer)(void* ctx, char* buf, int size);
};

struct ClockService {
    void* ctx;
    int32_t (*seconds)(void* ctx);  // the calendar clock in whole seconds
    int64_t (*ms)(void* ctx);       // a steady clock in milliseconds
};

// The log's file, opened for appending. A file is the platform's handle.
struct LogFileService {
    void* ctx;
    // The file, or null with why set to the reason in words.
    void* (*open_append)(void* ctx, const char* path, const char** why);
    void (*write)(void* ctx, void* file, const char* text, size_t n);
    void (*flush)(void* ctx, void* file);
    void (*close)(void* ctx, void* file);
};

struct EnvService {
    void* ctx;
    // The value of name, or null when it is not set.
    const char* (*lookup)(void* ctx, const char* name);
};

// A fault of the program itself: says message on standard error and ends
// the process. Never returns.
struct FaultService {
    void* ctx;
    void (*fail)(void* ctx, const char* message);
};

// The tables in force, one per service (null: none installed): the run's
// (Base::services). Without a
// console nothing is shown and every answer meets the end of input; without
// clocks both read 0; without a log file the log cannot be opened; without
// an environment nothing is set; without a fault service the message goes
// to the console's standard error and the program traps.
struct Services {
    const ConsoleService* console;
    const ClockService* clock;
    const LogFileService* log_file;
    const EnvService* env;
    const FaultService* fault;
    // --help's lines for what only the platform knows (null: none): the
    // forms FERRY_LINE takes here and its default, and the settings of the
    // platform's own, shown after the others.
    const char* help_line;
    const char* help_settings;
};

// The environment's value of name, or null.
const char* env_get(Base& base, const char* name);

// A programming fault (say, a payload too long for any line): the message,
// formatted, goes to the platform, which ends the program.
[[noreturn]] void internal_error(Base& base, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

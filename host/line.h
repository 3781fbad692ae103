// The host's serial line, and the machine the driver expects around it.
//
// FERRY_LINE names the line: a device path (default /dev/ttyS0), fd:N for a
// descriptor already open, tcp:HOST:PORT, or rfc2217:HOST:PORT (telnet with
// the COM-PORT-OPTION, host/rfc2217.h). A reader thread takes what
// arrives and plays the port's receive interrupt, one interrupt per
// character, with "interrupts masked" being a mutex that the main line takes
// around each take from the ring. The transmitter is ready while the host
// holds less than a few milliseconds of unsent characters (16 at least, 256
// at most), so a peer's XOFF stops this end well inside the room its ring
// keeps above the XOFF level, and a fast line never waits for this end.
//
// Also stdio: read standard input, write standard output, as terminal
// programs run a transfer program on their line. A device is locked with
// flock and a lock file (host/lock.h).
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <termios.h>
#include <thread>

#include "host/rfc2217.h"
#include "serial/i8251.h"

enum : int {
    tx_hold_min = 16,          // unsent characters the transmitter may hold
    tx_hold_max = 256,
    tx_hold_us = 3000,         // ... or what the line sends in this time, between the two
    default_drain_ms = 2000,   // how long the end waits for queued output
    default_connect_ms = 10000,
    default_room_wait_ms = 10000,  // the line wait: a peer that takes nothing for it is silent
    lost_after_write_ms = 1000,    // a failed write, and the peer still sending: lost anyway
};

struct HostLine {
    int fd = -1;
    int out_fd = -1;           // written to, when not fd (the stdio line)
    int stdio = 0;             // the line is standard input and output
    int outq_kind = 0;
    int owned = 0;             // opened here, so closed here
    int locked = 0;
    int tty = 0;               // set up as a terminal: restore at the end
    int speed = 0;             // bits per second, when known
    termios original{};        // as found
    termios applied{};         // as read back after setting
    char name[256] = "";
    char error[512] = "";      // the last failure to open, as printed
    int drain_ms = default_drain_ms;
    int connect_ms = default_connect_ms;  // also bounds the telnet negotiation
    int telnet_on = 0;         // rfc2217: data goes through the telnet parser
    telnet::Parser telnet;     // written by the open, then by the reader alone

    // The simulated port.
    std::mutex masked;
    std::atomic<i8251::Vector> vector{nullptr};
    uint8_t rx_data = 0;       // under masked
    // Set by the reader only while it plays the interrupt, but the main line's
    // status reads see it too.
    std::atomic<uint8_t> rx_ready{0};
    // The main line's side of the transmitter.
    uint8_t tx_buf[tx_hold_max];  // written, not yet handed to the host
    int tx_len = 0;
    int mid_line = 0;                // what has been written ends no line (main line only)
    int tx_credit = 0;               // characters it may take before asking the host again
    int tx_waiting = 0;              // it found the transmitter busy
    int tx_backoff_ms = 0;
    // The wait for room on the line (a peer that takes nothing): how long
    // before a write gives up, and what became of the writes.
    int room_wait_ms = default_room_wait_ms;
    int ending = 0;                  // an ending signal or Ctrl-C came (1), its writes timed (2):
    long ending_until = 0;           // the last packets wait until then at most
    int stalled = 0;                 // a write found no room for room_wait_ms; what followed was dropped
    int cut = 0;                     // ... and it cut a line short: the next line ends it first
    std::atomic<int> write_error{0}; // a write failed (errno): lost once what came before is read
    std::atomic<long> write_error_ms{0};
    int flags_fd = -1;               // the descriptor made non-blocking here, and its flags as found
    int flags_found = 0;

    std::thread reader;
    int stop_read = -1, stop_write = -1;
    std::atomic<int> lost{0};  // 0, 1 while the reason is written, 2 lost
    char lost_reason[320] = "";
    int open = 0;
};
extern HostLine host_line;

// Opens and sets up the line. A null name means the default device. Returns 0,
// or -1 with host_line.error saying which line, which call and why.
int line_open(const char* where, const char* speed);
// Before the port's driver is installed: drops what waited on the line
// before this run began, from an earlier run, but for the lines that keep
// (when not null) says may be meant for this one; those reach the port
// first, once it is installed.
void line_drop_stale(int (*keep)(const char* line));
// Lets queued output go out (for a short time at most), restores the line's
// settings, stops the reader and closes what was opened here. Safe to call
// again and without an open line.
void line_close();
// After a stop and continue: puts ferry's settings back on a terminal line,
// in case they were changed meanwhile.
void line_continue();
// Async-signal-safe: puts a terminal line's settings back as found, now.
void line_restore_now();

// Platform operations of the driver.
uint8_t line_read_status();
uint8_t line_read_data();
void line_write_data(uint8_t c);
// Hands on what was gathered. -1 when, since the last call, a write found
// no room for the line wait and what followed it was dropped.
int line_flush();
void line_end_of_interrupt();
void line_mask();
void line_unmask();
i8251::Vector line_get_vector(uint8_t number);
void line_set_vector(uint8_t number, i8251::Vector handler);
int line_lost();
const char* line_lost_reason();
// The speed set or found, in bits per second, or 0.
int line_speed();

// How long a wait for the transmitter should sleep before looking again, in
// milliseconds, or -1 when nothing waits for it.
int line_tx_retry_ms();

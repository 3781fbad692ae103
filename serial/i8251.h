// The interrupt-driven driver of the PC-9801's built-in RS-232C port (an
// i8251 USART): a 1024-byte receive ring filled by the receive interrupt,
// XON/XOFF in both directions, polled transmission and the keyboard poll.
//
// The driver touches the machine only through a Platform table, so the same
// code runs over a simulated PC-9801 in tests and over the POSIX host's line
// in the real program.
#pragma once
#include <atomic>
#include <cstdint>

struct Base;

#include "packet/channel.h"

namespace i8251 {

enum : uint8_t {
    XON = 0x11,
    XOFF = 0x13,
    status_tx_ready = 0x01,  // status bit 0: the transmitter can take a character
    status_rx_ready = 0x02,  // status bit 1: a received character waits in the data port
    serial_vector = 0x0C,    // the port's receive interrupt
};

enum : uint16_t {
    ring_bytes = 1024,
    xoff_level = 512,  // XOFF once this many characters wait in the ring
    xon_level = 341,   // XON once a take leaves this many or fewer
};

// A hold by XOFF that nothing has followed for this long no longer holds.
// A transmitter that takes nothing for this long (the line wait) has a peer
// that takes nothing: the write gives up.
enum { hold_limit_seconds = 10, room_limit_seconds = 10 };

using Vector = void (*)();

struct Platform {
    uint8_t (*read_status)();
    uint8_t (*read_data)();
    void (*write_data)(uint8_t c);
    void (*end_of_interrupt)();
    void (*mask)();
    void (*unmask)();
    Vector (*get_vector)(uint8_t number);
    void (*set_vector)(uint8_t number, Vector handler);
    // A waiting key (1 to 255) without waiting or echo, or 0.
    uint16_t (*console_input)();
    // Host additions; may be null on a machine where waits simply spin.
    // Sleep until something may have changed, at most until the deadline
    // (clock seconds) or wake_ms (the millisecond clock, when not negative);
    // watch_keys also wakes on a key.
    void (*idle)(int32_t deadline, int64_t wake_ms, int watch_keys);
    int (*lost)();
    const char* (*lost_reason)();
    // Hands on what write data has gathered; called at the end of each
    // serial_write. -1 when, since the last call, the line took nothing for
    // the line wait and the characters were dropped. May be null where each
    // write goes out at once.
    int (*flush)();
};

// Everything the handler and the main line share. rx_count and xoff_received
// are read without masking, so each is one indivisible access.
struct DriverState {
    Vector saved_vector;
    uint8_t xoff_sent;                     // 0, or XOFF while the peer is stopped
    std::atomic<uint8_t> xoff_received;    // 0, or XOFF while the peer holds us
    std::atomic<uint16_t> rx_count;
    uint16_t rx_head;                      // where the handler stores next
    uint16_t rx_tail;                      // where the main line takes next
    uint8_t rx_ring[ring_bytes];
    std::atomic<uint32_t> arrivals;        // characters read from the port, flow control included
    uint8_t mid_line;                      // what has gone out ends no line
    uint8_t writing;                       // a write began and did not finish (an abort, a give-up)
    Base* base;                            // the run's bottom part: its clock and abort point
};
extern DriverState driver;

// The platform the driver runs on, and the run's base its waits look at;
// set before serial_install.
void use_platform(const Platform* platform, Base* base);
// Back to the state at program start (tests).
void reset_driver();

void serial_isr();
// The oldest character of the ring, or -1 when it is empty.
int16_t serial_getc();
// 1 when the transmitter took the character, 0 when it may not now.
int serial_putc(uint8_t c);
uint16_t serial_pending();
uint16_t serial_read(uint8_t* dst, uint16_t n);
// n when every character went, fewer when the line took nothing for the
// line wait (the rest is dropped).
uint16_t serial_write(const uint8_t* src, uint16_t n);
void serial_install();
void serial_remove();
uint16_t console_key();
void serial_idle(int32_t deadline, int64_t wake_ms);
int serial_lost();
const char* serial_lost_reason();

// The driver as the program's serial channel.
extern const SerialChannel channel;

}  // namespace i8251

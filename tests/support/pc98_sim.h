// A simulated PC-9801 for the serial driver: the i8251 (status with TxRDY and
// RxRDY, a one-character data port each way), the master 8259's end of
// interrupt, the interrupt vector table, the CPU's interrupt-enable flag and
// the keyboard.
//
// A received character raises the port's interrupt; the handler on vector
// 0x0C runs at once when interrupts are enabled and no earlier interrupt is
// still in service, otherwise as soon as that changes (unmask, EOI). A
// handler that forgets the EOI therefore blocks every later interrupt, as on
// the real machine.
#pragma once
#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

#include "serial/i8251.h"

struct Pc98Sim {
    // i8251
    bool tx_ready = true;          // TxRDY as the test sets it
    bool rx_ready = false;         // RxRDY: rx_data not yet read
    uint8_t rx_data = 0;
    int overruns = 0;              // characters that replaced an unread one
    std::vector<uint8_t> transmitted;
    int writes_while_busy = 0;     // data written with TxRDY clear
    int status_reads = 0;

    // 8259 and CPU
    bool interrupts_enabled = true;
    bool irq_requested = false;
    bool in_service = false;
    bool in_handler = false;
    int eois = 0;
    int handler_runs = 0;
    i8251::Vector vectors[256] = {};
    int bios_handler_runs = 0;     // characters taken by the handler found at boot

    // Keyboard
    std::deque<uint16_t> keys;

    // Host additions, for the driver's wait and lost-line paths.
    int lost = 0;
    int idles = 0;
    std::function<void()> on_idle;   // what happens while the driver waits
    std::function<void()> on_mask;   // runs right after each mask (an arrival mid-take)
    std::function<void()> on_transmit;  // runs right after each character written
};

extern Pc98Sim pc98;

// A fresh machine with the boot handler on vector 0x0C, a reset driver and
// the driver pointed at this platform.
Pc98Sim& pc98_reset();
const i8251::Platform* pc98_platform();

// A character arrives on the line.
void pc98_receive(uint8_t c);
void pc98_receive(const std::vector<uint8_t>& chars);
// The port's interrupt without a character (RxRDY clear).
void pc98_interrupt();

// What was transmitted since the last take, then forgotten.
std::vector<uint8_t> pc98_take_transmitted();

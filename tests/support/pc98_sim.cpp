/*
 * Serves the serial driver from a table of routines that act on one global machine state instead
 * of on ports. A test feeds characters in, each raising a request; dispatch decides when the
 * installed vector runs, and is tried again after a request, an end of interrupt and an unmask.
 * Writes, masks and waits update that state and call the test's hooks. A test calls pc98_reset
 * first, since that connects the table to its session.
 */
#include "app/run.h"
#include "support/mem_channel.h"
#include "support/pc98_sim.h"
#include "transfer/session.h"

Pc98Sim pc98;

static void dispatch()
{
    // An end of interrupt inside the handler calls dispatch again, but in_handler turns that call
    // away; a request raised meanwhile is served by the next pass of this loop, so handlers do not
    // nest.
    while (pc98.interrupts_enabled && pc98.irq_requested && !pc98.in_service && !pc98.in_handler) {
        pc98.irq_requested = false;
        pc98.in_service = true;
        // The CPU clears the interrupt flag on entry and IRET restores it.
        pc98.interrupts_enabled = false;
        pc98.in_handler = true;
        ++pc98.handler_runs;
        if (pc98.vectors[i8251::serial_vector])
            pc98.vectors[i8251::serial_vector]();
        pc98.in_handler = false;
        pc98.interrupts_enabled = true;
    }
}

static uint8_t read_status()
{
    ++pc98.status_reads;
    return static_cast<uint8_t>((pc98.tx_ready ? i8251::status_tx_ready : 0) |
                                (pc98.rx_ready ? i8251::status_rx_ready : 0));
}

static uint8_t read_data()
{
    pc98.rx_ready = false;
    return pc98.rx_data;
}

static void write_data(uint8_t c)
{
    if (!pc98.tx_ready)
        ++pc98.writes_while_busy;
    pc98.transmitted.push_back(c);
    if (pc98.on_transmit)
        pc98.on_transmit();
}

static void end_of_interrupt()
{
    ++pc98.eois;
    pc98.in_service = false;
    dispatch();
}

static void mask()
{
    pc98.interrupts_enabled = false;
    if (pc98.on_mask) {
        // The copy lets the hook replace or clear pc98.on_mask while it is running.
        auto hook = pc98.on_mask;
        hook();
    }
}

static void unmask()
{
    pc98.interrupts_enabled = true;
    dispatch();
}

static i8251::Vector get_vector(uint8_t number) { return pc98.vectors[number]; }
static void set_vector(uint8_t number, i8251::Vector handler) { pc98.vectors[number] = handler; }

static uint16_t console_input()
{
    if (pc98.keys.empty())
        return 0;
    uint16_t key = pc98.keys.front();
    pc98.keys.pop_front();
    return key;
}

static void idle(int32_t, int64_t, int)
{
    ++pc98.idles;
    if (pc98.on_idle) {
        auto hook = pc98.on_idle;
        hook();
    }
}

static int lost() { return pc98.lost; }
static const char* lost_reason() { return pc98.lost ? "the simulated line was cut" : nullptr; }

static const i8251::Platform platform = {
    read_status, read_data,   write_data, end_of_interrupt, mask, unmask, get_vector,
    set_vector,  console_input, idle,     lost,             lost_reason, nullptr,
};

const i8251::Platform* pc98_platform() { return &platform; }

// What the machine's own handler does with a character nobody collects.
static void bios_handler()
{
    ++pc98.bios_handler_runs;
    read_data();
    end_of_interrupt();
}

Pc98Sim& pc98_reset()
{
    pc98 = Pc98Sim{};
    pc98.vectors[i8251::serial_vector] = bios_handler;
    // The session is made before use_platform, which takes its base.
    Session& s = test_session_new();
    i8251::reset_driver();
    i8251::use_platform(&platform, &s.base);
    return pc98;
}

void pc98_receive(uint8_t c)
{
    // There is one data byte and one request flag: two characters arriving while masked count one
    // overrun, and the unmask runs the handler once, for the second.
    if (pc98.rx_ready)
        ++pc98.overruns;
    pc98.rx_data = c;
    pc98.rx_ready = true;
    pc98.irq_requested = true;
    dispatch();
}

void pc98_receive(const std::vector<uint8_t>& chars)
{
    for (uint8_t c : chars)
        pc98_receive(c);
}

void pc98_interrupt()
{
    pc98.irq_requested = true;
    dispatch();
}

std::vector<uint8_t> pc98_take_transmitted()
{
    std::vector<uint8_t> out;
    out.swap(pc98.transmitted);
    return out;
}

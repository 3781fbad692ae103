#include "serial/i8251.h"

#include <cstring>

#include "base/abort.h"

namespace i8251 {

DriverState driver;
static const Platform* hw = nullptr;

void use_platform(const Platform* platform, Base* base)
{
    hw = platform;
    driver.base = base;
}

void reset_driver()
{
    driver.saved_vector = nullptr;
    driver.xoff_sent = 0;
    driver.xoff_received.store(0, std::memory_order_relaxed);
    driver.rx_count.store(0, std::memory_order_relaxed);
    driver.rx_head = 0;
    driver.rx_tail = 0;
    driver.arrivals.store(0, std::memory_order_relaxed);
    driver.mid_line = 0;
    driver.writing = 0;
    std::memset(driver.rx_ring, 0, sizeof driver.rx_ring);
}

static uint16_t next_position(uint16_t position) { return static_cast<uint16_t>((position + 1) % ring_bytes); }

// Runs with interrupts masked, one character per interrupt.
void serial_isr()
{
    if (hw->read_status() & status_rx_ready) {
        const uint8_t c = hw->read_data();
        driver.arrivals.fetch_add(1, std::memory_order_relaxed);
        // Whatever arrives ends a hold: a peer that lost our XON must not
        // leave us stopped for good.
        driver.xoff_received.store(0, std::memory_order_relaxed);
        if (c == XOFF) {
            driver.xoff_received.store(XOFF, std::memory_order_relaxed);
        } else if (c != XON) {
            const uint16_t after = next_position(driver.rx_head);
            if (after != driver.rx_tail) {
                driver.rx_ring[driver.rx_head] = c;
                driver.rx_head = after;
                const uint16_t count = static_cast<uint16_t>(driver.rx_count.load(std::memory_order_relaxed) + 1);
                driver.rx_count.store(count, std::memory_order_relaxed);
                // With the transmitter busy the XOFF waits for the next
                // stored character rather than overwriting the one in it.
                if (count >= xoff_level && !driver.xoff_sent && (hw->read_status() & status_tx_ready)) {
                    hw->write_data(XOFF);
                    driver.xoff_sent = XOFF;
                }
            }
        }
    }
    hw->end_of_interrupt();
}

int16_t serial_getc()
{
    hw->mask();
    uint16_t count = driver.rx_count.load(std::memory_order_relaxed);
    if (count == 0) {
        hw->unmask();
        return -1;
    }
    --count;
    driver.rx_count.store(count, std::memory_order_relaxed);
    if (driver.xoff_sent && count <= xon_level) {
        hw->write_data(XON);
        driver.xoff_sent = 0;
    }
    const uint8_t c = driver.rx_ring[driver.rx_tail];
    driver.rx_tail = next_position(driver.rx_tail);
    hw->unmask();
    return c;
}

int serial_putc(uint8_t c)
{
    if (driver.xoff_received.load(std::memory_order_relaxed))
        return 0;
    if (!(hw->read_status() & status_tx_ready))
        return 0;
    hw->write_data(c);
    return 1;
}

uint16_t serial_pending() { return driver.rx_count.load(std::memory_order_relaxed); }

int serial_lost() { return hw->lost ? hw->lost() : 0; }

const char* serial_lost_reason() { return hw->lost_reason ? hw->lost_reason() : nullptr; }

// One pass of a wait that has no time limit of its own: Ctrl-C must end it,
// and between passes the host may sleep until the next clock second.
static void wait_pass(int watch_keys)
{
    check_interrupt(*driver.base);
    if (hw->idle)
        hw->idle(clock_seconds(*driver.base) + 1, -1, watch_keys);
}

uint16_t serial_read(uint8_t* dst, uint16_t n)
{
    for (uint16_t i = 0; i < n; ++i) {
        int16_t c;
        while ((c = serial_getc()) < 0) {
            // Nothing more can come: pad with NUL, which the line reader
            // drops, rather than wait for ever.
            if (serial_lost()) {
                std::memset(dst + i, 0, n - i);
                return n;
            }
            wait_pass(0);
        }
        dst[i] = static_cast<uint8_t>(c);
    }
    return n;
}

// A peer that stops us with XOFF and then falls silent for a whole line wait
// has gone (or lost our data): a hold without end would hang the run, so the
// hold is let go and the protocol's tries decide what happens next.
struct HoldWatch {
    int32_t since = -1;
    uint32_t arrivals = 0;
};

static bool end_stale_hold(HoldWatch& watch)
{
    const uint32_t arrivals = driver.arrivals.load(std::memory_order_relaxed);
    if (!driver.xoff_received.load(std::memory_order_relaxed) || watch.since < 0 || arrivals != watch.arrivals) {
        watch.since = clock_seconds(*driver.base);
        watch.arrivals = arrivals;
        return false;
    }
    if (clock_seconds(*driver.base) - watch.since < hold_limit_seconds)
        return false;
    driver.xoff_received.store(0, std::memory_order_relaxed);
    watch.since = -1;
    return true;
}

// What was gathered goes out; 0, or -1 when the host dropped it.
static int flush_gathered() { return hw->flush ? hw->flush() : 0; }

uint16_t serial_write(const uint8_t* src, uint16_t n)
{
    // A write that Ctrl-C jumped out of, or that was given up, left the
    // peer inside a line: it is ended first, or the peer reads what comes
    // next (the terminate packet) as that line's tail and never sees it.
    if (driver.writing && driver.mid_line) {
        static const uint8_t cr = '\r';
        driver.writing = 0;
        serial_write(&cr, 1);
    }
    driver.writing = 1;
    HoldWatch watch;
    int32_t took_at = clock_seconds(*driver.base);  // when the transmitter last took a character
    uint16_t i = 0;
    for (; i < n && !serial_lost(); ++i) {
        while (!serial_putc(src[i])) {
            // A line that has ended takes nothing more: drop the rest.
            if (serial_lost())
                break;
            if (end_stale_hold(watch))
                continue;
            // What was gathered must go out before waiting for room.
            if (flush_gathered() < 0)
                return i > 0 ? static_cast<uint16_t>(i - 1) : 0;
            // A peer that takes nothing has the hold's rule, or this one.
            if (driver.xoff_received.load(std::memory_order_relaxed))
                took_at = clock_seconds(*driver.base);
            else if (clock_seconds(*driver.base) - took_at >= room_limit_seconds)
                return i;
            wait_pass(0);
        }
        driver.mid_line = src[i] != '\r';
        took_at = clock_seconds(*driver.base);
    }
    if (flush_gathered() < 0)
        return i > 0 ? static_cast<uint16_t>(i - 1) : 0;
    driver.writing = 0;
    return n;
}

void serial_install()
{
    driver.saved_vector = hw->get_vector(serial_vector);
    hw->set_vector(serial_vector, serial_isr);
}

void serial_remove() { hw->set_vector(serial_vector, driver.saved_vector); }

uint16_t console_key() { return static_cast<uint16_t>(hw->console_input() & 0xff); }

void serial_idle(int32_t deadline, int64_t wake_ms)
{
    if (hw->idle)
        hw->idle(deadline, wake_ms, 1);
}

// The driver as the serial channel. Its state is the one port's (driver),
// so the context is not used.
static void port_install(void*) { serial_install(); }
static void port_remove(void*) { serial_remove(); }
static uint16_t port_pending(void*) { return serial_pending(); }
static uint16_t port_read(void*, uint8_t* dst, uint16_t n) { return serial_read(dst, n); }
static uint16_t port_write(void*, const uint8_t* src, uint16_t n) { return serial_write(src, n); }
static uint16_t port_key(void*) { return console_key(); }
static void port_idle(void*, int32_t deadline, int64_t wake_ms) { serial_idle(deadline, wake_ms); }
static int port_lost(void*) { return serial_lost(); }
static const char* port_lost_reason(void*) { return serial_lost_reason(); }

const SerialChannel channel = {
    port_install, port_remove, port_pending,     port_read, port_write, port_key,
    port_idle,    port_lost,   port_lost_reason,
    nullptr,  // the port's speed is set outside the driver
};

}  // namespace i8251

// The i8251 driver on the simulated PC-9801: the receive ring, flow control
// both ways, and the waits of read and write.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "app/run.h"
#include "base/abort.h"
#include "serial/i8251.h"
#include "support/mem_channel.h"
#include "support/pc98_sim.h"
#include "tests/support/abort_point.h"
#include "transfer/session.h"

// Inside the driver's namespace its names win over the channel's of the same name.
namespace i8251 {
namespace {

// Data characters that are neither XON nor XOFF.
uint8_t data_char(int i) { return static_cast<uint8_t>('A' + i % 26); }

void receive_data(int n, int from = 0)
{
    for (int i = 0; i < n; ++i)
        pc98_receive(data_char(from + i));
}

std::vector<uint8_t> take(int n)
{
    std::vector<uint8_t> out;
    for (int i = 0; i < n; ++i) {
        int16_t c = serial_getc();
        if (c < 0)
            break;
        out.push_back(static_cast<uint8_t>(c));
    }
    return out;
}

std::vector<uint8_t> take_all() { return take(ring_bytes + 1); }

int count_of(const std::vector<uint8_t>& chars, uint8_t c)
{
    int n = 0;
    for (uint8_t x : chars)
        n += x == c;
    return n;
}

class Driver : public ::testing::Test {
protected:
    void SetUp() override
    {
        pc98_reset();
        serial_install();
    }
    void TearDown() override
    {
        // Every interrupt was acknowledged, and the ring kept its invariant.
        EXPECT_EQ(pc98.eois, pc98.handler_runs);
        EXPECT_FALSE(pc98.in_service);
        EXPECT_EQ(driver.rx_count.load(), (driver.rx_head + ring_bytes - driver.rx_tail) % ring_bytes);
        clear_interrupt();
    }
};

TEST_F(Driver, InstallTakesVectorAndRemoveGivesItBack)
{
    pc98_reset();
    const Vector boot = pc98.vectors[serial_vector];
    pc98_receive('a');
    EXPECT_EQ(pc98.bios_handler_runs, 1);
    EXPECT_EQ(serial_pending(), 0);

    serial_install();
    EXPECT_EQ(driver.saved_vector, boot);
    EXPECT_EQ(pc98.vectors[serial_vector], &serial_isr);
    pc98_receive('b');
    EXPECT_EQ(serial_pending(), 1);
    EXPECT_EQ(pc98.bios_handler_runs, 1);

    serial_remove();
    EXPECT_EQ(pc98.vectors[serial_vector], boot);
    pc98_receive('c');
    EXPECT_EQ(pc98.bios_handler_runs, 2);
    EXPECT_EQ(take_all(), std::vector<uint8_t>{'b'});
}

TEST_F(Driver, EmptyRingReportsNothing)
{
    EXPECT_EQ(serial_pending(), 0);
    EXPECT_EQ(serial_getc(), -1);
    EXPECT_TRUE(pc98.transmitted.empty());
    EXPECT_TRUE(pc98.interrupts_enabled) << "the empty take left interrupts masked";
}

TEST_F(Driver, RingHolds1023AndDropsTheRest)
{
    receive_data(1100);
    EXPECT_EQ(serial_pending(), 1023);
    std::vector<uint8_t> got = take_all();
    ASSERT_EQ(got.size(), 1023u);
    for (int i = 0; i < 1023; ++i)
        ASSERT_EQ(got[i], data_char(i)) << i;
    EXPECT_EQ(count_of(pc98.transmitted, XOFF), 1);
}

TEST_F(Driver, XoffGoesOutOnceAt512Stored)
{
    struct Case {
        int stored;
        int xoffs;
    };
    for (Case c : {Case{511, 0}, Case{512, 1}, Case{513, 1}, Case{1023, 1}}) {
        pc98_reset();
        serial_install();
        receive_data(c.stored);
        EXPECT_EQ(pc98.transmitted, std::vector<uint8_t>(c.xoffs, XOFF)) << c.stored << " stored";
        EXPECT_EQ(driver.xoff_sent, c.xoffs ? XOFF : 0);
    }
}

TEST_F(Driver, XoffWaitsForTheTransmitterAndTheNextStoredCharacter)
{
    pc98.tx_ready = false;
    receive_data(512);
    EXPECT_TRUE(pc98.transmitted.empty());
    EXPECT_EQ(driver.xoff_sent, 0);

    // Ready again, but nothing is stored: flow characters are not stored.
    pc98.tx_ready = true;
    pc98_receive(XON);
    pc98_interrupt();
    EXPECT_TRUE(pc98.transmitted.empty());

    pc98_receive('x');
    EXPECT_EQ(pc98.transmitted, std::vector<uint8_t>{XOFF});
    EXPECT_EQ(pc98.writes_while_busy, 0);
}

TEST_F(Driver, XonWhenATakeLeaves341)
{
    receive_data(512);
    pc98_take_transmitted();
    // Record after each take whether XON went out and what was left.
    for (int left = 511; left >= 300; --left) {
        ASSERT_GE(serial_getc(), 0);
        std::vector<uint8_t> sent = pc98_take_transmitted();
        if (left == 341)
            EXPECT_EQ(sent, std::vector<uint8_t>{XON}) << "at " << left;
        else
            EXPECT_TRUE(sent.empty()) << "at " << left;
    }
    EXPECT_EQ(driver.xoff_sent, 0);

    // The next time the ring fills the peer is stopped again.
    receive_data(212);
    EXPECT_EQ(serial_pending(), 512);
    EXPECT_EQ(pc98_take_transmitted(), std::vector<uint8_t>{XOFF});
}

TEST_F(Driver, NoXonWithoutAnXoffBefore)
{
    receive_data(511);
    take_all();
    EXPECT_TRUE(pc98.transmitted.empty());
}

TEST_F(Driver, FlowCharactersAreNeverStoredAndNulIs)
{
    pc98_receive({'a', XON, 'b', XOFF, 0x00, 'c', 0xFF});
    EXPECT_EQ(take_all(), (std::vector<uint8_t>{'a', 'b', 0x00, 'c', 0xFF}));
}

TEST_F(Driver, XoffHoldsTheTransmitterUntilAnyCharacter)
{
    struct Case {
        uint8_t next;
        int released;
        int stored;
    };
    for (Case c : {Case{0x00, 1, 1}, Case{XON, 1, 0}, Case{'A', 1, 1}, Case{XOFF, 0, 0}}) {
        pc98_reset();
        serial_install();
        pc98_receive(XOFF);
        EXPECT_EQ(serial_putc('x'), 0);
        pc98_receive(c.next);
        EXPECT_EQ(serial_putc('y'), c.released) << int(c.next);
        EXPECT_EQ(pc98.transmitted, std::vector<uint8_t>(c.released, 'y')) << int(c.next);
        EXPECT_EQ(serial_pending(), c.stored) << int(c.next);
    }
}

TEST_F(Driver, PutcWaitsForTxRdy)
{
    pc98.tx_ready = false;
    EXPECT_EQ(serial_putc('x'), 0);
    EXPECT_TRUE(pc98.transmitted.empty());
    pc98.tx_ready = true;
    EXPECT_EQ(serial_putc('x'), 1);
    EXPECT_EQ(pc98.transmitted, std::vector<uint8_t>{'x'});
}

TEST_F(Driver, SpuriousInterruptOnlyAcknowledges)
{
    pc98_interrupt();
    EXPECT_EQ(pc98.handler_runs, 1);
    EXPECT_EQ(serial_pending(), 0);
}

TEST_F(Driver, CharacterArrivingDuringATakeIsStoredAfterIt)
{
    // A full ring: only a take that has finished moving the tail makes room.
    receive_data(1023);
    bool once = true;
    pc98.on_mask = [&] {
        if (once) {
            once = false;
            pc98_receive('!');
        }
    };
    EXPECT_EQ(serial_getc(), data_char(0));
    pc98.on_mask = nullptr;
    EXPECT_EQ(serial_pending(), 1023);
    std::vector<uint8_t> rest = take_all();
    ASSERT_EQ(rest.size(), 1023u);
    EXPECT_EQ(rest.back(), '!');
}

TEST_F(Driver, RingWrapsAroundInOrder)
{
    std::vector<uint8_t> got;
    for (int round = 0; round < 5; ++round) {
        receive_data(700, round * 700);
        std::vector<uint8_t> part = take(700);
        got.insert(got.end(), part.begin(), part.end());
    }
    ASSERT_EQ(got.size(), 3500u);
    for (int i = 0; i < 3500; ++i)
        ASSERT_EQ(got[i], data_char(i)) << i;
}

TEST_F(Driver, ReadWaitsForCharactersStillToCome)
{
    int next = 0;
    pc98.on_idle = [&] {
        pc98_receive(data_char(next++));
        if (pc98.idles == 100)
            pc98.lost = 1;  // the arrivals never reached the ring: end the wait
    };
    pc98_receive(data_char(next++));
    uint8_t dst[4] = {};
    EXPECT_EQ(serial_read(dst, 4), 4);
    EXPECT_EQ(std::string(dst, dst + 4), "ABCD");
    EXPECT_EQ(pc98.idles, 3);
}

TEST_F(Driver, WriteWaitsForTxRdyAndForTheEndOfAHold)
{
    pc98_receive(XOFF);
    int passes = 0;
    pc98.on_idle = [&] {
        ++passes;
        if (passes == 2) {
            pc98_receive('r');  // ends the hold, but the transmitter is busy
            pc98.tx_ready = false;
        }
        if (passes == 3)
            pc98.tx_ready = true;
        if (passes == 50)
            pc98.lost = 1;  // never released: end the wait
    };
    const uint8_t text[] = "hello";
    EXPECT_EQ(serial_write(text, 5), 5);
    EXPECT_EQ(std::string(pc98.transmitted.begin(), pc98.transmitted.end()), "hello");
    EXPECT_EQ(passes, 3);
}

TEST_F(Driver, InterruptEndsEveryWait)
{
    Session& s = test_session();
    struct Case {
        const char* what;
        void (*wait)();
    };
    const Case cases[] = {
        {"read of an empty ring", [] { uint8_t c; serial_read(&c, 1); }},
        {"write held by XOFF", [] { pc98_receive(XOFF); uint8_t c = 'x'; serial_write(&c, 1); }},
        {"write with TxRDY clear", [] { pc98.tx_ready = false; uint8_t c = 'x'; serial_write(&c, 1); }},
    };
    for (const Case& c : cases) {
        pc98_reset();
        serial_install();
        pc98.on_idle = [] {
            if (pc98.idles == 2)
                note_interrupt();
            if (pc98.idles == 10)
                pc98.lost = 1;  // the interrupt was not taken: end the wait
        };
        const int code = run_until_abort(s, [&] { c.wait(); });
        EXPECT_EQ(code, code_user) << c.what;
        EXPECT_EQ(pc98.idles, 2) << c.what;
    }
}

TEST_F(Driver, ALineCutByAnAbortIsEndedBeforeTheNext)
{
    Session& s = test_session();
    struct Case {
        const char* what;
        const char* first;  // written first, stopped by Ctrl-C after two characters when cut
        bool cut;
        const char* wire;   // what goes out, the second write ("T\r") included
    };
    const Case cases[] = {
        {"a packet cut in its middle", "hello\r", true, "he\rT\r"},
        {"a whole packet", "hello\r", false, "hello\rT\r"},
        {"a cut that fell after a CR", "h\rllo\r", true, "h\rT\r"},
    };
    for (const Case& c : cases) {
        pc98_reset();
        serial_install();
        int sent = 0;
        pc98.on_transmit = [&] {
            if (c.cut && ++sent == 2)
                pc98.tx_ready = false;
        };
        pc98.on_idle = [&] {
            if (pc98.idles == 1)
                note_interrupt();  // taken at the next pass of the wait
            else
                pc98.tx_ready = true;
        };
        const int code = run_until_abort(s, [&] {
            serial_write(reinterpret_cast<const uint8_t*>(c.first), static_cast<uint16_t>(std::strlen(c.first)));
        });
        EXPECT_EQ(code, c.cut ? code_user : 0) << c.what;
        clear_interrupt();
        pc98.on_transmit = nullptr;
        const uint8_t next[] = "T\r";
        serial_write(next, 2);
        EXPECT_EQ(std::string(pc98.transmitted.begin(), pc98.transmitted.end()), c.wire) << c.what;
    }
}

TEST_F(Driver, LostLineEndsEveryWait)
{
    // Held by XOFF for good: the rest is dropped.
    pc98_receive(XOFF);
    pc98.on_idle = [] { pc98.lost = 1; };
    const uint8_t text[] = "abc";
    EXPECT_EQ(serial_write(text, 3), 3);
    EXPECT_TRUE(pc98.transmitted.empty());
    EXPECT_STREQ(serial_lost_reason(), "the simulated line was cut");

    // Nothing will arrive: what was there, then NULs.
    pc98_receive('z');
    uint8_t dst[3] = {1, 1, 1};
    EXPECT_EQ(serial_read(dst, 3), 3);
    EXPECT_EQ(std::vector<uint8_t>(dst, dst + 3), (std::vector<uint8_t>{'z', 0, 0}));
}

TEST_F(Driver, ConsoleKeyGivesTheWaitingKey)
{
    pc98.keys = {3, 0xFF, 'q'};
    EXPECT_EQ(console_key(), 3);
    EXPECT_EQ(console_key(), 0xFF);
    EXPECT_EQ(console_key(), 'q');
    EXPECT_EQ(console_key(), 0);
}

}  // namespace
}  // namespace i8251

namespace i8251 {
namespace {

int32_t fake_now = 0;

TEST_F(Driver, SilentHoldEndsAfterTheLineWait)
{
    // XOFF, then nothing at all: the write goes on once the peer has been
    // silent for the line wait, not before.
    fake_now = 5000;
    use_test_clock([] { return fake_now; }, nullptr);
    pc98_receive(XOFF);
    int32_t released_at = -1;
    pc98.on_idle = [&] {
        ++fake_now;
        if (pc98.idles == 100)
            pc98.lost = 1;  // not released: end the wait
    };
    const uint8_t text[] = "go";
    serial_write(text, 2);
    released_at = fake_now;
    use_test_clock(nullptr, nullptr);
    EXPECT_EQ(std::string(pc98.transmitted.begin(), pc98.transmitted.end()), "go");
    EXPECT_EQ(released_at - 5000, hold_limit_seconds);

    // A character from the peer restarts the count: a fresh XOFF holds again.
    pc98_reset();
    serial_install();
    fake_now = 0;
    use_test_clock([] { return fake_now; }, nullptr);
    pc98_receive(XOFF);
    pc98.on_idle = [&] {
        ++fake_now;
        if (fake_now == 8)
            pc98_receive(XOFF);  // the peer is alive and still busy
        if (pc98.idles == 100)
            pc98.lost = 1;
    };
    serial_write(text, 2);
    EXPECT_EQ(fake_now, 8 + hold_limit_seconds);
    use_test_clock(nullptr, nullptr);
}

}  // namespace
}  // namespace i8251

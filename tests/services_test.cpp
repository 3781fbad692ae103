// The platform's services as the core uses them: a programming fault goes
// to the platform's fault routine, the log's lines to its file, and with no
// service installed the core neither shows nor waits on anything.
#include <gtest/gtest.h>

#include <csetjmp>
#include <cstring>
#include <string>

#include "base/ascii.h"
#include "base/clock.h"
#include "base/console.h"
#include "base/services.h"
#include "packet/log.h"
#include "packet/packet.h"
#include "support/mem_channel.h"
#include "transfer/session.h"

namespace {

// Puts the services back as they were when the test is done.
class ServicesTest : public ::testing::Test {
protected:
    // Copied as the fixture is built, before a test installs its own tables. Those can live on the
    // test's stack, so the session must not go on pointing at them.
    Services saved = test_session().base.services;
    void TearDown() override { test_session().base.services = saved; }
};

// Valid only while the fault_of call that filled it is still running.
std::jmp_buf after_fault;
std::string fault_message;

void catch_fault(void*, const char* message)
{
    // Copied before the jump, which abandons the frames the message may live in.
    fault_message = message;
    std::longjmp(after_fault, 1);
}

// What reached the fault routine when a packet of length was built.
std::string fault_of(int length, int seven)
{
    fault_message.clear();
    static Packet p;
    static char line[line_bytes];
    // The direct call gives 0 and the packet is built; a fault comes back here with 1 and skips
    // the build. An empty result therefore means build_packet returned normally.
    if (setjmp(after_fault) == 0)
        build_packet(test_session().base, p, line, static_cast<uint16_t>(length), Numbered, seven, 1);
    return fault_message;
}

TEST_F(ServicesTest, APayloadTooLongForALineIsTheFaultRoutinesWithItsSize)
{
    static const FaultService fault = {nullptr, catch_fault};
    test_session().base.services.fault = &fault;
    for (int seven : {0, 1}) {
        // One byte over the coding's limit must fault and the limit itself must not, which pins
        // the boundary from both sides.
        const int length = max_payload(seven) + 1;
        EXPECT_EQ(fault_of(length, seven),
                  "ferry: internal error: payload of " + std::to_string(length) + " bytes does not fit a line\n")
            << "seven " << seven;
        EXPECT_EQ(fault_of(length - 1, seven), "") << "seven " << seven;
    }
}

// A log file in memory: what was written, flushed or not.
struct MemLog {
    std::string text;
    int open = 0;
    int closed = 0;
    const char* refuse = nullptr;  // the reason for refusing to open
};

// The MemLog passed as ctx doubles as the file handle, so mem_write and mem_close find it in file
// and ignore their ctx.
void* mem_open(void* ctx, const char*, const char** why)
{
    MemLog* log = static_cast<MemLog*>(ctx);
    if (log->refuse) {
        *why = log->refuse;
        return nullptr;
    }
    ++log->open;
    return log;
}
void mem_write(void*, void* file, const char* text, size_t n) { static_cast<MemLog*>(file)->text.append(text, n); }
void mem_flush(void*, void*) {}
void mem_close(void*, void* file) { ++static_cast<MemLog*>(file)->closed; }

// A global, because the clock hook is a plain function pointer with no context to carry the time.
int64_t at_ms = 0;
int64_t fake_ms() { return at_ms; }

TEST_F(ServicesTest, TheLogsLinesGoToThePlatformsFileAndAFailureSaysWhy)
{
    MemLog mem;
    const LogFileService file = {&mem, mem_open, mem_write, mem_flush, mem_close};
    test_session().base.services.log_file = &file;
    use_test_clock(nullptr, fake_ms);
    Link& link = test_session().link;

    mem.refuse = "Permission denied";
    const char* why = nullptr;
    EXPECT_EQ(log_open(link, "ferry.log", &why), -1);
    EXPECT_STREQ(why, "Permission denied");
    EXPECT_FALSE(log_enabled(link));

    mem.refuse = nullptr;
    at_ms = 1000;
    ASSERT_EQ(log_open(link, "ferry.log"), 0);
    // 13250 - 1000 = 12250 ms since the open, hence the 12.250 stamp expected below.
    at_ms = 13250;
    log_event(link, "resend %d of %s", 2, std::string(300, 'n').c_str());
    log_close(link);
    // TearDown puts back only the services, so the clock hook is removed here.
    use_test_clock(nullptr, nullptr);
    EXPECT_EQ(mem.text, "ferry log: times in seconds since the line was opened\n"
                        "     12.250   resend 2 of " + std::string(300, 'n') + "\n");
    EXPECT_EQ(mem.open, 1);
    EXPECT_EQ(mem.closed, 1);
}

TEST_F(ServicesTest, WithNoneInstalledNothingIsShownAndNothingWaits)
{
    test_session().base.services = Services{};
    con_printf(test_session().base, "shown nowhere %d\n", 1);
    con_error(test_session().base, "ferry: %s\n", "nowhere either");
    // Starts non-empty, so the check below shows that read_answer itself stored the empty string.
    char answer[16] = "x";
    EXPECT_EQ(read_answer(test_session().base, answer, sizeof answer), answer_eof);
    EXPECT_STREQ(answer, "");
    EXPECT_EQ(clock_seconds(test_session().base), 0);
    EXPECT_EQ(clock_ms(test_session().base), 0);
    EXPECT_EQ(env_get(test_session().base, "PATH"), nullptr);
    EXPECT_EQ(log_open(test_session().link, "ferry.log"), -1);
}

TEST(Ascii, LettersCompareWithoutCaseAndNothingElseDoes)
{
    // The last three pairs differ only by 0x20, as A and a do (@ is 0x40, ` is 0x60), so folding
    // that bit without first checking for a letter would wrongly match them.
    struct Case {
        const char* a;
        const char* b;
        int same;
    } cases[] = {
        {"none", "NONE", 1}, {"NoNe", "nOnE", 1}, {"none", "non", 0},  {"non", "none", 0},
        {"", "", 1},         {"@", "`", 0},       {"[", "{", 0},       {"\xc9", "\xe9", 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ascii_same_nocase(c.a, c.b), c.same) << c.a << " / " << c.b;
    EXPECT_EQ(ascii_lower('Z'), 'z');
    EXPECT_EQ(ascii_lower('z'), 'z');
}

}  // namespace

// The MS-DOS runtime's parts that know no DOS (dos/): its formatted output
// and 64-bit division, held to the host's C library and compiler; DOS's
// two-second times; the part file's name on the disk and a long name's
// 8.3 one. Built for the host
// here; tools/build-dos builds the same sources for real mode.
#include <gtest/gtest.h>

#include <cinttypes>
#include <climits>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

// The runtime's C library under names of its own, beside the host's.
#define memcpy dos_memcpy
#define memmove dos_memmove
#define memset dos_memset
#define memcmp dos_memcmp
#define memchr dos_memchr
#define strlen dos_strlen
#define strnlen dos_strnlen
#define strcmp dos_strcmp
#define strncmp dos_strncmp
#define strchr dos_strchr
#define strrchr dos_strrchr
#define strstr dos_strstr
#define strcpy dos_strcpy
#define strncpy dos_strncpy
#define strcat dos_strcat
#define strncat dos_strncat
#define strpbrk dos_strpbrk
#define strspn dos_strspn
#define strcspn dos_strcspn
#define strtol dos_strtol
#define vsnprintf dos_vsnprintf
#define snprintf dos_snprintf
#define __udivmoddi4 dos_udivmoddi4
#define __udivdi3 dos_udivdi3
#define __umoddi3 dos_umoddi3
#define __divdi3 dos_divdi3
#define __moddi3 dos_moddi3
#define __divmoddi4 dos_divmoddi4
#include "dos/libc.cpp"
#undef memcpy
#undef memmove
#undef memset
#undef memcmp
#undef memchr
#undef strlen
#undef strnlen
#undef strcmp
#undef strncmp
#undef strchr
#undef strrchr
#undef strstr
#undef strcpy
#undef strncpy
#undef strcat
#undef strncat
#undef strpbrk
#undef strspn
#undef strcspn
#undef strtol
#undef vsnprintf
#undef snprintf

#include "dos/dosname.cpp"
#include "dos/dostime.cpp"

namespace {

// A size the compiler cannot see through, so that it leaves the cutting to
// the library (and warns of none).
size_t opaque(size_t n)
{
    volatile size_t v = n;
    return v;
}

// Both libraries format the same arguments into buffers of the same size:
// the text and the count must agree.
#define SAME_AS_HOST(size_given, ...)                                           \
    do {                                                                        \
        char ours[64], host[64];                                                \
        const size_t size = opaque(size_given);                                 \
        std::memset(ours, 'x', sizeof ours);                                    \
        std::memset(host, 'x', sizeof host);                                    \
        const int n_ours = dos_snprintf(ours, size, __VA_ARGS__);               \
        const int n_host = std::snprintf(host, size, __VA_ARGS__);              \
        EXPECT_EQ(n_ours, n_host) << #__VA_ARGS__;                              \
        EXPECT_EQ(std::string(ours, sizeof ours), std::string(host, sizeof host)) \
            << #__VA_ARGS__;                                                    \
    } while (0)

TEST(DosFormat, TheCoresConversionsAsTheHostsLibraryWritesThem)
{
    SAME_AS_HOST(64, "%s and %s", "one", "two");
    SAME_AS_HOST(64, "[%d] [%d] [%d]", 0, -1, INT_MIN);
    SAME_AS_HOST(64, "[%u] [%x] [%X] [%08x]", 4000000000u, 0xbeefu, 0xbeefu, 0x1fu);
    SAME_AS_HOST(64, "[%lld] [%lld] [%llu]", static_cast<long long>(INT64_MIN), 1234567890123ll, ~0ull);
    SAME_AS_HOST(64, "[%ld] [%lu] [%zu]", -70000l, 70000ul, static_cast<size_t>(42));
    SAME_AS_HOST(64, "[%02lld:%02lld] [%03lld] [%04lld] [%7lld]", 5ll, 59ll, 7ll, -12ll, 99ll);
    SAME_AS_HOST(64, "[%5d] [%-5d] [%05d] [%+d] [% d]", 42, 42, -42, 42, 42);
    SAME_AS_HOST(64, "[%.3d] [%8.3d] [%-8.3d]", 7, -7, 7);
    SAME_AS_HOST(64, "[%c%c] [%3c] [%-3c]", 'o', 'k', 'x', 'y');
    SAME_AS_HOST(64, "[%.3s] [%.*s] [%.100s] [%10s] [%-10s]", "abcdef", 2, "abcdef", "ab", "right", "left");
    SAME_AS_HOST(64, "[%*d] [%-*d] [%*s]", 6, 1, 6, 2, -6, "neg");
    SAME_AS_HOST(64, "100%% [%%d]");
    SAME_AS_HOST(64, "%s", "");
}

TEST(DosFormat, CutToTheBufferWithTheWholeCountReturned)
{
    SAME_AS_HOST(5, "%s", "longer than five");
    SAME_AS_HOST(5, "%d", 123456);
    SAME_AS_HOST(1, "%s", "nothing fits");
    SAME_AS_HOST(6, "ab%sd", "c");
    SAME_AS_HOST(0, "%s", "no buffer at all");
}

TEST(DosDivision, SixtyFourBitsAsTheCompilerDividesThem)
{
    const uint64_t unsigned_cases[][2] = {
        {0, 1}, {1, 1}, {7, 2}, {~0ull, 1}, {~0ull, ~0ull}, {~0ull, 3}, {1ull << 63, 10},
        {1000000000000ull, 86400}, {12345, 67890}, {0xffffffffull, 0x10000ull}, {0x123456789abcdefull, 0xfedcbaull},
    };
    for (const auto& c : unsigned_cases) {
        EXPECT_EQ(dos_udivdi3(c[0], c[1]), c[0] / c[1]) << c[0] << " / " << c[1];
        EXPECT_EQ(dos_umoddi3(c[0], c[1]), c[0] % c[1]) << c[0] << " % " << c[1];
    }
    const int64_t signed_cases[][2] = {
        {-7, 2}, {7, -2}, {-7, -2}, {INT64_MIN + 1, 3}, {INT64_MAX, -1}, {-86401, 86400}, {0, -5}, {-1, 1000},
    };
    for (const auto& c : signed_cases) {
        EXPECT_EQ(dos_divdi3(c[0], c[1]), c[0] / c[1]) << c[0] << " / " << c[1];
        EXPECT_EQ(dos_moddi3(c[0], c[1]), c[0] % c[1]) << c[0] << " % " << c[1];
        int64_t rem = 0;
        EXPECT_EQ(dos_divmoddi4(c[0], c[1], &rem), c[0] / c[1]);
        EXPECT_EQ(rem, c[0] % c[1]);
    }
}

TEST(DosStrings, TheSearchesAndCopiesTheCoreCallsAsTheHostsDo)
{
    const char* s = "ferry s NOTE.TXT";
    EXPECT_EQ(dos_strchr(s, 'N'), std::strchr(s, 'N'));
    EXPECT_EQ(dos_strchr(s, 0), s + std::strlen(s));
    EXPECT_EQ(dos_strrchr(s, 'T'), std::strrchr(s, 'T'));
    EXPECT_EQ(dos_strrchr(s, 'q'), nullptr);
    EXPECT_EQ(dos_strstr(s, "NOTE"), std::strstr(s, "NOTE"));
    EXPECT_EQ(dos_strstr(s, ""), s);
    EXPECT_EQ(dos_strstr(s, "NOTES"), nullptr);
    EXPECT_EQ(dos_strpbrk(s, "*?."), std::strpbrk(s, "*?."));
    EXPECT_EQ(dos_strspn(s, "efry"), std::strspn(s, "efry"));
    EXPECT_EQ(dos_strcspn(s, " "), std::strcspn(s, " "));
    EXPECT_LT(dos_strcmp("NOTE", "NOTE.TXT"), 0);
    EXPECT_GT(dos_strcmp("\xe3", "a"), 0);  // as unsigned characters, Shift-JIS lead bytes too
    EXPECT_EQ(dos_strncmp("NOTE.TXT", "NOTE.DOC", 5), 0);
    char overlap[] = "abcdef";
    dos_memmove(overlap + 2, overlap, 4);
    EXPECT_STREQ(overlap, "ababcd");
    char back[] = "abcdef";
    dos_memmove(back, back + 2, 4);
    EXPECT_STREQ(back, "cdefef");
    char* end = nullptr;
    EXPECT_EQ(dos_strtol("38400", &end, 10), 38400);
    EXPECT_EQ(*end, 0);
    EXPECT_EQ(dos_strtol("96OO", &end, 10), 96);
    EXPECT_STREQ(end, "OO");
}

// Seconds since 1970 of a UTC calendar time, by the host's library.
int64_t utc(int year, int month, int day, int hour, int minute, int second)
{
    std::tm t = {};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    return static_cast<int64_t>(timegm(&t));
}

TEST(DosTimes, SecondsAndDosFieldsBothWays)
{
    struct Case {
        int64_t seconds;
        int64_t kept;  // what the fields give back: even seconds, within 1980..2107
    } cases[] = {
        {utc(1980, 1, 1, 0, 0, 0), utc(1980, 1, 1, 0, 0, 0)},
        {utc(2000, 2, 29, 12, 30, 58), utc(2000, 2, 29, 12, 30, 58)},
        {utc(2026, 12, 21, 23, 59, 59), utc(2026, 12, 21, 23, 59, 58)},
        {utc(2100, 3, 1, 0, 0, 1), utc(2100, 3, 1, 0, 0, 0)},
        {utc(2107, 12, 31, 23, 59, 58), utc(2107, 12, 31, 23, 59, 58)},
        {utc(1979, 12, 31, 23, 59, 59), utc(1980, 1, 1, 0, 0, 0)},
        {0, utc(1980, 1, 1, 0, 0, 0)},
        {utc(2108, 1, 1, 0, 0, 0), utc(2107, 12, 31, 23, 59, 58)},
    };
    for (const Case& c : cases) {
        uint16_t date = 0, time = 0;
        dos_time_fields(c.seconds, &date, &time);
        EXPECT_EQ(dos_time_seconds(date, time), c.kept) << c.seconds;
    }
    // The fields themselves, as DOS packs them.
    uint16_t date = 0, time = 0;
    dos_time_fields(utc(2026, 12, 21, 16, 40, 24), &date, &time);
    EXPECT_EQ(date, (2026 - 1980) << 9 | 12 << 5 | 21);
    EXPECT_EQ(time, 16 << 11 | 40 << 5 | 12);
}

// A DOS stamp: the date and time fields as DOS packs them.
uint16_t dos_date(int year, int month, int day) { return static_cast<uint16_t>((year - 1980) << 9 | month << 5 | day); }
uint16_t dos_clock(int hour, int minute, int second)
{
    return static_cast<uint16_t>(hour << 11 | minute << 5 | second / 2);
}

// DOS keeps local time: TZ says the zone, and the file's stamp is that
// zone's time; without a TZ, or with one that is no zone, it is UTC.
TEST(DosTimes, StampsAreLocalTimeInTheZoneTzNames)
{
    const struct {
        const char* tz;
        int valid;
        int32_t west;
        uint16_t date, time;
        int64_t utc;
    } cases[] = {
        {nullptr, 0, 0, dos_date(2026, 12, 21), dos_clock(16, 40, 24), utc(2026, 12, 21, 16, 40, 24)},
        {"JST-9", 1, -9 * 3600, dos_date(2026, 12, 22), dos_clock(1, 40, 24), utc(2026, 12, 21, 16, 40, 24)},
        {"IST-5:30", 1, -(5 * 3600 + 30 * 60), dos_date(2026, 6, 1), dos_clock(5, 29, 58), utc(2026, 5, 31, 23, 59, 58)},
        {"NST+3:30", 1, 3 * 3600 + 30 * 60, dos_date(2026, 6, 1), dos_clock(0, 0, 0), utc(2026, 6, 1, 3, 30, 0)},
        {"EST5EDT", 1, 5 * 3600, dos_date(2026, 7, 4), dos_clock(12, 0, 0), utc(2026, 7, 4, 17, 0, 0)},  // no summer shift
        {"EST5EDT,M3.2.0,M11.1.0", 1, 5 * 3600, dos_date(2026, 1, 1), dos_clock(0, 0, 0), utc(2026, 1, 1, 5, 0, 0)},
        {"GMT0BST", 1, 0, dos_date(2000, 2, 29), dos_clock(23, 59, 58), utc(2000, 2, 29, 23, 59, 58)},
        {"CET-1 ", 1, -3600, dos_date(2027, 1, 1), dos_clock(0, 30, 0), utc(2026, 12, 31, 23, 30, 0)},
        // The year and the day turn over: DOS's first day is the last of 1979 in UTC.
        {"JST-9", 1, -9 * 3600, dos_date(1980, 1, 1), dos_clock(0, 0, 0), utc(1979, 12, 31, 15, 0, 0)},
        {"HST10", 1, 10 * 3600, dos_date(2024, 12, 31), dos_clock(20, 0, 0), utc(2025, 1, 1, 6, 0, 0)},
        {"LINT-14", 1, -14 * 3600, dos_date(2024, 3, 1), dos_clock(13, 59, 58), utc(2024, 2, 29, 23, 59, 58)},
        // Not a zone: taken as UTC.
        {"JST", 0, 0, dos_date(2026, 12, 21), dos_clock(16, 40, 24), utc(2026, 12, 21, 16, 40, 24)},
        {"-9", 0, 0, dos_date(2026, 12, 21), dos_clock(16, 40, 24), utc(2026, 12, 21, 16, 40, 24)},
        {"JS-9", 0, 0, dos_date(2026, 12, 21), dos_clock(16, 40, 24), utc(2026, 12, 21, 16, 40, 24)},
        {"JST-25", 0, 0, dos_date(2026, 12, 21), dos_clock(16, 40, 24), utc(2026, 12, 21, 16, 40, 24)},
        {"JST-9:60", 0, 0, dos_date(2026, 12, 21), dos_clock(16, 40, 24), utc(2026, 12, 21, 16, 40, 24)},
        {"JST-9x", 0, 0, dos_date(2026, 12, 21), dos_clock(16, 40, 24), utc(2026, 12, 21, 16, 40, 24)},
        {"", 0, 0, dos_date(2026, 12, 21), dos_clock(16, 40, 24), utc(2026, 12, 21, 16, 40, 24)},
    };
    for (const auto& c : cases) {
        const char* tz = c.tz ? c.tz : "(none)";
        int32_t west = 12345;
        EXPECT_EQ(dos_zone_west(c.tz, &west), c.valid) << tz;
        EXPECT_EQ(west, c.west) << tz;
        EXPECT_EQ(dos_stamp_utc(c.date, c.time, west), c.utc) << tz;
        // And back: the time set on a file is the stamp read.
        uint16_t date = 0, time = 0;
        dos_stamp_of_utc(c.utc, west, &date, &time);
        EXPECT_EQ(date, c.date) << tz;
        EXPECT_EQ(time, c.time) << tz;
    }
}

TEST(DosNames, APartFileHasAnEightThreeNameOnTheDisk)
{
    const struct {
        const char* core;
        const char* disk;
    } cases[] = {
        {"NOTE.TXT.part", "NOTE.TX$"},
        {"NOTE.TX.part", "NOTE.TX$"},
        {"A.B.part", "A.B$$"},
        {"README.part", "README.$$$"},
        {"NOTE.TXT", "NOTE.TXT"},
        {"PART", "PART"},
        {".part", ".part"},
    };
    for (const auto& c : cases) {
        char out[32];
        EXPECT_STREQ(dos_disk_name(c.core, out, sizeof out), c.disk) << c.core;
    }
}

}  // namespace

namespace {

// The cut depends on the name alone: the same long name makes the same 8.3
// name each time (so a resent one finds the file it made, and the question
// about it is asked), and long names that cut to the same stem part.
TEST(DosNames, ALongNameIsCutToEightThreeTheSameWayEachTime)
{
    const struct {
        const char* sent;
        const char* made;
        int changed;
    } cases[] = {
        {"NOTE.TXT", "NOTE.TXT", 0},
        {"note.txt", "NOTE.TXT", 0},  // DOS folds the case itself
        {"Other.Txt", "OTHER.TXT", 0},
        {"longfilename.txt", "LON~5716.TXT", 1},
        {"longfilename-first.txt", "LON~4BDD.TXT", 1},
        {"longfilename-second.txt", "LON~ED62.TXT", 1},
        {"report.markdown", "REP~66C9.MAR", 1},
        {"makefile_linux", "MAK~61B1", 1},
        {"archive.tar.gz", "ARC~B129.GZ", 1},
        {"a.b.c.d", "A_B~FF04.D", 1},
        // Shift-JIS: a double-byte character that would end past the three
        // bytes of the stem stays out whole.
        {"\x93\xfa\x96\x7b\x8c\xea\x83\x74\x83\x40.txt", "\x93\xfa~B21F.TXT", 1},
        {"a\x93\xfa\x96\x7b\x8c\xea\x83\x74", "A\x93\xfa~028A", 1},
        // A trail byte that is a backslash stays itself.
        {"\x83\x5c.txt", "\x83\x5c.TXT", 0},
        {"a+b c[1].txt", "A_B~9795.TXT", 1},
        {".profile", "_~6839.PRO", 1},
        // The receiver's numbered names, and a typed one, take the same rule.
        {"NOTES.TXT.1", "NOT~00A2.1", 1},
        {"NOTES.TXT.2", "NOT~016B.2", 1},
        {"LON~ED62.TXT.1", "LON~061D.1", 1},
    };
    for (const auto& c : cases) {
        char out[13];
        EXPECT_EQ(dos_fit_83(c.sent, out), c.changed) << c.sent;
        EXPECT_STREQ(out, c.made) << c.sent;
    }
}

}  // namespace

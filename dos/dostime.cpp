// DOS's dates and times (two-second steps from 1980 to 2107) as the
// seconds since 1970 the core counts, and back; the calendar's days by the
// civil-from-days rule, proleptic Gregorian.
#include "dos/dos.h"

int64_t dos_days_from_civil(int y, unsigned m, unsigned d)
{
    y -= m <= 2;
    const int era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return static_cast<int64_t>(era) * 146097 + static_cast<int64_t>(doe) - 719468;
}

int64_t dos_time_seconds(uint16_t date, uint16_t time)
{
    const int year = 1980 + (date >> 9);
    const unsigned month = (date >> 5) & 15, day = date & 31;
    const int64_t days = dos_days_from_civil(year, month ? month : 1, day ? day : 1);
    return days * 86400 + (time >> 11) * 3600 + ((time >> 5) & 63) * 60 + (time & 31) * 2;
}

void dos_time_fields(int64_t seconds, uint16_t* date, uint16_t* time)
{
    // DOS dates run from 1980 to 2107; times outside are held at the ends.
    const int64_t lowest = 315532800, highest = 4354819198ll;
    if (seconds < lowest)
        seconds = lowest;
    if (seconds > highest)
        seconds = highest;
    int64_t days = seconds / 86400;
    const int32_t rest = static_cast<int32_t>(seconds - days * 86400);
    days += 719468;
    const int32_t era = static_cast<int32_t>(days / 146097);
    const uint32_t doe = static_cast<uint32_t>(days - static_cast<int64_t>(era) * 146097);
    const uint32_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const uint32_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const uint32_t mp = (5 * doy + 2) / 153;
    const uint32_t d = doy - (153 * mp + 2) / 5 + 1;
    const uint32_t m = mp < 10 ? mp + 3 : mp - 9;
    const int32_t y = static_cast<int32_t>(yoe) + era * 400 + (m <= 2);
    *date = static_cast<uint16_t>((y - 1980) << 9 | m << 5 | d);
    *time = static_cast<uint16_t>((rest / 3600) << 11 | ((rest / 60) % 60) << 5 | (rest % 60) / 2);
}

// The letters of a zone's name: three at least.
static const char* zone_name(const char* p)
{
    const char* start = p;
    while ((*p >= 'A' && *p <= 'Z') || (*p >= 'a' && *p <= 'z'))
        ++p;
    return p - start >= 3 ? p : nullptr;
}

// One to two digits, at most most; the end of them, or null.
static const char* zone_number(const char* p, int most, int* value)
{
    int n = 0, digits = 0;
    for (; *p >= '0' && *p <= '9' && digits < 2; ++p, ++digits)
        n = n * 10 + (*p - '0');
    *value = n;
    return digits && n <= most ? p : nullptr;
}

int dos_zone_west(const char* tz, int32_t* west)
{
    *west = 0;
    const char* p = tz ? zone_name(tz) : nullptr;
    if (!p)
        return 0;
    const int sign = *p == '-' ? -1 : 1;
    if (*p == '-' || *p == '+')
        ++p;
    int hours = 0, minutes = 0, seconds = 0;
    p = zone_number(p, 24, &hours);
    if (p && *p == ':')
        p = zone_number(p + 1, 59, &minutes);
    if (p && *p == ':')
        p = zone_number(p + 1, 59, &seconds);
    if (!p)
        return 0;
    // A daylight name may follow, and rules after it; standard time is
    // kept all year. Blanks at the end are a batch file's.
    const char* daylight = zone_name(p);
    if (!daylight) {
        while (*p == ' ')
            ++p;
        if (*p)
            return 0;
    }
    *west = sign * (hours * 3600 + minutes * 60 + seconds);
    return 1;
}

int64_t dos_stamp_utc(uint16_t date, uint16_t time, int32_t west) { return dos_time_seconds(date, time) + west; }

void dos_stamp_of_utc(int64_t seconds, int32_t west, uint16_t* date, uint16_t* time)
{
    dos_time_fields(seconds - west, date, time);
}

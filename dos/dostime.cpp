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

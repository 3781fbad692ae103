// The existing-file rule, apart from the file system so that its table can
// be read and tested on its own.
#include "transfer/existing.h"

#include <cstdio>
#include <cstring>

int existing_policy_named(const char* value)
{
    static const char* const names[] = {"ask", "skip", "overwrite", "rename", "backup", "update"};
    if (!value || !*value)
        return existing_ask;
    for (int i = 0; i < static_cast<int>(sizeof names / sizeof names[0]); ++i)
        if (std::strcmp(value, names[i]) == 0)
            return i;
    return -1;
}

ExistingAction existing_action(int policy, int overwrite_option, int sender_newer)
{
    if (overwrite_option)
        return act_overwrite;
    switch (policy) {
    case existing_skip:
        return act_skip;
    case existing_overwrite:
        return act_overwrite;
    case existing_rename:
        return act_rename;
    case existing_backup:
        return act_backup;
    case existing_update:
        // Without the sender's time nothing shows it newer.
        return sender_newer > 0 ? act_overwrite : act_skip;
    default:
        return act_ask;
    }
}

ExistingAction existing_answer(const char* answer)
{
    switch (answer[0]) {
    case '\0':
    case 'y':
    case 'Y':
        return act_overwrite;
    case 'n':
    case 'N':
        return act_new_name;
    case 's':
    case 'S':
        return act_skip;
    default:
        return act_ask;
    }
}

// The date and time of a count of seconds since 1970, in UTC: the core
// knows no time zone, and the screen says which one it is.
static void utc_text(int64_t t, char* out, size_t size)
{
    int64_t days = t / 86400, secs = t % 86400;
    if (secs < 0) {
        secs += 86400;
        --days;
    }
    // Days to a civil date, years counted from March so that a leap day
    // ends its year.
    days += 719468;
    const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const int64_t doe = days - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    const int64_t day = doy - (153 * mp + 2) / 5 + 1;
    const int64_t month = mp < 10 ? mp + 3 : mp - 9;
    const int64_t year = yoe + era * 400 + (month <= 2);
    std::snprintf(out, size, "%04lld-%02lld-%02lld %02lld:%02lld:%02lld UTC", static_cast<long long>(year),
                  static_cast<long long>(month), static_cast<long long>(day), static_cast<long long>(secs / 3600),
                  static_cast<long long>(secs / 60 % 60), static_cast<long long>(secs % 60));
}

void existing_describe(char* out, int size, int64_t here_size, int64_t here_time, int64_t sender_size,
                       int has_sender_time, int64_t sender_time)
{
    char here[80], there[96] = "";
    utc_text(here_time, here, sizeof here);
    if (has_sender_time) {
        char when[80];
        utc_text(sender_time, when, sizeof when);
        std::snprintf(there, sizeof there, " %s", when);
    }
    std::snprintf(out, static_cast<size_t>(size), "..Here: %lld bytes %s; coming: %lld bytes%s; s skips it",
                  static_cast<long long>(here_size), here, static_cast<long long>(sender_size), there);
}

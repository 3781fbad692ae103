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

static void local_time_text(time_t t, char* out, size_t size)
{
    struct tm tm;
    if (!localtime_r(&t, &tm) || std::strftime(out, size, "%Y-%m-%d %H:%M:%S", &tm) == 0)
        std::snprintf(out, size, "?");
}

void existing_describe(char* out, int size, int64_t here_size, time_t here_time, int64_t sender_size,
                       int has_sender_time, time_t sender_time)
{
    char here[32], there[40] = "";
    local_time_text(here_time, here, sizeof here);
    if (has_sender_time) {
        there[0] = ' ';
        local_time_text(sender_time, there + 1, sizeof there - 1);
    }
    std::snprintf(out, static_cast<size_t>(size), "..Here: %lld bytes %s; coming: %lld bytes%s; s skips it",
                  static_cast<long long>(here_size), here, static_cast<long long>(sender_size), there);
}

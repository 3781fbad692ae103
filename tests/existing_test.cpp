// The rule for a received file whose name is taken: the FERRY_EXISTING
// values, the answers to the question, and the action the two give.
#include <gtest/gtest.h>

#include <string>

#include "transfer/existing.h"

TEST(Existing, PolicyNames)
{
    const struct {
        const char* value;
        int policy;
    } rows[] = {
        {nullptr, existing_ask},      {"", existing_ask},          {"ask", existing_ask},
        {"skip", existing_skip},      {"overwrite", existing_overwrite}, {"rename", existing_rename},
        {"backup", existing_backup},  {"update", existing_update},
        // Only the words themselves: no case folding, no prefixes, no blanks.
        {"Skip", -1},                 {"over", -1},                {"skip ", -1},
        {"o", -1},                    {"keep", -1},
    };
    for (const auto& row : rows)
        EXPECT_EQ(existing_policy_named(row.value), row.policy) << (row.value ? row.value : "(unset)");
}

TEST(Existing, ActionOfEachPolicy)
{
    // policy | o given | sender newer (-1: no time came) | action
    const struct {
        int policy, overwrite, newer;
        ExistingAction action;
    } rows[] = {
        {existing_ask, 0, -1, act_ask},
        {existing_ask, 0, 1, act_ask},
        {existing_skip, 0, 1, act_skip},
        {existing_overwrite, 0, -1, act_overwrite},
        {existing_rename, 0, 0, act_rename},
        {existing_backup, 0, 0, act_backup},
        {existing_update, 0, 1, act_overwrite},
        {existing_update, 0, 0, act_skip},
        {existing_update, 0, -1, act_skip},
        // o overwrites, whatever the setting says.
        {existing_ask, 1, -1, act_overwrite},
        {existing_skip, 1, 0, act_overwrite},
        {existing_rename, 1, 0, act_overwrite},
        {existing_backup, 1, 0, act_overwrite},
        {existing_update, 1, 0, act_overwrite},
    };
    for (const auto& row : rows)
        EXPECT_EQ(existing_action(row.policy, row.overwrite, row.newer), row.action)
            << "policy " << row.policy << " o " << row.overwrite << " newer " << row.newer;
}

TEST(Existing, Answers)
{
    const struct {
        const char* answer;
        ExistingAction action;
    } rows[] = {
        {"", act_overwrite},  {"y", act_overwrite}, {"Y", act_overwrite}, {"yes", act_overwrite},
        {"n", act_new_name},  {"N", act_new_name},  {"no", act_new_name},
        {"s", act_skip},      {"S", act_skip},      {"skip", act_skip},
        {"x", act_ask},       {" y", act_ask},      {"?", act_ask},
    };
    for (const auto& row : rows)
        EXPECT_EQ(existing_answer(row.answer), row.action) << '"' << row.answer << '"';
}

TEST(Existing, TheLineBeforeTheQuestion)
{
    char line[160];
    existing_describe(line, sizeof line, 3, 981173106, 2256, 0, 0);
    EXPECT_STREQ(line, "..Here: 3 bytes 2001-02-03 04:05:06 UTC; coming: 2256 bytes; s skips it");
    existing_describe(line, sizeof line, 3, 981173106, 5000000000LL, 1, 981259506);
    EXPECT_STREQ(line, "..Here: 3 bytes 2001-02-03 04:05:06 UTC; coming: 5000000000 bytes 2001-02-04 04:05:06 UTC; s skips it");
}

// The calendar, where it is easy to get wrong: leap days, the century
// rules, the last second of a day, and before 1970.
TEST(Existing, TimesInUtc)
{
    const struct {
        int64_t seconds;
        const char* text;
    } rows[] = {
        {0, "1970-01-01 00:00:00 UTC"},
        {86399, "1970-01-01 23:59:59 UTC"},
        {951782400, "2000-02-29 00:00:00 UTC"},
        {951868800, "2000-03-01 00:00:00 UTC"},
        {4107542400, "2100-03-01 00:00:00 UTC"},  // 2100 has no 29 February
        {4107456000, "2100-02-28 00:00:00 UTC"},
        {-1, "1969-12-31 23:59:59 UTC"},
        {-2208988800, "1900-01-01 00:00:00 UTC"},
        {253402300799, "9999-12-31 23:59:59 UTC"},
    };
    for (const auto& row : rows) {
        char line[160];
        existing_describe(line, sizeof line, 0, row.seconds, 0, 0, 0);
        EXPECT_EQ(std::string(line), std::string("..Here: 0 bytes ") + row.text + "; coming: 0 bytes; s skips it")
            << row.seconds;
    }
}

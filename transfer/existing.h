// What the receiver does with a file whose name is taken already: the
// FERRY_EXISTING setting, the answers to the overwrite question, and the
// rule that turns them into one action.
#pragma once

#include <cstdint>

struct Session;

enum ExistingPolicy {
    existing_ask,        // the question; no one to answer: the same file kept, else NAME.1
    existing_skip,
    existing_overwrite,
    existing_rename,     // the new one as NAME.1, NAME.2, ...
    existing_backup,     // the old one as NAME.1, ..., the new one takes the name
    existing_update,     // only a newer file replaces, else skipped
};

enum ExistingAction {
    act_ask,
    act_overwrite,
    act_new_name,        // "Enter new name ?"
    act_rename,
    act_backup,
    act_skip,
    act_same_or_rename,  // no one to answer: skipped when it is the same file, else NAME.1
};

// The policy a FERRY_EXISTING value names (unset or empty: ask), or -1.
int existing_policy_named(const char* value);

// The policy, the o option (which overwrites whatever the policy says) and
// what is known of the times: sender_newer is 1 when the sender's time is
// later than the file's here, 0 when not, -1 when the sender sent none.
ExistingAction existing_action(int policy, int overwrite_option, int sender_newer);

// An answer to the overwrite question: y (or an empty one) overwrites, n
// asks for a new name, s skips, in either case; act_ask for anything else.
ExistingAction existing_answer(const char* answer);

// The line shown before the question: both sizes, and both times (seconds
// since 1970) where known, in UTC.
void existing_describe(char* out, int size, int64_t here_size, int64_t here_time, int64_t sender_size,
                       int has_sender_time, int64_t sender_time);

// The receiver's file there, offered to the sender whole as held bytes
// (transfer/receiver_files.cpp; ReceiverState::same_file): the sender's
// start record says whether it is the same (receive_same_taken: nothing is
// written) or not (receive_not_same: the new one goes under the first free
// name NAME.1, ...).
void receive_same_taken(Session& s);
void receive_not_same(Session& s);

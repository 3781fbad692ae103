// FERRY_LOG: a record of the conversation on the line, for someone looking
// for a fault with the original program at the other end. One line for each
// line sent or received (the time since the start, the direction, what it
// decodes to) and one for each failed try, time-out and resend.
#pragma once
#include <cstdint>

#include "packet/link.h"
#include "packet/packet.h"

// The log is the link's (link.log), in the platform's log file
// (base/services.h). Opens it (appending). Returns 0, or -1 with why (when
// not null) set to the reason in words.
int log_open(Link& link, const char* path, const char** why = nullptr);
void log_close(Link& link);
int log_enabled(Link& link);

// A line this end sent (text without its CR), decoded in the coding in
// force (seven_bit) or, failing that, the other one.
void log_sent(Link& link, const char* text, int seven_bit);
// A line received and what receive_packet made of it in the coding it read
// (seven_bit): the payload length, bad_check or timed_out.
void log_received(Link& link, const char* text, int16_t result, const Packet& packet, int seven_bit);
// A fast frame sent ('>') or received ('<'), or a line that is none (frame
// null).
void log_fast(Link& link, char direction, const char* text, const uint8_t* frame, int n);
// Anything else worth a line: a failed try, a resend, a mend at work.
void log_event(Link& link, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// What is ending the run, from the place that ends it (link.log.cause; the
// first one said stays): the log's abort line gives it. Kept with no log open.
void log_abort_cause(Link& link, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// The packet room's part of a run: the line port in force and the state of
// the line over it (what was read and not yet used, the last lines, the
// log). Each routine of the packet room takes it; the run owns one.
#pragma once
#include "base/sizes.h"
#include <cstdint>
#include <cstdio>

#include "base/base.h"
#include "packet/channel.h"
#include "packet/fastcode.h"

enum { staging_bytes = 512 };

// Characters taken from the channel and not yet consumed. Never cleared: what
// follows a line's CR starts the next line.
struct LineState {
    uint8_t staging[staging_bytes];
    int16_t count;  // unread characters; 0 or less means empty
    int16_t next;   // position of the next unread character
    int16_t held;   // characters of receive_packet's line read before a quiet return
    int16_t fast_held;  // the same for receive_fast's line
    // A line that could not go: the peer took nothing for the line wait,
    // which the next wait counts as the time-out it already was.
    int16_t send_failed;
};

// FERRY_LOG's file, when it is open: the platform's handle (base/services.h).
struct LineLog {
    void* file;
    int64_t start_ms;
    uint8_t decoded[fast_frame_limit];  // a frame decoded for its line
    char piece[size_text_piece];  // a line formatted, to be handed to the platform's file
    // What ended the run, said where it ended when the abort code alone would
    // not tell (a disk error ends as a user abort does); the first one stays.
    char cause[192];
};

// The line as the run asked for it (--line and --speed, else FERRY_LINE and
// FERRY_SPEED; null for the platform's default), and as the platform opened
// it (its name, and the date then), for the screen and the log.
struct LineName {
    const char* asked;
    const char* speed;
    char name[256];
    char opened_at[40];
};

// What has come from the other end: lines that read and lines that did not,
// and whether the screen has named the line after a silent line wait.
struct LineHeard {
    int32_t lines;
    int32_t bad;
    int told;
};

struct Link {
    // The run's bottom part (the session's): options, mends, services,
    // console and abort point, for the room's routines.
    Base* base;
    // The line port: its table and the platform's state it works on.
    const SerialChannel* port;
    void* ctx;
    LineState state;
    char packet_line[fast_line_limit + 1];  // a fast line too, when long lines are read whole
    int packet_lines_whole;
    char fast_line[fast_line_limit + 1];
    const char* last_read;
    uint8_t out[fast_line_limit + 2];  // a line and its CR, written at once
    LineLog log;
    LineName line;
    LineHeard heard;
};

// As at program start: no port, nothing read, no log.
void link_init(Link& link);

// The receiving side: the offer, ACK and NAK, block reception with early
// blocks held until their turn, and the file operations and naming of the
// file loop (receive_files, in files.h).
#pragma once
#include <cstdint>

#include "packet/packet.h"

// Settings of the receiving side, fixed at the start of receive_files.
struct ReceiverState {
    char download_dir[1024];  // DOWNDIR, or empty when it is unset or empty
    int download_dir_cut;     // DOWNDIR did not fit: no path under it fits either
    // A file has ended in this run, and the number of the empty block of the
    // last one (receive_files keeps both): lines of that file's exchange may
    // still come while the next header is awaited.
    int file_ended;
    int last_empty_block;
};
extern ReceiverState receiver;
// Back to the state at program start (tests).
void reset_receiver_state();

// Block reception (one exchange per file).
void receiver_handshake();
void send_reply(char letter);
int16_t receive_block(Packet& packet);

// File operations. create_for_receive refuses, for a path made from a name
// off the line (typed == 0), anything but a regular file at the last
// component: a symlink or a device planted there is not written through.
int create_for_receive(const char* path, int typed = 0);
int file_absent(const char* path);
int write_chunk(const uint8_t* bytes, int n);
void sanitize_name(char* name);

// Naming. All paths are at most 255 characters; longer ones are refused
// (the functions return -1), never cut.
enum { path_limit = 255 };
// The text after the last ':', '/' or '\\' of name.
const char* last_part(const char* name);
// dir and name joined as "%s%s" when dir ends with ':', '/' or '\\', else
// "%s/%s"; just name when dir is empty. Returns 0, or -1 when the result is
// longer than path_limit: out then holds as much of it as fits its size, for
// the message.
int join_path(char* out, int size, const char* dir, const char* name);
// The local path for a header name: last part, sanitized, joined under
// DOWNDIR. Returns 0, or -1 when it would not name a file inside the download
// directory (an empty last part, ".", "..", control characters) or does not
// fit; out then holds the path to show in the refusal.
int local_path(const char* header_name, char* out, int size);
// Room for a path being made, so a refused one can be shown whole.
enum { path_scratch = 1024 };
// text with control characters shown as '?', for the console.
void printable_copy(const char* text, char* out, int size);

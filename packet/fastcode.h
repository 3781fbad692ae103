// The fast mode's line coding (doc/fast-mode.md): a frame of bytes, its last
// four a CRC-32 of the rest, travels as one line of characters ended by CR.
// The line uses 251 of the 256 character values: never NUL (the line reader
// drops it), CR (it ends the line), XON and XOFF (flow control) or 0xFF
// (a telnet server's escape). Each group of up to 280 frame bytes, read as a
// big-endian number, is written as one more digit than it has bytes in base
// 251, so a frame costs 1/280 more characters than it has bytes.
#pragma once
#include "base/sizes.h"
#include <cstddef>
#include <cstdint>

enum : int {
    fast_group_bytes = 280,   // frame bytes per group
    fast_group_chars = 281,   // characters of a whole group
    fast_alphabet = 251,
    fast_crc_bytes = 4,
    fast_line_limit = size_fast_line,   // the longest fast line read as one line
    fast_frame_limit = size_fast_frame,  // the longest frame, its CRC included
};

// The characters a frame byte group may use, in the order of their digits.
uint8_t fast_digit_char(int digit);
// The digit of a line character, or -1 for one that is never sent.
int fast_char_digit(uint8_t c);

// Characters for n frame bytes.
inline int fast_line_chars(int n) { return n + (n + fast_group_bytes - 1) / fast_group_bytes; }

// CRC-32 as Ethernet and zip have it (reflected polynomial 0xEDB88320,
// register from all ones, complemented at the end): 0xCBF43926 over the
// nine digits 1 to 9. crc32_update continues one over more bytes: start with
// crc32_start() and end with crc32_finish().
uint32_t crc32_bytes(const uint8_t* bytes, size_t n);
inline uint32_t crc32_start() { return 0xffffffffu; }
uint32_t crc32_update(uint32_t reg, const uint8_t* bytes, size_t n);
inline uint32_t crc32_finish(uint32_t reg) { return reg ^ 0xffffffffu; }

// Appends the CRC-32 of frame[0..n) to the frame (big-endian) and codes it
// into line, NUL-terminated, without CR. line must hold
// fast_line_chars(n + 4) + 1 characters. Returns the line's length.
int fast_encode(uint8_t* frame, int n, char* line);
// Decodes a line (NUL-terminated, without CR) into frame, which holds
// fast_frame_limit bytes. Returns the frame's length without its CRC, or -1
// when the line is no fast line or its CRC does not match.
int fast_decode(const char* line, uint8_t* frame);

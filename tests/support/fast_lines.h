// The fast mode's lines as a ferry at the other end sends them, built with
// the program's own coders; the program's state is put back after each.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

// A frame's line; the frame itself is left as it was (the coder appends the
// CRC to a copy).
std::string fast_frame_line(const uint8_t* frame, int n);
// Our receiver's offer (its four bytes and the item) for the exchange and
// verdict given, in the coding given; block, when not 0, the block size it
// offers in place of ours (a receiver with less memory).
std::string fast_offer_line(uint32_t exchange, uint8_t verdict, int seven, int block = 0);
// A fast sender's header for the exchange an offer line carries (*exchange
// set to it), in the coding the offer came in; "" when the line is no offer.
std::string fast_header_for(const std::string& offer, const char* name, int32_t size, uint32_t* exchange);

// Frames built by hand: bytes, and numbers and fields appended big-endian as
// the frames carry them.
using Bytes = std::vector<uint8_t>;
void add_u32(Bytes& b, uint32_t v);
void add_u64(Bytes& b, uint64_t v);
void add_field(Bytes& b, int type, const Bytes& value);

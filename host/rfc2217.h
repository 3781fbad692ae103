// The telnet line with the COM-PORT-OPTION on POSIX: the parser and the
// negotiation are the shared ones (lineio/telnet.h), run here over a
// connected descriptor.
#pragma once
#include <cstddef>
#include <cstdint>

#include "lineio/telnet.h"

namespace telnet {

// Negotiates on fd, connected to the server, within limit_ms milliseconds.
// baud 0 keeps the server's speed. Returns the speed in force, or -1 with
// why (cap bytes) saying what failed.
long negotiate(Parser& p, int fd, uint32_t baud, int limit_ms, char* why, size_t cap);

}  // namespace telnet

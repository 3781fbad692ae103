// The HOST:PORT of a tcp: or rfc2217: line, as every platform's line reads
// it: the port a number from 1 to 65535, the host before the last colon, an
// IPv6 address in brackets ([::1]) taken out of them.
#pragma once
#include <cstddef>

namespace lineio {

// Splits where into host (cap bytes) and *port (a pointer into where).
// form is the line's kind as FERRY_LINE spells it, for the message. Returns
// 0, or -1 with why (why_cap bytes) saying what is wrong.
int split_host_port(const char* where, const char* form, char* host, size_t cap, const char** port, char* why,
                    size_t why_cap);

}  // namespace lineio

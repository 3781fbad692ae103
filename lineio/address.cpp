/*
 * Splits HOST:PORT at the last colon, copying the host out without its brackets and leaving the
 * port as a pointer into the caller's string, which must therefore outlive it.
 */
#include "lineio/address.h"

#include <cstdio>
#include <cstring>

#include "lineio/telnet.h"

namespace lineio {

int split_host_port(const char* where, const char* form, char* host, size_t cap, const char** port, char* why,
                    size_t why_cap)
{
    const char* colon = std::strrchr(where, ':');
    // The system would take a larger number modulo 65536: another port.
    if (colon && colon[1] != '\0' && telnet::port_number(colon + 1) < 0) {
        std::snprintf(why, why_cap, "the port %.40s is not a number from 1 to 65535", colon + 1);
        return -1;
    }
    // The length is checked with the brackets still on: [::1]:23 has its colon at 5, so cap must
    // be at least 6.
    if (!colon || colon == where || colon[1] == '\0' || static_cast<size_t>(colon - where) >= cap) {
        std::snprintf(why, why_cap, "expected %s:HOST:PORT", form);
        return -1;
    }
    size_t n = static_cast<size_t>(colon - where);
    const char* h = where;
    if (n >= 2 && h[0] == '[' && h[n - 1] == ']') {  // [::1]
        ++h;
        n -= 2;
    }
    std::memcpy(host, h, n);
    host[n] = '\0';
    *port = colon + 1;
    return 0;
}

}  // namespace lineio

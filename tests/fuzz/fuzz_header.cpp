// Arbitrary header payloads: the header reader stays inside the payload and
// gives a NUL-terminated name that never holds more than the payload did.
#include <cstdint>
#include <cstring>

#include "packet/packet.h"
#include "transfer/protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 253)
        size = 253;
    // Only the payload is initialised; ASan/MSan-style poisoning is simulated by
    // filling the rest with a marker the reader must never copy into the name.
    Packet p;
    std::memset(p.raw, 0xA5, sizeof p.raw);
    p.length() = static_cast<uint8_t>(size);
    std::memcpy(p.payload(), data, size);
    HeaderInfo info;
    read_header(p, static_cast<int>(size), info);
    size_t name_len = std::strlen(info.name);
    if (name_len > size)
        __builtin_trap();
    if (!info.empty && std::memchr(info.name, 0xA5, name_len) && !std::memchr(data, 0xA5, size))
        __builtin_trap();
    return 0;
}

// Arbitrary header payloads: the header reader stays inside the payload and
// gives a NUL-terminated name that never holds more than the payload did; and
// the local path made from that name, under any download directory, is that
// directory and one plain file name in it, or refused.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "packet/packet.h"
#include "support/mem_channel.h"
#include "transfer/names.h"
#include "transfer/protocol.h"
#include "transfer/receiver.h"
#include "transfer/session.h"

static void check_local_path(const char* name)
{
    static const std::string dirs[] = {"", "down", "down/", "B:", "C:\\RECV", "/tmp/d\\", std::string(240, 'd')};
    Session& s = test_session();
    for (const std::string& dir : dirs) {
        std::snprintf(s.receiver.download_dir, sizeof s.receiver.download_dir, "%s", dir.c_str());
        s.receiver.download_dir_cut = 0;
        char path[path_scratch];
        if (local_path(s, name, path, sizeof path) < 0)
            continue;
        std::string prefix = dir;
        if (!dir.empty() && !std::strchr(":/\\", dir.back()))
            prefix += '/';
        const std::string made = path;
        if (made.size() > path_limit || made.compare(0, prefix.size(), prefix) != 0)
            __builtin_trap();  // not under the download directory, or too long
        const std::string file = made.substr(prefix.size());
        if (file.empty() || file == "." || file == ".." || file.find_first_of(":/") != std::string::npos)
            __builtin_trap();  // not one plain name inside it
        if (file[0] == '.' || file[0] == '-')
            __builtin_trap();  // a dot-file, or a name that reads as an option
        // A Shift-JIS character (a lead byte and its trail byte) stays whole,
        // whatever its trail byte; every other byte must be a safe one.
        for (size_t i = 0; i < file.size(); ++i) {
            const unsigned char c = static_cast<unsigned char>(file[i]);
            const unsigned char next = i + 1 < file.size() ? static_cast<unsigned char>(file[i + 1]) : 0;
            if (sjis_lead(c) && ((next >= 0x40 && next <= 0x7e) || (next >= 0x80 && next <= 0xfc))) {
                ++i;
                continue;
            }
            if (c < 0x20 || c == 0x7f || std::strchr(" ,<>?;*]~[\"`|\\", c))
                __builtin_trap();  // a character the name may not keep
        }
        if (file.find('.') != file.rfind('.'))
            __builtin_trap();
    }
}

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
    if (!info.empty)
        check_local_path(info.name);
    return 0;
}

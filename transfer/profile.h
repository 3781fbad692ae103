// What differs between the original protocol and the fast mode once a
// file's header is out (sender) or taken (receiver). The file loops are one;
// each exchange runs its data through the profile it agreed on.
#pragma once
#include <cstdint>

#include "transfer/protocol.h"

struct Session;

struct SendProfile {
    // Right after the header has gone: the switch of coding, and in the fast
    // mode the file's metadata and the receiver's answer. Returns 0, or -1
    // when the receiver will not take the file.
    int (*start)(Session& s, const char* local_name, int64_t size);
    // Waits until a block may go, and returns how many bytes it may carry.
    int (*room)(Session& s);
    void (*block)(Session& s, const uint8_t* data, int n);
    // The end of the file, once its last block has gone: the file is closed
    // and every block acknowledged. Returns the receiver's verdict (fast.h).
    int (*finish)(Session& s);
    // The number the block line shows before the next block.
    int32_t (*shown_block)(Session& s);
};
extern const SendProfile original_send, fast_send;

struct ReceiveProfile {
    // Right after the header has been taken: the switch of coding, and in the
    // fast mode the file's metadata.
    void (*start)(Session& s, const HeaderInfo& header);
    // The file is open: the fast mode tells the sender where to begin.
    void (*created)(Session& s);
    // The next bytes of the file in order, after acknowledging what came
    // before; 0 at the end of the file.
    int (*next)(Session& s, const uint8_t** data);
    // After the end: the check, the file put in place, the last reply.
    // Returns the verdict (fast.h).
    int (*finish)(Session& s);
};
extern const ReceiveProfile original_receive, fast_receive;

/*
 * Produces coded lines for tests by running the real encoders over hand-filled packets and frames.
 * The offer and header builders lend the shared test session's fast state the values they need,
 * encode, then restore the saved copy, so a transfer under way in that session is not disturbed.
 * The append helpers assemble raw frame bytes that can then be coded as a line.
 */
#include "support/fast_lines.h"

#include <cstring>

#include "packet/fastcode.h"
#include "packet/packet.h"
#include "support/mem_channel.h"
#include "transfer/fast.h"
#include "transfer/protocol.h"
#include "transfer/session.h"

std::string fast_frame_line(const uint8_t* frame, int n)
{
    static uint8_t room[fast_frame_limit];  // the CRC goes after the frame
    static char line[fast_line_limit + 1];
    // room must hold the n frame bytes and the CRC that fast_encode adds.
    std::memcpy(room, frame, static_cast<size_t>(n));
    fast_encode(room, n, line);
    return line;
}

std::string fast_offer_line(uint32_t exchange, uint8_t verdict, int seven, int block)
{
    Session& s = test_session();
    FastState& fast = s.fast;
    const FastState fast_was = fast;
    fast.exchange = exchange;
    fast.last_verdict = verdict;
    Packet packet;
    uint8_t* p = packet.payload();
    p[0] = 'W';
    p[1] = 4;
    p[2] = 'G';
    p[3] = 1;
    const int length = fast_offer_item(s, p, 4);
    if (block) {
        // After the marker: the version, the count, the exchange (3), the
        // verdict and the window (2), then the block size's two groups.
        p[13] = static_cast<uint8_t>(0x80 | (block >> 7));
        // Seven bits a group, high bit set: a block of 1024 gives 0x88 then 0x80. Two groups reach
        // 16383.
        p[14] = static_cast<uint8_t>(0x80 | (block & 0x7f));
    }
    char line[line_bytes];
    build_packet(test_session().base, packet, line, static_cast<uint16_t>(length), Control, seven, 0);
    fast = fast_was;
    return line;
}

std::string fast_header_for(const std::string& offer_text, const char* name, int32_t size, uint32_t* exchange)
{
    Session& s = test_session();
    FastState& fast = s.fast;
    Packet offer;
    const int seven = decode_six(offer_text.c_str(), offer) != 0;  // after a file, the coding it chose
    if ((seven && decode_seven(offer_text.c_str(), offer) != 0) || offer.kind() != Control)
        return "";
    FastPeer peer;
    fast_read_offer(offer.payload(), offer.length(), peer);
    if (!peer.offered)
        return "";
    *exchange = peer.exchange;
    const FastState fast_was = fast;
    // Set before the extension is built, since the exchange reaches it only through the session.
    fast.exchange = peer.exchange;
    Packet header;
    int length = make_header(header, name, size, 'b', 1, seven);
    length = fast_header_extension(s, header.payload(), length, max_payload(seven));
    char coded[line_bytes];
    build_packet(test_session().base, header, coded, static_cast<uint16_t>(length), Numbered, seven, 0);
    fast = fast_was;
    return coded;
}

void add_u32(Bytes& b, uint32_t v)
{
    uint8_t x[4];
    put_u32(x, v);
    b.insert(b.end(), x, x + 4);
}

void add_u64(Bytes& b, uint64_t v)
{
    uint8_t x[8];
    put_u64(x, v);
    b.insert(b.end(), x, x + 8);
}

// Type byte, length byte, then the value: three value bytes append five in all. The length is cut
// to one byte, so a value must stay within 255.
void add_field(Bytes& b, int type, const Bytes& value)
{
    b.push_back(static_cast<uint8_t>(type));
    b.push_back(static_cast<uint8_t>(value.size()));
    b.insert(b.end(), value.begin(), value.end());
}

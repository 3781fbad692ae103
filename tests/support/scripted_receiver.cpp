/*
 * Plays the receiving end of a transfer against the program under test, over the in-memory
 * channel. attach hooks the channel, so that each line the program writes reaches on_line and each
 * passing second reaches tick. A file starts with handshake, which sends the offer; its blocks
 * then go through take, which stores and acknowledges them, or through hold when they come early.
 * Bad lines and silence use up tries until the receiver gives up.
 */
#include "support/scripted_receiver.h"

#include <cstdlib>
#include <cstring>
#include <deque>

#include "base/console.h"

std::string rx_line(uint16_t kind, int block, const std::string& payload, int seven)
{
    Packet p;
    p.length() = static_cast<uint8_t>(payload.size());
    p.kind() = static_cast<uint8_t>(kind);
    // The number travels as one byte, so block 256 goes out as 0.
    p.block_byte() = kind == Numbered ? static_cast<uint8_t>(block) : 0;
    std::memcpy(p.payload(), payload.data(), payload.size());
    char line[line_bytes];
    if (seven)
        encode_seven(p, line);
    else
        encode_six(p, line);
    return line;
}

std::string rx_offer(int window, int flag, int seven)
{
    const char payload[4] = {'W', static_cast<char>(window), 'G', static_cast<char>(flag)};
    return rx_line(Control, 0, std::string(payload, 4), seven);
}

int rx_decode(const std::string& line, int seven, Packet& packet)
{
    int check = seven ? decode_seven(line.c_str(), packet) : decode_six(line.c_str(), packet);
    return check < 0 ? -1 : packet.length();
}

void ScriptedReceiver::attach(MemChannel& channel)
{
    ch = &channel;
    channel.on_line = [this](const std::string& line) { on_line(line); };
    channel.on_idle = [this] {
        // advance may stop at a millisecond deadline within the same second, so tick waits for the
        // second to change.
        const int32_t second = ch->now;
        ch->advance();
        if (ch->now != second)
            tick();
    };
    handshake();
}

void ScriptedReceiver::pass(int seconds)
{
    for (int i = 0; i < seconds; ++i) {
        ++ch->now;
        tick();
    }
}

void ScriptedReceiver::send(const std::string& line)
{
    // Dropped lines are recorded and counted too, so the indexes in drop_out run from 0 over all
    // lines sent.
    int index = static_cast<int>(sent.size());
    sent.push_back(line);
    if (!drop_out.count(index))
        ch->feed_line(line);
}

void ScriptedReceiver::reply(char letter) { send(rx_line(Numbered, block_no, std::string(1, letter), seven_active)); }

void ScriptedReceiver::handshake()
{
    block_no = 0;
    for (bool& f : filled)
        f = false;
    offer = rx_offer(window_size, offer_flag, seven_active);
    ++offers;
    send(offer);
    await_block();
}

// window_slot is the slot of block_no. With block 5 due at slot 3, an early block 6 is held in
// slot 4; once 5 is taken, both have moved on by one and 6 is found here. take calls back into
// this routine, so a whole run of held blocks drains before the wait starts.
void ScriptedReceiver::await_block()
{
    if (filled[window_slot]) {
        Packet p = slots[window_slot];
        filled[window_slot] = false;
        window_slot = (window_slot + 1) % 16;
        take(p, p.length());
        return;
    }
    tries = 10;
    deadline = ch->now + 10;
}

// The tenth failure since await_block last started a wait ends the session. With total silence
// from second 1000, tick fires at 1010, 1020 and so on, and the T goes out at 1100.
void ScriptedReceiver::count_try()
{
    if (--tries == 0) {
        end = rx_gave_up;
        send(rx_line(Control, 0, "T", seven_active));
        return;
    }
    deadline = ch->now + 10;
}

void ScriptedReceiver::fail_reply()
{
    if (block_no != 0) {
        ++naks;
        reply('N');
    } else {
        ++offers;
        send(offer);
    }
}

void ScriptedReceiver::hold(Packet& p, int d)
{
    int slot = (window_slot + d) % 16;
    slots[slot] = p;
    filled[slot] = true;
    deadline = ch->now + 10;
}

void ScriptedReceiver::tick()
{
    if (end != rx_running || ch->now < deadline)
        return;
    ++timeouts;
    fail_reply();
    count_try();
}

void ScriptedReceiver::on_line(const std::string& line)
{
    int index = static_cast<int>(got.size());
    got.push_back(line);
    if (drop_in.count(index) || end != rx_running)
        return;
    Packet p;
    int r = rx_decode(line, seven_active, p);
    if (r < 0) {
        ++bad_lines;
        fail_reply();
        count_try();
        return;
    }
    if (p.kind() == Control) {
        if (r > 0 && p.payload()[0] == 'T')
            end = rx_terminated;
        else
            count_try();
        return;
    }
    if (p.kind() != Numbered) {
        fail_reply();
        count_try();
        return;
    }
    // The signed byte keeps the distance right across the wrap: with block 255 due, a block byte
    // of 1 gives 2 (early), and 254 gives -1 (a duplicate).
    int d = static_cast<int8_t>(static_cast<uint8_t>(p.block_byte() - (block_no & 0xff)));
    if (d < 0) {
        ++duplicates;
        count_try();
    } else if (d == 0) {
        window_slot = (window_slot + 1) % 16;
        take(p, r);
    } else if (d < window_size) {
        // Slots repeat after 16, so a window_size above 16 would let an early block share a slot
        // with the one due.
        hold(p, d);
    } else {
        fail_reply();
        count_try();
    }
}

void ScriptedReceiver::take(Packet& p, int length)
{
    const char* payload = reinterpret_cast<const char*>(p.payload());
    if (block_no == 0) {
        if (length == 0 || payload[0] == '\0') {
            reply('A');
            end = rx_finished;
            return;
        }
        // Block 0 holds the name, a NUL, the size in decimal, a NUL, then the mode and flag. For
        // A.TXT, 12 and BG the length is 11, the size starts at 6 and rest is 2, so the mode is B
        // and seven is set. With fields missing, rest is zero or negative and both are left alone.
        ReceivedFile file;
        int name_len = static_cast<int>(strnlen(payload, static_cast<size_t>(length)));
        file.name.assign(payload, static_cast<size_t>(name_len));
        int offset = name_len + 1;
        int size_len = offset < length ? static_cast<int>(strnlen(payload + offset, static_cast<size_t>(length - offset))) : 0;
        file.size = std::strtol(std::string(payload + offset, static_cast<size_t>(size_len)).c_str(), nullptr, 10);
        int rest = length - (name_len + 1) - (size_len + 1);
        if (rest > 0)
            file.mode = payload[length - rest];
        file.seven = rest > 1 && payload[length - rest + 1] == 'G';
        // Set before the reply, so the acknowledgement of block 0 already uses the file's
        // encoding, as does the next file's offer.
        seven_active = file.seven;
        files.push_back(file);
        reply('A');
        ++block_no;
        await_block();
        return;
    }
    if (length == 0) {
        files.back().complete = true;
        // The reply carries block_no, so it has to go out before handshake sets that to 0.
        reply('A');
        ++block_no;
        handshake();
        return;
    }
    files.back().data.append(payload, static_cast<size_t>(length));
    reply('A');
    ++block_no;
    await_block();
}

static ScriptedReceiver* slow_peer = nullptr;
static int slow_seconds = 0;
static std::deque<std::string> slow_queue;

static int slow_answer(char* buf, int size)
{
    // The peer's time passes before the queue is looked at, so its timeouts also run when no
    // answer is left.
    slow_peer->pass(slow_seconds);
    if (slow_queue.empty())
        return answer_eof;
    std::string a = slow_queue.front();
    slow_queue.pop_front();
    if (static_cast<int>(a.size()) >= size) {
        buf[0] = '\0';
        return answer_too_long;
    }
    std::memcpy(buf, a.c_str(), a.size() + 1);
    return static_cast<int>(a.size());
}

// Call this after mem_channel_reset, which puts its own answer queue in force. The peer must be
// attached and outlive the answers, as only its pointer is kept.
void slow_answers(ScriptedReceiver* peer, int seconds, const std::vector<std::string>& answers)
{
    slow_peer = peer;
    slow_seconds = seconds;
    slow_queue.assign(answers.begin(), answers.end());
    use_test_answers(slow_answer);
}

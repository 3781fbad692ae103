// The sender's file loop: find and open each named file (asking the user when
// it cannot be opened), announce it with its header, send it block by block
// through the window, and end the transfer with the empty header.
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/options.h"
#include "base/abort.h"
#include "base/console.h"
#include "base/services.h"
#include "packet/log.h"
#include "transfer/files.h"
#include "transfer/fast.h"
#include "transfer/names.h"
#include "transfer/profile.h"
#include "transfer/progress.h"
#include "transfer/protocol.h"
#include "transfer/sender.h"
#include "transfer/session.h"
#include "transfer/state.h"

// Nothing read yet of the file in hand.
static void forget_reading(Session& s)
{
    SenderState& sender = s.sender;
    sender.text_ended = 0;
    sender.read_ended = 0;
    sender.read_failed = 0;
    sender.ahead_at = sender.ahead_length = 0;
}

// The start of an open: nothing open, nothing refused, no reason kept.
static void begin_open(Session& s)
{
    SenderState& sender = s.sender;
    forget_reading(s);
    sender.refusal = refused_none;
    sender.open_error = file_no_error;
    sender.open_error_text[0] = '\0';
    close_current(s);
}

// The port's reason for the open that failed, kept for resolve.
static int64_t open_failed(Session& s)
{
    SenderState& sender = s.sender;
    sender.open_error = file_error(s);
    std::snprintf(sender.open_error_text, sizeof sender.open_error_text, "%s", file_error_text(s));
    return -1;
}

int64_t open_for_send(Session& s, const char* name)
{
    int& current_file = s.current_file;
    SenderState& sender = s.sender;
    begin_open(s);
    // Always binary: text mode's line-end conversion is done by read_chunk,
    // the same on every host.
    const FilePort& port = files(s);
    FileInfo info;
    const int file = port.open_read(port.ctx, name, &info);
    if (file < 0 && file_error(s) == file_is_directory) {
        sender.refusal = refused_directory;
        con_printf(s.base, "\r\"%s\" is a directory%s\r\n", name, erase_to_eol);
        return -1;
    }
    if (file < 0)
        return open_failed(s);
    current_file = file;
    return info.size;
}

int64_t open_for_send_at(Session& s, int dir, const char* name)
{
    int& current_file = s.current_file;
    begin_open(s);
    // The port's open cannot hang on a FIFO and takes nothing but a
    // regular file, never through a symbolic link.
    const FilePort& port = files(s);
    FileInfo info;
    const int file = port.open_read_at(port.ctx, dir, name, &info);
    if (file < 0)
        return open_failed(s);
    current_file = file;
    return info.size;
}

void reread_from_start(Session& s)
{
    int& current_file = s.current_file;
    if (current_file < 0)
        return;
    files(s).rewind(files(s).ctx, current_file);
    forget_reading(s);
}

// Up to n bytes of the file into buffer; short only at its end or on a
// failure (read_failed), as a short block would change what is sent.
static int read_file(Session& s, uint8_t* buffer, int n)
{
    int& current_file = s.current_file;
    SenderState& sender = s.sender;
    const FilePort& port = files(s);
    int got = 0;
    while (got < n && !sender.read_ended && !sender.read_failed) {
        const int r = port.read(port.ctx, current_file, buffer + got, n - got);
        if (r < 0)
            sender.read_failed = 1;
        else if (r == 0)
            sender.read_ended = 1;
        else
            got += r;
    }
    return got;
}

// The next byte of the file, read ahead a buffer at a time, or -1 at its
// end; take says whether it is taken or left for the next look.
static int text_byte(Session& s, int take)
{
    SenderState& sender = s.sender;
    if (sender.ahead_at == sender.ahead_length) {
        sender.ahead_at = 0;
        sender.ahead_length = static_cast<int16_t>(read_file(s, sender.ahead, sizeof sender.ahead));
        if (sender.ahead_length == 0)
            return -1;
    }
    const int c = sender.ahead[sender.ahead_at];
    sender.ahead_at = static_cast<int16_t>(sender.ahead_at + (take ? 1 : 0));
    return c;
}

// A DOS text stream: CR LF reads as LF, a lone CR stays, Ctrl-Z ends the data.
static int read_text(Session& s, uint8_t* buffer, int n)
{
    SenderState& sender = s.sender;
    int got = 0;
    while (got < n && !sender.text_ended) {
        int c = text_byte(s, 1);
        if (c < 0)
            break;
        if (c == 0x1a) {
            sender.text_ended = 1;
            break;
        }
        if (c == '\r' && text_byte(s, 0) == '\n') {
            text_byte(s, 1);
            c = '\n';
        }
        buffer[got++] = static_cast<uint8_t>(c);
    }
    return got;
}

int read_chunk(Session& s, uint8_t* buffer, int n)
{
    Options& opt = s.base.opt;
    int& current_file = s.current_file;
    SenderState& sender = s.sender;
    if (current_file < 0 || n <= 0)
        return 0;
    int got = opt.transfer_mode == 't' ? read_text(s, buffer, n) : read_file(s, buffer, n);
    // A read that fails part way must not pass for the end of the file: the
    // receiver would take the part for the whole. End the run as a failed
    // write ends it at the other end.
    if (got < n && sender.read_failed) {
        con_printf(s.base, "\r\nDisk read error/ abort transfer\r\n");
        log_abort_cause(s.link, "disk read error: %s", file_error_text(s));
        abort_user(s.base);
    }
    return got;
}

// The name as the header carries it: the local base name in the line's
// charset, with what a DOS receiver cannot keep replaced. Returns -1 when it
// does not fit its buffer; *changed says whether it differs from the local
// name.
static int wire_name(Session& s, const char* path, char* out, int size, int* changed)
{
    return names_header_name(s.names, typed_base(s, path), out, size, changed);
}

// The header must fit one line in the coding it goes in, with the seven-bit
// mark counted, since the handshake that decides it comes later.
static int header_fits(Session& s, const char* wire, int64_t size)
{
    Options& opt = s.base.opt;
    TransferState& xfer = s.xfer;
    Packet scratch;
    return make_header(scratch, wire, size > INT32_MAX ? INT32_MAX : static_cast<int32_t>(size), opt.transfer_mode, 1, xfer.seven_bit_active) >= 0;
}

static int fast_offered(Session& s);

// A name too long for the header goes all the same to a receiver that
// takes the fast mode, whose metadata carries the exact name: its offer is
// looked at now, and held for the file's own handshake.
static int exact_name_goes(Session& s)
{
    FastState& fast = s.fast;
    if (!fast.allowed)
        return 0;
    if (fast_batch_going(s))
        return 1;  // no header at all
    sender_handshake(s);
    sender_hold_last_offer(s);
    return fast_offered(s);
}

// The header's name cut to fit the header with our extension: a receiver
// of ours takes the exact name from the metadata instead. Returns -1 when
// it cannot be cut.
static int cut_header_name(Session& s, char* wire, int64_t size)
{
    Options& opt = s.base.opt;
    TransferState& xfer = s.xfer;
    Packet scratch;
    const int32_t shown = size > INT32_MAX ? INT32_MAX : static_cast<int32_t>(size);
    const int most = max_payload(xfer.seven_bit_active);
    int length = make_header(scratch, "", shown, opt.transfer_mode, xfer.seven_bit_agreed, xfer.seven_bit_active);
    length = length < 0 ? -1 : fast_header_extension(s, scratch.payload(), length, most);
    if (length < 0 || length >= most)
        return -1;
    return names_cut_wire_to_fit(s.names, wire, static_cast<size_t>(most - length));
}

// Opens name, or UPDIR joined with it. Returns the size, or -1 with the file
// closed; the name becomes the joined path when that one opened.
static int64_t open_with_updir(Session& s, char* name, const char* updir)
{
    int64_t size = open_for_send(s, name);
    // Only the platform's separators make a directory part (on POSIX only
    // '/': a ':' or '\\' belongs to the name).
    const bool has_dir = size_platform_names ? typed_base(s, name) != name : std::strchr(name, '/') != nullptr;
    if (size >= 0 || !updir || has_dir)
        return size;
    char path[path_bytes];
    // A joined path that does not fit is one that cannot be opened.
    if (join_path(path, sizeof path, updir, name) < 0)
        return -1;
    size = open_for_send(s, path);
    if (size >= 0)
        std::strcpy(name, path);
    return size;
}

// Opens a file whose name can be sent; refuses one that has no base name or
// whose header would not fit its line.
static int64_t open_sendable(Session& s, char* name, const char* updir)
{
    int64_t size = open_with_updir(s, name, updir);
    if (size < 0)
        return -1;
    const char* base = typed_base(s, name);
    if (*base == '\0') {
        close_current(s);
        con_printf(s.base, "\r\"%s\" has no file name to send%s\r\n", name, erase_to_eol);
        return -1;
    }
    char wire[path_bytes];
    if (wire_name(s, name, wire, sizeof wire, nullptr) < 0 || (!header_fits(s, wire, size) && !exact_name_goes(s))) {
        close_current(s);
        con_printf(s.base, "\r\"%s\": name too long to send%s\r\n", base, erase_to_eol);
        return -1;
    }
    return size;
}

static void report_result(Session& s, int verdict, FileProgress& progress, TransferTotals& totals);

// The last file of a batch has gone with its verdict to come: it is taken
// and shown before anything of the next.
static void settle_batch(Session& s)
{
    FastState& fast = s.fast;
    if (!fast.batch_pending)
        return;
    fast.batch_pending = 0;
    const int verdict = fast_batch_verdict(s);
    report_result(s, verdict, fast.batch_progress, *fast.batch_totals);
    if (verdict != verdict_ok)
        ++fast.batch_failed;
}

// End of input at a prompt: nobody is there to answer, so the name is skipped.
static int input_ended(Base& base)
{
    con_printf(base, "\r\n");
    return 0;
}

// Resolves one name: open it, or ask. Returns 1 with the file open and name
// holding the path that opened, or 0 when the name is skipped.
static int resolve(Session& s, const char* given, char* name, const char* updir, int64_t* size)
{
    SenderState& sender = s.sender;
    char typed[path_bytes];
    const char* asked = given;  // the prompt shows this, never a joined path
    for (;;) {
        *size = -1;
        if (std::strlen(asked) >= path_bytes) {
            con_printf(s.base, "\r..name too long%s\r\n", erase_to_eol);
        } else {
            std::strcpy(name, asked);
            *size = open_sendable(s, name, updir);
            if (*size >= 0)
                return 1;
            settle_batch(s);  // the last file's result before the question
            // The prompt's text is fixed; the reason goes beside it.
            if (sender.open_error)
                con_error(s.base, "ferry: %s: %s\n", asked, sender.open_error_text);
            log_event(s.link, "cannot open %s: %s", asked,
                      sender.open_error ? sender.open_error_text : "not a file to send");
        }
        con_printf(s.base, "Cannot open \"%s\"..Skip this file ? (y/n*) ", asked);
        int n = read_answer(s.base, typed, sizeof typed);
        if (n == answer_eof)
            return input_ended(s.base);
        if (n > 0 && typed[0] == 'y')
            return 0;
        for (;;) {
            con_printf(s.base, "Enter file name ? ");
            n = read_answer(s.base, typed, sizeof typed);
            if (n == answer_eof)
                return input_ended(s.base);
            if (n == answer_too_long)
                con_printf(s.base, "\r..name too long%s\r\n", erase_to_eol);
            if (n > 0)
                break;
        }
        asked = typed;
    }
}

// The file line shows the name that is sent, in this host's charset, and
// says so when that is not the local name. A ferry at the other end gets the
// exact local name in the fast mode's metadata.
static void announce(Session& s, const char* path, const char* wire, int changed, int64_t size, int fast_mode)
{
    Options& opt = s.base.opt;
    char shown[path_bytes];
    if (fast_mode) {
        show_file_line(s.base, typed_base(s, path), opt.transfer_mode, size);
        return;
    }
    names_from_wire(s.names, wire, shown, sizeof shown, nullptr);
    show_file_line(s.base, shown, opt.transfer_mode, size);
    if (changed)
        con_printf(s.base, "..\"%s\" goes as \"%s\"%s\r\n", typed_base(s, path), shown, erase_to_eol);
}

// The receiver's offer allows the fast mode, and this end does too.
static int fast_offered(Session& s) { return s.fast.allowed && s.fast.peer.offered && s.xfer.seven_bit_agreed; }

// ---- The original protocol's data ------------------------------------------------

static int original_start(Session& s, const char*, int64_t)
{
    TransferState& xfer = s.xfer;
    xfer.seven_bit_active = xfer.seven_bit_agreed;
    xfer.chunk_size = xfer.seven_bit_agreed ? chunk_seven : chunk_six;
    return 0;
}

static int original_room(Session& s)
{
    TransferState& xfer = s.xfer;
    while (xfer.outstanding >= xfer.window_size)
        wait_ack(s);
    return xfer.chunk_size;
}

static void original_block(Session& s, const uint8_t* data, int n)
{
    Packet packet;
    std::memcpy(packet.payload(), data, static_cast<size_t>(n));
    send_block(s, packet, n, Numbered);
}

// The empty block; the file is closed as soon as it has gone.
static int original_finish(Session& s)
{
    TransferState& xfer = s.xfer;
    SenderState& sender = s.sender;
    Packet packet;
    send_block(s, packet, 0, Numbered);
    sender.empty_block_sent = 1;
    close_current(s);
    while (xfer.outstanding > 0)
        wait_ack(s);
    return verdict_ok;
}

static int32_t original_shown_block(Session& s) { return s.xfer.block_no; }

const SendProfile original_send = {original_start, original_room, original_block, original_finish,
                                   original_shown_block};

// ---- One file ----------------------------------------------------------------------

// The header, with the fast mode's extension when the receiver offered it and
// it fits. Returns the profile the exchange goes on with.
static const SendProfile& send_header(Session& s, const char* wire, int64_t size)
{
    Options& opt = s.base.opt;
    TransferState& xfer = s.xfer;
    Packet packet;
    const int32_t shown = size > INT32_MAX ? INT32_MAX : static_cast<int32_t>(size);
    int length = make_header(packet, wire, shown, opt.transfer_mode, xfer.seven_bit_agreed, xfer.seven_bit_active);
    int fast_length = -1;
    if (fast_offered(s))
        fast_length = fast_header_extension(s, packet.payload(), length, max_payload(xfer.seven_bit_active));
    send_block(s, packet, fast_length > 0 ? fast_length : length, Numbered);
    return fast_length > 0 ? fast_send : original_send;
}

static void report_refusal(Session& s);

static void report_result(Session& s, int verdict, FileProgress& progress, TransferTotals& totals)
{
    if (verdict == verdict_refused) {
        report_refusal(s);  // a file sent whole with its metadata
        return;
    }
    if (verdict == verdict_ok) {
        progress_end_file(s, progress, totals);
        return;
    }
    con_printf(s.base, "\r..Transfer failed: %s%s\r\n",
               verdict == verdict_damaged ? "the file did not arrive intact" : "the receiver could not keep it",
               erase_to_eol);
}

// The receiver would not create the file; the run goes on with the next.
static void report_refusal(Session& s)
{
    const char* why = fast_refusal_reason(s);
    if (std::strncmp(why, "skipped", 7) == 0) {
        // The receiver's choice, not a failure to create.
        con_printf(s.base, "\r..Not sent: the receiver %s%s\r\n", why, erase_to_eol);
        return;
    }
    con_printf(s.base, "\r..Transfer failed: the receiver could not create it%s%s%s\r\n", why[0] ? ": " : "", why,
               erase_to_eol);
}

// Returns 1 when the receiver has the file whole.
int send_file(Session& s, const char* name, int64_t size, TransferTotals& totals)
{
    Options& opt = s.base.opt;
    SenderState& sender = s.sender;
    FastState& fast = s.fast;
    char wire[path_bytes];
    int changed = 0;
    wire_name(s, name, wire, sizeof wire, &changed);
    // In a batch no offer opens the exchange and no header goes: the
    // metadata follows the last file's end at once.
    const int batch = fast_batch_going(s);
    if (batch) {
        fast_batch_send_meta(s, typed_base(s, name), size);
        settle_batch(s);
        sender_batch_exchange(s);
    } else {
        sender_handshake(s);
    }
    if (!batch && !header_fits(s, wire, size) && (!fast_offered(s) || cut_header_name(s, wire, size) < 0)) {
        // The receiver was another at the last look, or the line's coding
        // leaves no room. Its offer stays for the next file.
        close_current(s);
        con_printf(s.base, "\r\"%s\": name too long to send%s\r\n", typed_base(s, name), erase_to_eol);
        sender_hold_last_offer(s);
        return 0;
    }
    if (size > INT32_MAX && !fast_offered(s)) {
        // The receiver speaks only the original protocol, whose sizes end at
        // 2 GiB. Its offer stays for the next file.
        close_current(s);
        con_printf(s.base, "\r\"%s\" is too large to send (over %ld bytes)%s\r\n", typed_base(s, name),
                   static_cast<long>(INT32_MAX), erase_to_eol);
        sender_hold_last_offer(s);
        return 0;
    }
    if (sender.tree_path)
        show_file_line(s.base, sender.tree_path, sender.tree_directory ? 'b' : opt.transfer_mode, size);
    else
        announce(s, name, wire, changed, size, fast_offered(s));

    const SendProfile& profile = batch ? fast_send : send_header(s, wire, size);
    fast.resumed_from = 0;
    if (profile.start(s, typed_base(s, name), size) < 0) {
        report_refusal(s);
        return 0;
    }
    FileProgress progress;
    progress_begin(s, progress, size);
    progress_resumed(s, progress, fast.resumed_from);
    if (batch)
        fast_batch_sent(s, progress, size);
    uint8_t (&data)[sizeof sender.file_bytes] = sender.file_bytes;
    static_assert(sizeof sender.file_bytes == fast_block_max, "a fast block fits");
    for (;;) {
        show_block_line(s, profile.shown_block(s));
        const int room = profile.room(s);
        const int n = read_chunk(s, data, room);
        if (n == 0)
            break;
        profile.block(s, data, n);
        progress_block(s, progress, n);
    }
    const int verdict = profile.finish(s);
    if (verdict == verdict_none) {
        // A batch: the result is shown once it has come.
        fast.batch_pending = 1;
        fast.batch_progress = progress;
        fast.batch_totals = &totals;
        return 1;
    }
    report_result(s, verdict, progress, totals);
    return verdict == verdict_ok;
}

// The end of the transfer: the empty header, or in the fast mode an empty
// name with our extension, whose receipt the receiver confirms.
static void send_end(Session& s)
{
    TransferState& xfer = s.xfer;
    FastState& fast = s.fast;
    if (fast_batch_going(s)) {
        settle_batch(s);
        sender_batch_exchange(s);
        fast.exchange = fast.next_exchange;
    } else {
        sender_handshake(s);
    }
    Packet packet;
    if (fast_offered(s)) {
        int length = make_header(packet, "", 0, 'b', 1, xfer.seven_bit_active);
        length = fast_header_extension(s, packet.payload(), length, max_payload(xfer.seven_bit_active));
        send_block(s, packet, length, Numbered);
        fast_send_end(s, xfer.slot_table[0]);
        return;
    }
    send_block(s, packet, 0, Numbered);
    while (xfer.outstanding > 0)
        wait_ack(s);
}

int send_files(Session& s, int count, char** names)
{
    Options& opt = s.base.opt;
    TransferState& xfer = s.xfer;
    FastState& fast = s.fast;
    sender_begin(s);
    if (opt.original_only)
        fast.allowed = 0;
    xfer.window_size = window_blocks;
    const char* updir = env_get(s.base, "UPDIR");
    if (updir && *updir == '\0')
        updir = nullptr;
    TransferTotals totals = {0, 0};

    int not_sent = 0;
    for (int i = 0; i < count; ++i) {
        char name[path_bytes];
        int64_t size = 0;
        const int tree = send_tree(s, names[i], totals);
        if (tree >= 0)
            not_sent += tree;
        else if (!resolve(s, names[i], name, updir, &size) || !send_file(s, name, size, totals))
            ++not_sent;
    }
    send_end(s);
    progress_end_transfer(s.base, totals);
    return not_sent + fast.batch_failed;
}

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
static void forget_reading()
{
    sender.text_ended = 0;
    sender.read_ended = 0;
    sender.read_failed = 0;
    sender.ahead_at = sender.ahead_length = 0;
}

// The start of an open: nothing open, nothing refused, no reason kept.
static void begin_open()
{
    forget_reading();
    sender.refusal = refused_none;
    sender.open_error = file_no_error;
    sender.open_error_text[0] = '\0';
    close_current(run_session());
}

// The port's reason for the open that failed, kept for resolve.
static int64_t open_failed()
{
    sender.open_error = file_error();
    std::snprintf(sender.open_error_text, sizeof sender.open_error_text, "%s", file_error_text());
    return -1;
}

int64_t open_for_send(const char* name)
{
    begin_open();
    // Always binary: text mode's line-end conversion is done by read_chunk,
    // the same on every host.
    const FilePort& port = files();
    FileInfo info;
    const int file = port.open_read(port.ctx, name, &info);
    if (file < 0 && file_error() == file_is_directory) {
        sender.refusal = refused_directory;
        con_printf("\r\"%s\" is a directory%s\r\n", name, erase_to_eol);
        return -1;
    }
    if (file < 0)
        return open_failed();
    current_file = file;
    return info.size;
}

int64_t open_for_send_at(int dir, const char* name)
{
    begin_open();
    // The port's open cannot hang on a FIFO and takes nothing but a
    // regular file, never through a symbolic link.
    const FilePort& port = files();
    FileInfo info;
    const int file = port.open_read_at(port.ctx, dir, name, &info);
    if (file < 0)
        return open_failed();
    current_file = file;
    return info.size;
}

void reread_from_start()
{
    if (current_file < 0)
        return;
    files().rewind(files().ctx, current_file);
    forget_reading();
}

// Up to n bytes of the file into buffer; short only at its end or on a
// failure (read_failed), as a short block would change what is sent.
static int read_file(uint8_t* buffer, int n)
{
    const FilePort& port = files();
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
static int text_byte(int take)
{
    if (sender.ahead_at == sender.ahead_length) {
        sender.ahead_at = 0;
        sender.ahead_length = static_cast<int16_t>(read_file(sender.ahead, sizeof sender.ahead));
        if (sender.ahead_length == 0)
            return -1;
    }
    const int c = sender.ahead[sender.ahead_at];
    sender.ahead_at = static_cast<int16_t>(sender.ahead_at + (take ? 1 : 0));
    return c;
}

// A DOS text stream: CR LF reads as LF, a lone CR stays, Ctrl-Z ends the data.
static int read_text(uint8_t* buffer, int n)
{
    int got = 0;
    while (got < n && !sender.text_ended) {
        int c = text_byte(1);
        if (c < 0)
            break;
        if (c == 0x1a) {
            sender.text_ended = 1;
            break;
        }
        if (c == '\r' && text_byte(0) == '\n') {
            text_byte(1);
            c = '\n';
        }
        buffer[got++] = static_cast<uint8_t>(c);
    }
    return got;
}

int read_chunk(uint8_t* buffer, int n)
{
    if (current_file < 0 || n <= 0)
        return 0;
    int got = opt.transfer_mode == 't' ? read_text(buffer, n) : read_file(buffer, n);
    // A read that fails part way must not pass for the end of the file: the
    // receiver would take the part for the whole. End the run as a failed
    // write ends it at the other end.
    if (got < n && sender.read_failed) {
        con_printf("\r\nDisk read error/ abort transfer\r\n");
        log_abort_cause(run_link(), "disk read error: %s", file_error_text());
        abort_user();
    }
    return got;
}

// The name as the header carries it: the local base name in the line's
// charset, with what a DOS receiver cannot keep replaced. Returns -1 when it
// does not fit its buffer; *changed says whether it differs from the local
// name.
static int wire_name(const char* path, char* out, int size, int* changed)
{
    return names_header_name(names_local_base(path), out, size, changed);
}

// The header must fit one line in the coding it goes in, with the seven-bit
// mark counted, since the handshake that decides it comes later.
static int header_fits(const char* wire, int64_t size)
{
    Packet scratch;
    return make_header(scratch, wire, size > INT32_MAX ? INT32_MAX : static_cast<int32_t>(size), opt.transfer_mode, 1, xfer.seven_bit_active) >= 0;
}

static int fast_offered();

// A name too long for the header goes all the same to a receiver that
// takes the fast mode, whose metadata carries the exact name: its offer is
// looked at now, and held for the file's own handshake.
static int exact_name_goes()
{
    if (!fast.allowed)
        return 0;
    if (fast_batch_going(run_session()))
        return 1;  // no header at all
    sender_handshake(run_session());
    sender_hold_last_offer(run_session());
    return fast_offered();
}

// The header's name cut to fit the header with our extension: a receiver
// of ours takes the exact name from the metadata instead. Returns -1 when
// it cannot be cut.
static int cut_header_name(char* wire, int64_t size)
{
    Packet scratch;
    const int32_t shown = size > INT32_MAX ? INT32_MAX : static_cast<int32_t>(size);
    const int most = max_payload(xfer.seven_bit_active);
    int length = make_header(scratch, "", shown, opt.transfer_mode, xfer.seven_bit_agreed, xfer.seven_bit_active);
    length = length < 0 ? -1 : fast_header_extension(run_session(), scratch.payload(), length, most);
    if (length < 0 || length >= most)
        return -1;
    return names_cut_wire_to_fit(wire, static_cast<size_t>(most - length));
}

// Opens name, or UPDIR joined with it. Returns the size, or -1 with the file
// closed; the name becomes the joined path when that one opened.
static int64_t open_with_updir(char* name, const char* updir)
{
    int64_t size = open_for_send(name);
    // On this host only '/' makes a directory part; a ':' or '\\' belongs to
    // the name.
    if (size >= 0 || !updir || std::strchr(name, '/'))
        return size;
    char path[path_bytes];
    // A joined path that does not fit is one that cannot be opened.
    if (join_path(path, sizeof path, updir, name) < 0)
        return -1;
    size = open_for_send(path);
    if (size >= 0)
        std::strcpy(name, path);
    return size;
}

// Opens a file whose name can be sent; refuses one that has no base name or
// whose header would not fit its line.
static int64_t open_sendable(char* name, const char* updir)
{
    int64_t size = open_with_updir(name, updir);
    if (size < 0)
        return -1;
    const char* base = names_local_base(name);
    if (*base == '\0') {
        close_current(run_session());
        con_printf("\r\"%s\" has no file name to send%s\r\n", name, erase_to_eol);
        return -1;
    }
    char wire[path_bytes];
    if (wire_name(name, wire, sizeof wire, nullptr) < 0 || (!header_fits(wire, size) && !exact_name_goes())) {
        close_current(run_session());
        con_printf("\r\"%s\": name too long to send%s\r\n", base, erase_to_eol);
        return -1;
    }
    return size;
}

static void report_result(int verdict, FileProgress& progress, TransferTotals& totals);

// The last file of a batch has gone with its verdict to come: it is taken
// and shown before anything of the next.
static void settle_batch()
{
    if (!fast.batch_pending)
        return;
    fast.batch_pending = 0;
    const int verdict = fast_batch_verdict(run_session());
    report_result(verdict, fast.batch_progress, *fast.batch_totals);
    if (verdict != verdict_ok)
        ++fast.batch_failed;
}

// End of input at a prompt: nobody is there to answer, so the name is skipped.
static int input_ended()
{
    con_printf("\r\n");
    return 0;
}

// Resolves one name: open it, or ask. Returns 1 with the file open and name
// holding the path that opened, or 0 when the name is skipped.
static int resolve(const char* given, char* name, const char* updir, int64_t* size)
{
    char typed[path_bytes];
    const char* asked = given;  // the prompt shows this, never a joined path
    for (;;) {
        *size = -1;
        if (std::strlen(asked) >= path_bytes) {
            con_printf("\r..name too long%s\r\n", erase_to_eol);
        } else {
            std::strcpy(name, asked);
            *size = open_sendable(name, updir);
            if (*size >= 0)
                return 1;
            settle_batch();  // the last file's result before the question
            // The prompt's text is fixed; the reason goes beside it.
            if (sender.open_error)
                con_error("ferry: %s: %s\n", asked, sender.open_error_text);
            log_event(run_link(), "cannot open %s: %s", asked,
                      sender.open_error ? sender.open_error_text : "not a file to send");
        }
        con_printf("Cannot open \"%s\"..Skip this file ? (y/n*) ", asked);
        int n = read_answer(typed, sizeof typed);
        if (n == answer_eof)
            return input_ended();
        if (n > 0 && typed[0] == 'y')
            return 0;
        for (;;) {
            con_printf("Enter file name ? ");
            n = read_answer(typed, sizeof typed);
            if (n == answer_eof)
                return input_ended();
            if (n == answer_too_long)
                con_printf("\r..name too long%s\r\n", erase_to_eol);
            if (n > 0)
                break;
        }
        asked = typed;
    }
}

// The file line shows the name that is sent, in this host's charset, and
// says so when that is not the local name. A ferry at the other end gets the
// exact local name in the fast mode's metadata.
static void announce(const char* path, const char* wire, int changed, int64_t size, int fast_mode)
{
    char shown[path_bytes];
    if (fast_mode) {
        show_file_line(names_local_base(path), opt.transfer_mode, size);
        return;
    }
    names_from_wire(wire, shown, sizeof shown, nullptr);
    show_file_line(shown, opt.transfer_mode, size);
    if (changed)
        con_printf("..\"%s\" goes as \"%s\"%s\r\n", names_local_base(path), shown, erase_to_eol);
}

// The receiver's offer allows the fast mode, and this end does too.
static int fast_offered() { return fast.allowed && fast.peer.offered && xfer.seven_bit_agreed; }

// ---- The original protocol's data ------------------------------------------------

static int original_start(Session&, const char*, int64_t)
{
    xfer.seven_bit_active = xfer.seven_bit_agreed;
    xfer.chunk_size = xfer.seven_bit_agreed ? chunk_seven : chunk_six;
    return 0;
}

static int original_room(Session&)
{
    while (xfer.outstanding >= xfer.window_size)
        wait_ack(run_session());
    return xfer.chunk_size;
}

static void original_block(Session&, const uint8_t* data, int n)
{
    Packet packet;
    std::memcpy(packet.payload(), data, static_cast<size_t>(n));
    send_block(run_session(), packet, n, Numbered);
}

// The empty block; the file is closed as soon as it has gone.
static int original_finish(Session&)
{
    Packet packet;
    send_block(run_session(), packet, 0, Numbered);
    sender.empty_block_sent = 1;
    close_current(run_session());
    while (xfer.outstanding > 0)
        wait_ack(run_session());
    return verdict_ok;
}

static int32_t original_shown_block(Session&) { return xfer.block_no; }

const SendProfile original_send = {original_start, original_room, original_block, original_finish,
                                   original_shown_block};

// ---- One file ----------------------------------------------------------------------

// The header, with the fast mode's extension when the receiver offered it and
// it fits. Returns the profile the exchange goes on with.
static const SendProfile& send_header(const char* wire, int64_t size)
{
    Packet packet;
    const int32_t shown = size > INT32_MAX ? INT32_MAX : static_cast<int32_t>(size);
    int length = make_header(packet, wire, shown, opt.transfer_mode, xfer.seven_bit_agreed, xfer.seven_bit_active);
    int fast_length = -1;
    if (fast_offered())
        fast_length = fast_header_extension(run_session(), packet.payload(), length, max_payload(xfer.seven_bit_active));
    send_block(run_session(), packet, fast_length > 0 ? fast_length : length, Numbered);
    return fast_length > 0 ? fast_send : original_send;
}

static void report_refusal();

static void report_result(int verdict, FileProgress& progress, TransferTotals& totals)
{
    if (verdict == verdict_refused) {
        report_refusal();  // a file sent whole with its metadata
        return;
    }
    if (verdict == verdict_ok) {
        progress_end_file(progress, totals);
        return;
    }
    con_printf("\r..Transfer failed: %s%s\r\n",
               verdict == verdict_damaged ? "the file did not arrive intact" : "the receiver could not keep it",
               erase_to_eol);
}

// The receiver would not create the file; the run goes on with the next.
static void report_refusal()
{
    const char* why = fast_refusal_reason(run_session());
    if (std::strncmp(why, "skipped", 7) == 0) {
        // The receiver's choice, not a failure to create.
        con_printf("\r..Not sent: the receiver %s%s\r\n", why, erase_to_eol);
        return;
    }
    con_printf("\r..Transfer failed: the receiver could not create it%s%s%s\r\n", why[0] ? ": " : "", why,
               erase_to_eol);
}

// Returns 1 when the receiver has the file whole.
int send_file(const char* name, int64_t size, TransferTotals& totals)
{
    char wire[path_bytes];
    int changed = 0;
    wire_name(name, wire, sizeof wire, &changed);
    // In a batch no offer opens the exchange and no header goes: the
    // metadata follows the last file's end at once.
    const int batch = fast_batch_going(run_session());
    if (batch) {
        fast_batch_send_meta(run_session(), names_local_base(name), size);
        settle_batch();
        sender_batch_exchange(run_session());
    } else {
        sender_handshake(run_session());
    }
    if (!batch && !header_fits(wire, size) && (!fast_offered() || cut_header_name(wire, size) < 0)) {
        // The receiver was another at the last look, or the line's coding
        // leaves no room. Its offer stays for the next file.
        close_current(run_session());
        con_printf("\r\"%s\": name too long to send%s\r\n", names_local_base(name), erase_to_eol);
        sender_hold_last_offer(run_session());
        return 0;
    }
    if (size > INT32_MAX && !fast_offered()) {
        // The receiver speaks only the original protocol, whose sizes end at
        // 2 GiB. Its offer stays for the next file.
        close_current(run_session());
        con_printf("\r\"%s\" is too large to send (over %ld bytes)%s\r\n", names_local_base(name),
                   static_cast<long>(INT32_MAX), erase_to_eol);
        sender_hold_last_offer(run_session());
        return 0;
    }
    if (sender.tree_path)
        show_file_line(sender.tree_path, sender.tree_directory ? 'b' : opt.transfer_mode, size);
    else
        announce(name, wire, changed, size, fast_offered());

    const SendProfile& profile = batch ? fast_send : send_header(wire, size);
    fast.resumed_from = 0;
    if (profile.start(run_session(), names_local_base(name), size) < 0) {
        report_refusal();
        return 0;
    }
    FileProgress progress;
    progress_begin(progress, size);
    progress_resumed(progress, fast.resumed_from);
    uint8_t (&data)[sizeof sender.file_bytes] = sender.file_bytes;
    static_assert(sizeof sender.file_bytes == fast_block_max, "a fast block fits");
    for (;;) {
        show_block_line(profile.shown_block(run_session()));
        const int room = profile.room(run_session());
        const int n = read_chunk(data, room);
        if (n == 0)
            break;
        profile.block(run_session(), data, n);
        progress_block(progress, n);
    }
    if (batch && fast.batch_whole)
        progress_block(progress, size);  // its data went with its metadata
    const int verdict = profile.finish(run_session());
    if (verdict == verdict_none) {
        // A batch: the result is shown once it has come.
        fast.batch_pending = 1;
        fast.batch_progress = progress;
        fast.batch_totals = &totals;
        return 1;
    }
    report_result(verdict, progress, totals);
    return verdict == verdict_ok;
}

// The end of the transfer: the empty header, or in the fast mode an empty
// name with our extension, whose receipt the receiver confirms.
static void send_end()
{
    if (fast_batch_going(run_session())) {
        settle_batch();
        sender_batch_exchange(run_session());
        fast.exchange = fast.next_exchange;
    } else {
        sender_handshake(run_session());
    }
    Packet packet;
    if (fast_offered()) {
        int length = make_header(packet, "", 0, 'b', 1, xfer.seven_bit_active);
        length = fast_header_extension(run_session(), packet.payload(), length, max_payload(xfer.seven_bit_active));
        send_block(run_session(), packet, length, Numbered);
        fast_send_end(run_session(), xfer.slot_table[0]);
        return;
    }
    send_block(run_session(), packet, 0, Numbered);
    while (xfer.outstanding > 0)
        wait_ack(run_session());
}

int send_files(int count, char** names)
{
    reset_sender_state(run_session());
    if (opt.original_only)
        fast.allowed = 0;
    xfer.window_size = window_blocks;
    const char* updir = env_get("UPDIR");
    if (updir && *updir == '\0')
        updir = nullptr;
    TransferTotals totals = {0, 0};

    int not_sent = 0;
    for (int i = 0; i < count; ++i) {
        char name[path_bytes];
        int64_t size = 0;
        const int tree = send_tree(names[i], totals);
        if (tree >= 0)
            not_sent += tree;
        else if (!resolve(names[i], name, updir, &size) || !send_file(name, size, totals))
            ++not_sent;
    }
    send_end();
    progress_end_transfer(totals);
    return not_sent + fast.batch_failed;
}

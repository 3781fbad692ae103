// The receiver's file loop: headers, safe local names under DOWNDIR, the
// overwrite question, and the blocks written in order, each acknowledged only
// once it is on disk.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/options.h"
#include "base/abort.h"
#include "base/console.h"
#include "base/services.h"
#include "packet/fastcode.h"
#include "packet/log.h"
#include "packet/line.h"
#include "transfer/existing.h"
#include "transfer/fast.h"
#include "transfer/files.h"
#include "transfer/names.h"
#include "transfer/profile.h"
#include "transfer/progress.h"
#include "transfer/protocol.h"
#include "transfer/receiver.h"
#include "transfer/session.h"
#include "transfer/state.h"

// What the system will take as the file's own name: the text after the last
// '/'. It must be a plain name, or the file would be the directory itself or
// its parent.
static int plain_last_component(const char* path)
{
    const char* slash = std::strrchr(path, '/');
    const char* part = slash ? slash + 1 : path;
    return *part != '\0' && std::strcmp(part, ".") != 0 && std::strcmp(part, "..") != 0;
}

// A failure to create, with its reason kept for the message.
static int refuse_create(Session& s, const char* why)
{
    ReceiverState& receiver = s.receiver;
    std::snprintf(receiver.create_error, sizeof receiver.create_error, "%s", why);
    return -1;
}

// A name whose part file ("NAME.part") would be longer than a name or a
// path may be, cut to fit the room the directory's path (dir, joined under
// DOWNDIR already, "" for DOWNDIR itself) leaves it. Returns 0, or -1 when
// no room is left for a name.
static int fit_name(Session& s, const char* dir, char* name)
{
    ReceiverState& receiver = s.receiver;
    char prefix[path_scratch];
    join_path(prefix, sizeof prefix, dir[0] ? dir : receiver.download_dir, "");
    const size_t used = std::strlen(prefix) + std::strlen(".part");
    size_t limit = path_limit - std::strlen(".part");
    if (used + limit > static_cast<size_t>(path_limit))
        limit = used < static_cast<size_t>(path_limit) ? path_limit - used : 0;
    const int r = names_cut_to_fit(s.names, name, limit);
    receiver.name_was_cut |= r > 0;
    return r < 0 ? -1 : 0;
}

// A received part (size bytes) made a name the platform takes, noted for
// the screen. Returns 0, or -1 when what it becomes does not fit.
static int fit_to_platform(Session& s, char* part, int size)
{
    const FilePort& port = files(s);
    char fitted[path_scratch];
    const int r = port.fit_name ? port.fit_name(port.ctx, part, fitted, size < path_scratch ? size : path_scratch) : 0;
    if (r > 0) {
        std::strcpy(part, fitted);
        s.receiver.name_was_fitted = 1;
    }
    return r < 0 ? -1 : 0;
}

int local_path(Session& s, const char* header_name, char* out, int size)
{
    ReceiverState& receiver = s.receiver;
    // Room for a name that grows in the local charset, before it is cut.
    char name[path_scratch];
    if (names_received_name(s.names, header_name, name, sizeof name, nullptr) < 0 ||
        fit_to_platform(s, name, sizeof name) < 0) {
        join_path(out, size, receiver.download_dir, names_last_part(header_name));
        return refuse_create(s, "no file name");
    }
    const int fits = fit_name(s, "", name);  // unchanged when it cannot, for the message
    if (join_path(out, size, receiver.download_dir, name) < 0 || fits < 0 || receiver.download_dir_cut)
        return refuse_create(s, "the path would be too long");
    // Sanitizing already turns ".." into "__"; the checks below do not rely
    // on it.
    if (!plain_last_component(name) || !plain_last_component(out))
        return refuse_create(s, "no file name");
    return 0;
}

void printable_copy(const char* text, char* out, int size)
{
    int i = 0;
    for (; text[i] && i < size - 1; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        out[i] = c < 0x20 || c == 0x7f ? '?' : text[i];
    }
    out[i] = '\0';
}

// ---- Where a file goes: directories held open ----------------------------------

// The directory DOWNDIR's files go in, into out: DOWNDIR itself, or for a
// value ending in ':' or '\\' (a prefix of the names, as on the original's
// system) the directory it lies in. Returns how much of a path joined under
// DOWNDIR names that directory: the rest is relative to it.
static size_t files_directory(const char* dir, char* out, size_t size)
{
    const size_t n = std::strlen(dir);
    if (n == 0) {
        std::snprintf(out, size, ".");
        return 0;
    }
    if (!std::strchr(":\\", dir[n - 1])) {
        std::snprintf(out, size, "%s", dir);
        return dir[n - 1] == '/' ? n : n + 1;
    }
    const char* slash = std::strrchr(dir, '/');
    if (!slash) {
        std::snprintf(out, size, ".");
        return 0;
    }
    const size_t kept = static_cast<size_t>(slash - dir) + 1;
    std::snprintf(out, size, "%.*s", static_cast<int>(kept), dir);
    return kept;
}

static void close_download_base(Session& s)
{
    ReceiverState& receiver = s.receiver;
    if (receiver.download_base >= 0)
        files(s).dir_close(files(s).ctx, receiver.download_base);
    receiver.download_base = -1;
}

static void open_download_base(Session& s)
{
    ReceiverState& receiver = s.receiver;
    char dir[sizeof receiver.download_dir];
    files_directory(receiver.download_dir, dir, sizeof dir);
    close_download_base(s);
    receiver.download_base = files(s).dir_open(files(s).ctx, dir);
}

// The download directory, opened at the start of the receiving (or here,
// for a caller that did not start it).
static int base_directory(Session& s)
{
    ReceiverState& receiver = s.receiver;
    if (receiver.download_base < 0)
        open_download_base(s);
    return receiver.download_base;
}

static int reach_failed(Session& s, FileError error, const char* text)
{
    ReceiverState& receiver = s.receiver;
    receiver.reach_error = error;
    std::snprintf(receiver.reach_text, sizeof receiver.reach_text, "%s", text);
    return -1;
}

static int reach_failed_in_port(Session& s) { return reach_failed(s, file_error(s), file_error_text(s)); }

// Opens the directory of path (one joined under DOWNDIR) a part at a time
// from the download directory, through nothing but directories; makes the
// missing ones when make, and takes path's last part as a directory too
// when whole. Returns a new descriptor of it, with the last part's name in
// leaf (when not whole); -1 with the reason in reach_error and reach_text.
static int reach_directory(Session& s, const char* path, int make, int whole, char* leaf)
{
    ReceiverState& receiver = s.receiver;
    const FilePort& port = files(s);
    char dir_path[path_scratch];
    const size_t skip = files_directory(receiver.download_dir, dir_path, sizeof dir_path);
    const char* p = path + (std::strlen(path) >= skip ? skip : std::strlen(path));
    int dir = base_directory(s) < 0 ? -1 : port.dir_again(port.ctx, receiver.download_base);
    for (;;) {
        if (dir < 0)
            return reach_failed_in_port(s);
        while (*p == '/')
            ++p;
        const char* end = std::strchr(p, '/');
        const size_t n = end ? static_cast<size_t>(end - p) : std::strlen(p);
        const char* next = p + n;
        while (*next == '/')
            ++next;
        char part[256];
        if (n == 0 || n >= sizeof part) {
            port.dir_close(port.ctx, dir);
            return n ? reach_failed(s, file_name_too_long, "File name too long") : reach_failed(s, file_failed, "Invalid argument");
        }
        std::memcpy(part, p, n);
        part[n] = '\0';
        if (!plain_last_component(part)) {
            port.dir_close(port.ctx, dir);
            return reach_failed(s, file_failed, "Invalid argument");
        }
        if (*next == '\0' && !whole) {
            std::strcpy(leaf, part);
            return dir;
        }
        const int next_dir = port.dir_step(port.ctx, dir, part, make);
        port.dir_close(port.ctx, dir);
        dir = next_dir;
        if (dir >= 0 && make && s.receive_race_hook) {
            std::snprintf(dir_path, sizeof dir_path, "%.*s", static_cast<int>(p + n - path), path);
            s.receive_race_hook(dir_path);
        }
        if (dir >= 0 && *next == '\0') {
            leaf[0] = '\0';
            return dir;
        }
        p = next;
    }
}

// A failure to reach a directory, with its reason kept.
static int refuse_reach(Session& s)
{
    ReceiverState& receiver = s.receiver;
    return refuse_create(s, receiver.reach_error == file_not_directory ? "a part of its path is there and is not a directory"
                                                           : receiver.reach_text);
}

static void let_go_of_directory(Session& s)
{
    ReceiverState& receiver = s.receiver;
    if (receiver.file_dir >= 0)
        files(s).dir_close(files(s).ctx, receiver.file_dir);
    receiver.file_dir = -1;
}

void receive_let_go(Session& s)
{
    let_go_of_directory(s);
    close_download_base(s);
}

int file_absent(Session& s, const char* path)
{
    ReceiverState& receiver = s.receiver;
    char leaf[256];
    const int dir = reach_directory(s, path, 0, 0, leaf);
    // Not followed, so that a symlink with a missing target still counts as there.
    const FilePort& port = files(s);
    FileInfo info;
    FileError why = file_no_error;
    if (dir < 0)
        why = receiver.reach_error;
    else if (port.info_at(port.ctx, dir, leaf, &info) != 0)
        why = file_error(s);
    port.dir_close(port.ctx, dir);
    return why == file_not_found || why == file_not_directory ? -1 : 0;
}

// The part file is always new: O_EXCL, and no symlink followed. One left by
// an earlier run that failed is replaced.
static int open_part(Session& s, int dir, const char* part)
{
    const FilePort& port = files(s);
    int file = port.create_at(port.ctx, dir, part);
    FileInfo info;
    if (file < 0 && file_error(s) == file_exists && port.info_at(port.ctx, dir, part, &info) == 0 &&
        info.kind == kind_regular && port.remove_at(port.ctx, dir, part) == 0)
        file = port.create_at(port.ctx, dir, part);
    return file;
}

// A part file's modification time is the one of the file it is part of, so
// that an offer of the same file again finds it.
static int resumable(Session& s)
{
    Options& opt = s.base.opt;
    ReceiverState& receiver = s.receiver;
    return (receiver.fast_features & feature_resume) && !opt.no_resume && receiver.has_mtime;
}

// The sender's time as this disk keeps it, rounded down to its step.
static FileTime sender_time_here(Session& s)
{
    FileTime t = {s.receiver.mtime_seconds, s.receiver.mtime_nanos};
    if (s.xfer.time_steps_100ns)
        t.nanos -= t.nanos % 100;
    if (s.xfer.time_steps_2s) {
        t.seconds -= (t.seconds % 2 + 2) % 2;
        t.nanos = 0;
    }
    return t;
}

// Whether a time of this disk is the sender's time, as this disk keeps it.
static int sender_time_is(Session& s, const FileTime& here)
{
    const FileTime t = sender_time_here(s);
    return here.seconds == t.seconds && here.nanos == t.nanos;
}

static int same_file_part(Session& s, const FileInfo& info)
{
    ReceiverState& receiver = s.receiver;
    return info.kind == kind_regular && info.size > 0 && info.size <= receiver.fast_size &&
           sender_time_is(s, info.modified);
}

// Only a part this user made, with no other name: another local user can
// plant a link in DOWNDIR to a file of ours elsewhere, whose length and CRC-32
// would go to the peer and which a resume would then write through. Judged
// on the open file, so that nothing can be put in its place between.
static int our_own_part(Session& s, int file, FileInfo& info)
{
    return files(s).info(files(s).ctx, file, &info) == 0 && info.kind == kind_regular && info.sole;
}

// Reopens a part file kept from a broken transfer of this same file (same
// name, its time, no longer than the file), at its end, with the CRC-32 of
// what it holds. Returns 0, or -1 when there is none to go on with.
static int reopen_part(Session& s, int dir, const char* part)
{
    int& current_file = s.current_file;
    ReceiverState& receiver = s.receiver;
    const FilePort& port = files(s);
    FileInfo info;
    // The look first only spares opening a device or a FIFO that is there.
    if (!resumable(s) || port.info_at(port.ctx, dir, part, &info) != 0 || info.kind != kind_regular)
        return -1;
    const int file = port.reopen_at(port.ctx, dir, part);
    if (file < 0)
        return -1;
    if (!our_own_part(s, file, info) || !same_file_part(s, info)) {
        port.close(port.ctx, file);
        return -1;
    }
    // Read to its end, where the writing goes on.
    uint8_t (&buf)[sizeof receiver.part_bytes] = receiver.part_bytes;
    uint32_t crc = crc32_start();
    int64_t held = 0;
    int n;
    while ((n = port.read(port.ctx, file, buf, static_cast<int>(sizeof buf))) > 0) {
        crc = crc32_update(crc, buf, static_cast<size_t>(n));
        held += n;
    }
    if (n < 0 || held != info.size) {
        port.close(port.ctx, file);
        return -1;
    }
    current_file = file;
    receiver.resuming = 1;
    receiver.resume_bytes = held;
    receiver.resume_crc = crc;
    return 0;
}

// The system's reason goes beside the fixed text, and into the log.
[[noreturn]] static void disk_write_error(Session& s, const char* why)
{
    log_event(s.link, "disk write error: %s", why);
    log_abort_cause(s.link, "disk write error: %s", why);
    con_printf(s.base, "\r\nDisk write error/ abort transfer (%s)\r\n", why);
    close_current(s);
    abort_user(s.base);
}

void restart_received_file(Session& s)
{
    int& current_file = s.current_file;
    ReceiverState& receiver = s.receiver;
    receiver.resuming = 0;
    if (current_file < 0)
        return;
    if (files(s).truncate(files(s).ctx, current_file) != 0)
        disk_write_error(s, file_error_text(s));
}

// The part file in dir, reopened for a resume or made new. Returns 0, or
// -1 with the reason kept.
static int open_in(Session& s, int dir, const char* part)
{
    int& current_file = s.current_file;
    if (reopen_part(s, dir, part) == 0)
        return 0;
    // Text comes with LF line ends, as the line carries them: written so
    // where the platform's text files have them too (POSIX), with CR LF
    // where they have those (xfer.text_cr_lf, write_chunk).
    const int file = open_part(s, dir, part);
    if (file < 0)
        return refuse_create(s, file_error_text(s));
    current_file = file;
    s.receiver.text_after_cr = 0;
    return 0;
}

int create_for_receive(Session& s, const char* path, int typed)
{
    int& current_file = s.current_file;
    ReceiverState& receiver = s.receiver;
    if (s.receive_race_hook)
        s.receive_race_hook(path);
    current_file = -1;
    let_go_of_directory(s);
    receiver.part_path[0] = '\0';
    receiver.create_error[0] = '\0';
    char part[path_scratch];
    int n = std::snprintf(part, sizeof part, "%s.part", path);
    char leaf[256];
    const int dir = reach_directory(s, path, 0, 0, leaf);
    if (dir < 0)
        return refuse_reach(s);
    // What is there now must be something a finished file may take the
    // place of.
    const FilePort& port = files(s);
    FileInfo info;
    if (port.info_at(port.ctx, dir, leaf, &info) == 0 &&
        (typed ? info.kind == kind_directory : info.kind != kind_regular)) {
        port.dir_close(port.ctx, dir);
        return refuse_create(s, info.kind == kind_directory ? "it is a directory" : "it is not a regular file");
    }
    if (n < 0 || n > path_limit) {
        port.dir_close(port.ctx, dir);
        return refuse_create(s, "the name of its part file would be too long");
    }
    std::snprintf(receiver.file_name, sizeof receiver.file_name, "%s", leaf);
    std::snprintf(receiver.file_part, sizeof receiver.file_part, "%s.part", leaf);
    if (open_in(s, dir, receiver.file_part) < 0) {
        port.dir_close(port.ctx, dir);
        return -1;
    }
    receiver.file_dir = dir;
    std::snprintf(receiver.final_path, sizeof receiver.final_path, "%s", path);
    std::snprintf(receiver.part_path, sizeof receiver.part_path, "%s", part);
    return 0;
}

int finish_received_file(Session& s)
{
    int& current_file = s.current_file;
    ReceiverState& receiver = s.receiver;
    if (current_file < 0)
        return -1;
    const FilePort& port = files(s);
    int ok = port.sync(port.ctx, current_file) == 0;
    ok = port.close(port.ctx, current_file) == 0 && ok;
    current_file = -1;
    if (!ok)
        return refuse_create(s, file_error_text(s));
    if (receiver.file_dir < 0)
        return refuse_create(s, "No such file or directory");
    if (port.rename_at(port.ctx, receiver.file_dir, receiver.file_part, receiver.file_name) != 0)
        return refuse_create(s, file_error_text(s));
    // The directory entry of a renamed file is on the disk only once its
    // directory is synced too.
    port.dir_sync(port.ctx, receiver.file_dir);
    let_go_of_directory(s);
    receiver.part_path[0] = '\0';
    return 0;
}

// A part of a file that may be resumed carries the file's time from its
// first bytes on, so that a run that breaks in any way (killed, the power
// gone) leaves it findable. Set after each write, which moves the time on.
static void stamp_part(Session& s)
{
    int& current_file = s.current_file;
    ReceiverState& receiver = s.receiver;
    if (current_file < 0 || !resumable(s))
        return;
    const FileTime t = {receiver.mtime_seconds, receiver.mtime_nanos};
    files(s).set_time(files(s).ctx, current_file, &t);
}

// The permission bits a received file takes from the sender's: the owner
// may always read and write it; the owner's execute bit and the read and
// execute bits of group and others come from the sender; never a setuid,
// setgid or sticky bit, nor write for group or others; all less the umask.
static unsigned received_mode(Session& s, unsigned sent)
{
    const unsigned mask = files(s).creation_mask(files(s).ctx);
    const unsigned carried = bits_user_exec | bits_group_read | bits_group_exec | bits_other_read | bits_other_exec;
    return (bits_user_read | bits_user_write | (sent & carried)) & ~mask;
}

void apply_received_meta(Session& s)
{
    Options& opt = s.base.opt;
    int& current_file = s.current_file;
    ReceiverState& receiver = s.receiver;
    if (current_file < 0)
        return;
    const FilePort& port = files(s);
    const int file = current_file;
    if (opt.no_times) {
        // The sender's time was the part's only for a resume.
        if (resumable(s))
            port.set_time(port.ctx, file, nullptr);
        return;
    }
    if (receiver.has_mtime) {
        const FileTime t = {receiver.mtime_seconds, receiver.mtime_nanos};
        if (port.set_time(port.ctx, file, &t) != 0)
            con_error(s.base, "ferry: futimens %s: %s\n", receiver.part_path, file_error_text(s));
    }
    if (receiver.has_mode && port.set_bits(port.ctx, file, received_mode(s, receiver.mode)) != 0)
        con_error(s.base, "ferry: fchmod %s: %s\n", receiver.part_path, file_error_text(s));
}

void keep_partial_file(Session& s)
{
    ReceiverState& receiver = s.receiver;
    // Every write went to the system as it came: nothing is left to flush.
    stamp_part(s);
    close_current(s);
    if (receiver.part_path[0] == '\0' || receiver.file_dir < 0) {
        let_go_of_directory(s);
        return;
    }
    const FilePort& port = files(s);
    FileInfo info;
    if (port.info_at(port.ctx, receiver.file_dir, receiver.file_part, &info) != 0 || info.kind != kind_regular) {
        // Gone, or something else in its place: nothing of ours to keep.
    } else if (info.size == 0) {
        port.remove_at(port.ctx, receiver.file_dir, receiver.file_part);
    } else {
        char shown[path_scratch], disk[path_scratch];
        const char* kept = port.disk_name ? port.disk_name(port.ctx, receiver.part_path, disk, sizeof disk) : receiver.part_path;
        printable_copy(kept, shown, sizeof shown);
        con_printf(s.base, "..What arrived is kept in %s (%lld bytes)\r\n", shown, static_cast<long long>(info.size));
    }
    let_go_of_directory(s);
    receiver.part_path[0] = '\0';
}

void receive_cleanup(Session& s)
{
    ReceiverState& receiver = s.receiver;
    if (receiver.keep_on_abort) {
        receiver.keep_on_abort = 0;
        keep_partial_file(s);
    }
}

// A text block for a platform whose lines end with CR LF: each LF that
// comes without its CR gets one (a CR at the end of the last block counts).
static void write_cr_lf(Session& s, const uint8_t* bytes, int n)
{
    ReceiverState& receiver = s.receiver;
    uint8_t out[256];
    int k = 0;
    for (int i = 0; i < n; ++i) {
        if (bytes[i] == '\n' && !receiver.text_after_cr)
            out[k++] = '\r';
        out[k++] = bytes[i];
        receiver.text_after_cr = bytes[i] == '\r';
        if (k >= static_cast<int>(sizeof out) - 1 || i == n - 1) {
            if (files(s).write(files(s).ctx, s.current_file, out, k) != 0)
                disk_write_error(s, file_error_text(s));
            k = 0;
        }
    }
}

int write_chunk(Session& s, const uint8_t* bytes, int n)
{
    int& current_file = s.current_file;
    ReceiverState& receiver = s.receiver;
    if (receiver.discarding)
        return n;
    if (current_file < 0) {
        // Data for an entry that has no file (a directory): the peer's fault.
        con_printf(s.base, "\r\n..Data came for what is no file: abort transfer%s\r\n", erase_to_eol);
        log_abort_cause(s.link, "data came for what is no file");
        abort_errors(s.base);
    }
    // Handed to the file port block by block: the ACK that follows says the
    // port took it (a write that fails where the disk or the size limit ends
    // fails here, at that block).
    if (s.xfer.text_cr_lf && s.base.opt.transfer_mode == 't')
        write_cr_lf(s, bytes, n);
    else if (files(s).write(files(s).ctx, current_file, bytes, n) != 0)
        disk_write_error(s, file_error_text(s));
    stamp_part(s);
    return n;
}

static int may_refuse(Session& s) { return s.fast.active && s.receiver.sender_takes_refusal; }

static const char* create_reason(Session& s) { return s.receiver.create_error[0] ? s.receiver.create_error : "no file name"; }

// The fast mode can refuse one file and go on with the next, when its
// sender says it takes a refusal: then this returns -1 for the callers to
// hand back to name_and_create. Otherwise the run ends here.
static int cannot_create(Session& s, const char* path)
{
    ReceiverState& receiver = s.receiver;
    char shown[path_scratch];
    printable_copy(path, shown, sizeof shown);
    if (may_refuse(s)) {
        log_event(s.link, "cannot create %s: %s: refused", shown, create_reason(s));
        con_printf(s.base, "\r\n..Cannot create %s: %s: refused%s\r\n", shown, create_reason(s), erase_to_eol);
        return -1;
    }
    // The console's text is fixed; the reason goes beside it.
    if (receiver.create_error[0])
        con_error(s.base, "ferry: cannot create %s: %s\n", shown, receiver.create_error);
    con_printf(s.base, "..Cannot create %s..abort transfer\r\n", shown);
    // The run gives up as after too many errors (status 255, the terminate
    // packet), but its last word is the cause.
    log_event(s.link, "cannot create %s: %s", shown, create_reason(s));
    log_abort_cause(s.link, "cannot create %s: %s", shown, create_reason(s));
    con_printf(s.base, "\r\nCannot create the file: %s\a\a\r\n", create_reason(s));
    abort_quietly(s.base, code_errors);
}

enum { no_answer = -3 };

// One answer line into buf (the packet buffer's 256 bytes). A line longer
// than 255 characters is refused and asked for again; at the end of input
// the result is no_answer.
static int ask(Base& base, const char* question, char* buf, int size)
{
    for (;;) {
        con_printf(base, "%s", question);
        int n = read_answer(base, buf, size);
        if (n == answer_eof)
            return no_answer;
        if (n >= 0)
            return n;
        con_printf(base, "..Too long: %d characters at most\r\n", size - 1);
    }
}

// No one is there to answer: keep the existing file and take the first free
// name of the form path.1, path.2, ...
static int free_name(Session& s, char* path)
{
    char base[path_scratch];
    std::snprintf(base, sizeof base, "%s", path);
    // The name's last part: past DOWNDIR (which may end in a "\\" or ":"
    // of its own) and the "/" the receiver joins a tree's parts with.
    const char* down = s.receiver.download_dir;
    size_t dir_bytes = std::strncmp(base, down, std::strlen(down)) == 0 ? std::strlen(down) : 0;
    if (const char* slash = std::strrchr(base + dir_bytes, '/'))
        dir_bytes = static_cast<size_t>(slash + 1 - base);
    for (int i = 1; i < 1000; ++i) {
        // A numbered name is the platform's to fit, as a name off the line is.
        char leaf[path_scratch + 8];
        std::snprintf(leaf, sizeof leaf, "%s.%d", base + dir_bytes, i);
        const int fits = fit_to_platform(s, leaf, path_scratch);
        const int n = std::snprintf(path, path_scratch, "%.*s%s", static_cast<int>(dir_bytes), base, leaf);
        if (n > path_limit || fits < 0)
            return cannot_create(s, path);
        if (file_absent(s, path))
            return 0;
    }
    return cannot_create(s, path);
}

// A name typed at "Enter new name ?" names a file inside the download
// directory, like a name off the line: its last part, under DOWNDIR.
static int typed_path(Session& s, const char* typed, char* path)
{
    ReceiverState& receiver = s.receiver;
    // Fitted as a name off the line is (8.3 on DOS); the file line shows it.
    char name[path_scratch];
    std::snprintf(name, sizeof name, "%s", typed_base(s, typed));
    if (fit_to_platform(s, name, sizeof name) < 0 || !plain_last_component(name)) {
        std::snprintf(receiver.create_error, sizeof receiver.create_error, "no file name");
        return -1;
    }
    if (join_path(path, path_scratch, receiver.download_dir, name) < 0 || receiver.download_dir_cut) {
        std::snprintf(receiver.create_error, sizeof receiver.create_error, "the path would be too long");
        return -1;
    }
    return 0;
}

static int create_or_give_up(Session& s, const char* path, int typed)
{
    if (create_for_receive(s, path, typed) < 0)
        return cannot_create(s, path);
    return 0;
}

// The file there, renamed to the first free name of the form path.1, ...,
// so that the new one takes its name. Only a regular file: anything else
// there is refused as it would be without the setting.
static int back_up_existing(Session& s, const char* path)
{
    const FilePort& port = files(s);
    char leaf[256];
    const int dir = reach_directory(s, path, 0, 0, leaf);
    FileInfo info;
    if (dir < 0 || port.info_at(port.ctx, dir, leaf, &info) != 0 || info.kind != kind_regular) {
        port.dir_close(port.ctx, dir);
        return 0;
    }
    char backup[path_scratch];
    std::snprintf(backup, sizeof backup, "%s", path);
    if (free_name(s, backup) < 0) {
        port.dir_close(port.ctx, dir);
        return -1;
    }
    const char* slash = std::strrchr(backup, '/');
    const int moved = port.rename_at(port.ctx, dir, leaf, slash ? slash + 1 : backup) == 0;
    if (!moved)
        refuse_create(s, file_error_text(s));
    port.dir_close(port.ctx, dir);
    if (!moved)
        return cannot_create(s, path);
    char shown[path_scratch];
    printable_copy(backup, shown, sizeof shown);
    con_printf(s.base, "..The file there is now %s\r\n", shown);
    return 0;
}

// The file that is there offered to the sender as the one it sends: the
// same size and time to the nanosecond here; the sender compares the CRC-32
// as for a resume, held being the whole file; an empty one of that time
// is the same with nothing to compare. Returns 0 when offered or kept.
static int offer_same_file(Session& s, const char* path)
{
    int& current_file = s.current_file;
    ReceiverState& receiver = s.receiver;
    FastState& fast = s.fast;
    if (!fast.active || !resumable(s))
        return -1;
    current_file = -1;
    let_go_of_directory(s);
    receiver.part_path[0] = '\0';
    const FilePort& port = files(s);
    char leaf[256];
    const int dir = reach_directory(s, path, 0, 0, leaf);
    if (dir < 0)
        return -1;
    FileInfo info;
    const int file = port.open_read_at(port.ctx, dir, leaf, &info);
    port.dir_close(port.ctx, dir);
    if (file < 0)
        return -1;
    uint32_t crc = crc32_start();
    int64_t held = 0;
    int n = 0;
    const int ok = our_own_part(s, file, info) && info.size == receiver.fast_size && sender_time_is(s, info.modified);
    while (ok && (n = port.read(port.ctx, file, receiver.part_bytes, static_cast<int>(sizeof receiver.part_bytes))) > 0) {
        crc = crc32_update(crc, receiver.part_bytes, static_cast<size_t>(n));
        held += n;
    }
    port.close(port.ctx, file);
    if (!ok || n < 0 || held != receiver.fast_size)
        return -1;
    std::snprintf(receiver.final_path, sizeof receiver.final_path, "%s", path);
    if (held == 0) {
        receive_same_taken(s);
        return 0;
    }
    receiver.resuming = 1;
    receiver.resume_bytes = held;
    receiver.resume_crc = crc;
    receiver.same_file = 1;
    return 0;
}

// The first free name next to path, shown on a new file line, and the file
// created there.
static int create_renamed(Session& s, char* path, int64_t size)
{
    Options& opt = s.base.opt;
    if (free_name(s, path) < 0)
        return -1;
    show_file_line(s.base, path, opt.transfer_mode, size);
    return create_or_give_up(s, path, 0);
}

void receive_same_taken(Session& s)
{
    ReceiverState& receiver = s.receiver;
    receiver.same_file = 2;
    con_printf(s.base, "\r..The same file is here already (its size, time and CRC-32): not received again%s\r\n",
               erase_to_eol);
    log_event(s.link, "%s is the same file: not received again", receiver.final_path);
}

void receive_not_same(Session& s)
{
    ReceiverState& receiver = s.receiver;
    receiver.same_file = 0;
    receiver.resuming = 0;
    char path[path_scratch];
    std::snprintf(path, sizeof path, "%s", receiver.final_path);
    // The sender has its H: too late to refuse the file.
    receiver.sender_takes_refusal = 0;
    create_renamed(s, path, receiver.fast_size);
}

// What the file of that name here is, if there is one: 1 when it is known.
static int info_here(Session& s, const char* path, FileInfo* info)
{
    const FilePort& port = files(s);
    char leaf[256];
    const int dir = reach_directory(s, path, 0, 0, leaf);
    const int known = dir >= 0 && port.info_at(port.ctx, dir, leaf, info) == 0;
    port.dir_close(port.ctx, dir);
    return known;
}

// The line before the question: what is here and what comes.
static void describe_existing(Session& s, const char* path, int64_t size)
{
    ReceiverState& receiver = s.receiver;
    FileInfo info;
    if (!info_here(s, path, &info))
        return;
    char line[160];
    existing_describe(line, sizeof line, info.size, info.modified.seconds, size, receiver.has_mtime,
                      receiver.mtime_seconds);
    con_printf(s.base, "%s\r\n", line);
}

// 1 when the sender's time is later than the file's here, 0 when not, -1
// when it sent none.
static int sender_newer(Session& s, const char* path)
{
    ReceiverState& receiver = s.receiver;
    if (!receiver.has_mtime)
        return -1;
    FileInfo info;
    if (!info_here(s, path, &info))
        return 1;
    const FileTime& here = info.modified;
    const FileTime t = sender_time_here(s);
    return t.seconds > here.seconds || (t.seconds == here.seconds && t.nanos > here.nanos);
}

enum { created_skipped = 1 };

// "Enter new name ?" until a name typed can be created. Returns 0, or
// no_answer at the end of input.
static int create_typed(Session& s, char* path, char* answer, int64_t size)
{
    Options& opt = s.base.opt;
    ReceiverState& receiver = s.receiver;
    for (;;) {
        const int n = ask(s.base, "Enter new name ? ", answer, packet_bytes);
        if (n == no_answer)
            return no_answer;
        if (n == 0)
            continue;
        char typed[path_scratch];
        if (typed_path(s, answer, typed) == 0 && create_for_receive(s, typed, 1) == 0) {
            std::strcpy(path, typed);
            show_file_line(s.base, path, opt.transfer_mode, size);
            return 0;
        }
        char shown[path_scratch];
        printable_copy(answer, shown, sizeof shown);
        log_event(s.link, "cannot create %s: %s", shown, receiver.create_error);
        con_printf(s.base, "..Cannot create %s: %s\r\n", shown, receiver.create_error);
    }
}

// The question, asked again until the answer is one it knows.
static ExistingAction ask_existing(Session& s, const char* path, char* answer, int64_t size)
{
    describe_existing(s, path, size);
    for (;;) {
        if (ask(s.base, "File already exists!\a Over-write ?(y*/n)\a", answer, packet_bytes) == no_answer)
            return act_same_or_rename;
        const ExistingAction action = existing_answer(answer);
        if (action != act_ask)
            return action;
        con_printf(s.base, "..y overwrites it, n asks for a new name, s skips this file\r\n");
    }
}

// Creates the file for path, or when one is there does what FERRY_EXISTING
// says (by default asks first). A typed name that cannot be created is asked
// for again; at the end of input the existing file is kept, and the new one
// is not received again when the sender finds it the same, else takes the
// first free name next to it, shown on a new file line, as is a typed one.
// Returns 0, created_skipped for a file not to be written, or -1 when the
// file is refused.
static int create_asking(Session& s, char* path, char* answer, int64_t size)
{
    Options& opt = s.base.opt;
    if (file_absent(s, path))
        return create_or_give_up(s, path, 0);
    ExistingAction action = existing_action(opt.existing, opt.overwrite_existing, sender_newer(s, path));
    if (action == act_ask)
        action = ask_existing(s, path, answer, size);
    if (action == act_new_name) {
        if (create_typed(s, path, answer, size) == 0)
            return 0;
        action = act_same_or_rename;
    }
    switch (action) {
    case act_overwrite:
        return create_or_give_up(s, path, 0);
    case act_skip:
        return created_skipped;
    case act_backup:
        return back_up_existing(s, path) < 0 ? -1 : create_or_give_up(s, path, 0);
    case act_same_or_rename:
        con_printf(s.base, "\r\n");
        if (offer_same_file(s, path) == 0)
            return 0;
        return create_renamed(s, path, size);
    default:
        return create_renamed(s, path, size);
    }
}

static void read_download_dir(Session& s)
{
    ReceiverState& receiver = s.receiver;
    std::memset(&receiver.download_dir, 0, sizeof receiver.download_dir);
    receiver.download_dir_cut = 0;
    const char* dir = env_get(s.base, "DOWNDIR");
    if (!dir)
        return;
    int n = std::snprintf(receiver.download_dir, sizeof receiver.download_dir, "%s", dir);
    receiver.download_dir_cut = n >= static_cast<int>(sizeof receiver.download_dir);
}

int check_download_dir(Session& s)
{
    ReceiverState& receiver = s.receiver;
    const char* dir = env_get(s.base, "DOWNDIR");
    if (!dir || !*dir)
        return 0;
    // A value ending in ':' or '\\' is a prefix of the names, as on the
    // original's system: the files go in the directory it lies in.
    char in[sizeof receiver.download_dir];
    files_directory(dir, in, sizeof in);
    const size_t n = std::strlen(dir);
    const char* why = nullptr;
    const FilePort& port = files(s);
    FileInfo info;
    if (n >= sizeof receiver.download_dir)
        why = "the name is too long";
    else if (port.info_path(port.ctx, in, &info) != 0)
        why = file_error_text(s);
    else if (info.kind != kind_directory)
        why = "not a directory";
    else if (port.may_create_in(port.ctx, in) != 0)
        why = file_error_text(s);
    if (!why)
        return 0;
    char shown[path_scratch];
    printable_copy(dir, shown, sizeof shown);
    con_error(s.base, "ferry: DOWNDIR=%s: %s\n", shown, why);
    return -1;
}

// ---- The original protocol's data ------------------------------------------------


void begin_file_state(Session& s, const HeaderInfo& header)
{
    TransferState& xfer = s.xfer;
    ReceiverState& receiver = s.receiver;
    xfer.seven_bit_active = header.seven_bit ? 1 : 0;
    receiver.fast_size = header.size;
    receiver.fast_name[0] = '\0';
    receiver.fast_features = 0;
    receiver.has_mtime = receiver.has_mode = 0;
    receiver.resuming = 0;
    receiver.tree_path[0] = '\0';
    receiver.tree_directory = 0;
    receiver.sender_takes_refusal = 0;
    receiver.discarding = 0;
    receiver.same_file = 0;
}

static void original_start(Session& s, const HeaderInfo& header) { begin_file_state(s, header); }

static void original_created(Session&) {}

// The ACK of what came before (the header, or the block just written), then
// the next block.
static int original_next(Session& s, const uint8_t** data)
{
    TransferState& xfer = s.xfer;
    ReceiverState& receiver = s.receiver;
    send_reply(s, 'A');
    // The sender can send the block a window beyond only once this ACK has
    // reached it: the time until that block comes is a round trip.
    round_trip_start(s.base, receiver.round_trip, xfer.block_no + xfer.window_size);
    ++xfer.block_no;
    int16_t n = receive_block(s, receiver.block_packet);
    *data = receiver.block_packet.payload();
    return n;
}

// The file is renamed into place once its empty block has come, before that
// block's ACK.
static int original_finish(Session& s)
{
    TransferState& xfer = s.xfer;
    ReceiverState& receiver = s.receiver;
    if (receiver.discarding) {
        send_reply(s, 'A');
        receiver.last_empty_block = xfer.block_no;
        ++xfer.block_no;
        return verdict_not_kept;
    }
    if (finish_received_file(s) < 0)
        cannot_create(s, receiver.final_path);  // never a refusal: that is the fast mode's
    send_reply(s, 'A');
    receiver.last_empty_block = xfer.block_no;
    ++xfer.block_no;
    return verdict_ok;
}

const ReceiveProfile original_receive = {original_start, original_created, original_next, original_finish};

// ---- Trees ------------------------------------------------------------------------

// The parts of a tree path (UTF-8), each in the local charset and
// sanitized, the empty ones left out. The first lands in DOWNDIR and is
// made as a file's name is; those below keep their dot names.
static int tree_parts(Session& s, const char* tree_path, char parts[][256], int most)
{
    int count = 0;
    for (const char* p = tree_path; *p;) {
        const char* end = std::strchr(p, '/');
        const size_t n = end ? static_cast<size_t>(end - p) : std::strlen(p);
        if (n > 0) {
            char sent[256];
            if (count == most || n > 255)
                return -1;
            std::memcpy(sent, p, n);
            sent[n] = '\0';
            if (names_from_utf8(s.names, sent, parts[count], 256, nullptr) < 0)
                return -1;
            if (count == 0)
                names_sanitize_local(parts[count]);
            else
                names_sanitize_tree_part(parts[count]);
            if (fit_to_platform(s, parts[count], 256) < 0 || !plain_last_component(parts[count]))
                return -1;
            ++count;
        }
        p += n + (end ? 1 : 0);
    }
    return count;
}

enum { tree_depth = sizeof ReceiverState::tree_parts / sizeof ReceiverState::tree_parts[0] };

int tree_local_path(Session& s, const char* tree_path, char* out, int size)
{
    ReceiverState& receiver = s.receiver;
    char (&parts)[tree_depth][256] = receiver.tree_parts;
    const int count = tree_parts(s, tree_path, parts, tree_depth);
    if (count <= 0 || receiver.download_dir_cut) {
        std::snprintf(out, static_cast<size_t>(size), "%s", tree_path);
        return -1;
    }
    char joined[path_scratch] = "";
    for (int i = 0; i < count; ++i) {
        char next[path_scratch];
        // A file's own name is cut to fit, as one in DOWNDIR is.
        if (i == count - 1 && !receiver.tree_directory) {
            char dir[path_scratch];
            join_path(dir, sizeof dir, receiver.download_dir, joined);
            if (fit_name(s, dir, parts[i]) < 0) {
                std::snprintf(out, static_cast<size_t>(size), "%s", tree_path);
                return -1;
            }
        }
        if (join_path(next, sizeof next, joined, parts[i]) < 0) {
            std::snprintf(out, static_cast<size_t>(size), "%s", tree_path);
            return -1;
        }
        std::strcpy(joined, next);
    }
    return join_path(out, size, receiver.download_dir, joined);
}

int make_tree_directories(Session& s, const char* tree_path, int directory)
{
    ReceiverState& receiver = s.receiver;
    char (&parts)[tree_depth][256] = receiver.tree_dirs;
    const int count = tree_parts(s, tree_path, parts, tree_depth);
    if (count <= 0)
        return refuse_create(s, "no name in its path");
    char path[path_scratch], leaf[256];
    if (tree_local_path(s, tree_path, path, sizeof path) < 0)
        return refuse_create(s, "the path would be too long");
    const int dir = reach_directory(s, path, 1, directory, leaf);
    if (dir < 0)
        return refuse_reach(s);
    files(s).dir_close(files(s).ctx, dir);
    return 0;
}

// ---- One file ----------------------------------------------------------------------

// The local name: the exact one a ferry at the other end sent in the fast
// mode's metadata (its last part, with what a name here may not have
// replaced), otherwise the header's.
static int local_name_in(Session& s, const HeaderInfo& header, char* path)
{
    ReceiverState& receiver = s.receiver;
    receiver.create_error[0] = '\0';
    if (receiver.tree_path[0])
        return tree_local_path(s, receiver.tree_path, path, path_scratch) < 0 ||
                       make_tree_directories(s, receiver.tree_path, receiver.tree_directory) < 0
                   ? -1
                   : 0;
    if (receiver.fast_name[0] == '\0')
        return local_path(s, header.name, path, path_scratch);
    // The exact name is UTF-8 on the line; here it may take more bytes.
    char name[path_scratch];
    names_from_utf8(s.names, names_local_base(receiver.fast_name), name, sizeof name, nullptr);
    names_sanitize_local(name);
    const int fits = fit_to_platform(s, name, sizeof name) < 0 ? -1 : fit_name(s, "", name);
    if (join_path(path, path_scratch, receiver.download_dir, name) < 0 || fits < 0 || receiver.download_dir_cut)
        return refuse_create(s, "the path would be too long");
    return plain_last_component(name) ? 0 : refuse_create(s, "no file name");
}

// The same, and a name cut to fit said on the screen.
static int local_name_for(Session& s, const HeaderInfo& header, char* path)
{
    ReceiverState& receiver = s.receiver;
    receiver.name_was_cut = 0;
    receiver.name_was_fitted = 0;
    const int r = local_name_in(s, header, path);
    if (r == 0 && receiver.name_was_fitted) {
        // A tree's whole path past DOWNDIR, since a directory's part may be the one.
        const size_t down = std::strlen(receiver.download_dir);
        const char* made = !receiver.tree_path[0] ? names_local_base(path)
                           : down && std::strncmp(path, receiver.download_dir, down) == 0 ? path + down + (path[down] == '/')
                                                                                           : path;
        char shown[path_scratch], sent[path_scratch] = "";
        printable_copy(made, shown, sizeof shown);
        // Where names are cut (8.3), the one sent is said too: the made one
        // alone may not tell which file it is.
        if (size_sent_name_shown)
            printable_copy(names_last_part(header.name), sent, sizeof sent);
        con_printf(s.base, "\r..The name is not one this system takes: made \"%s\"%s%s%s%s\r\n", shown, sent[0] ? " of \"" : "", sent,
                   sent[0] ? "\"" : "", erase_to_eol);
    }
    if (r == 0 && receiver.name_was_cut) {
        char shown[path_scratch];
        printable_copy(names_local_base(path), shown, sizeof shown);
        con_printf(s.base, "\r..The name is too long to keep here: cut to \"%s\"%s\r\n", shown, erase_to_eol);
    }
    return r;
}

// Whether the rest of the file fits: the free space of the file system it
// goes to, and the file-size limit of this process. Returns 0, or -1 with
// the reason kept.
static int room_for_file(Session& s)
{
    ReceiverState& receiver = s.receiver;
    const int64_t need = receiver.fast_size - (receiver.resuming ? receiver.resume_bytes : 0);
    if (need <= 0)
        return 0;
    const FilePort& port = files(s);
    char why[sizeof receiver.create_error];
    uint64_t free_bytes = 0;
    if (receiver.file_dir >= 0 && port.free_bytes(port.ctx, receiver.file_dir, &free_bytes) == 0) {
        if (free_bytes < static_cast<uint64_t>(need)) {
            std::snprintf(why, sizeof why, "no room: %llu bytes free, %lld needed",
                          static_cast<unsigned long long>(free_bytes), static_cast<long long>(need));
            return refuse_create(s, why);
        }
    }
    uint64_t limit = 0;
    if (port.size_limit(port.ctx, &limit) == 0 && limit != UINT64_MAX &&
        static_cast<uint64_t>(receiver.fast_size) > limit) {
        std::snprintf(why, sizeof why, "larger than the file size limit of %llu bytes",
                      static_cast<unsigned long long>(limit));
        return refuse_create(s, why);
    }
    return 0;
}

// The local name, the question and the file created; in the fast mode, a
// file that will not fit refused before any of it comes. Returns 0, or -1
// when the file is refused (the sender told why, the next exchange follows).
static int refused(Session& s)
{
    log_event(s.link, "fast: file refused: %s", create_reason(s));
    fast_refuse_file(s, create_reason(s));
    return -1;
}

// A file skipped: refused alone in the fast mode when the sender takes a
// refusal; otherwise (the original protocol has no way to refuse one file)
// its data are taken as usual and written nowhere.
static int skip_file(Session& s)
{
    ReceiverState& receiver = s.receiver;
    static const char reason[] = "skipped: a file of that name is there";
    if (may_refuse(s)) {
        con_printf(s.base, "..Skipped: a file of that name is here%s\r\n", erase_to_eol);
        log_event(s.link, "fast: file refused: %s", reason);
        fast_refuse_file(s, reason);
        return -1;
    }
    con_printf(s.base, "..Skipped: a file of that name is here; what comes is written nowhere%s\r\n", erase_to_eol);
    log_event(s.link, "skipped: its data are taken and written nowhere");
    receiver.discarding = 1;
    return 0;
}

static int name_and_create(Session& s, Packet& packet, const HeaderInfo& header, char* path)
{
    Options& opt = s.base.opt;
    ReceiverState& receiver = s.receiver;
    if (local_name_for(s, header, path) < 0 && cannot_create(s, path) < 0)
        return refused(s);
    show_file_line(s.base, path, opt.transfer_mode, receiver.fast_size);
    if (receiver.tree_directory)
        return 0;
    // The packet buffer takes the answers; the header has been read.
    const int made = create_asking(s, path, reinterpret_cast<char*>(packet.raw), receiver.fast_size);
    if (made < 0)
        return refused(s);
    if (made == created_skipped)
        return skip_file(s);
    if (may_refuse(s) && !receiver.same_file && room_for_file(s) < 0) {
        keep_partial_file(s);
        cannot_create(s, path);
        return refused(s);
    }
    return 0;
}

// A file's exchange after its header: the local name, the question, the
// file, each block written before the next is asked for.
static void receive_file(Session& s, Packet& packet, const HeaderInfo& header, const ReceiveProfile& profile,
                         TransferTotals& totals)
{
    Options& opt = s.base.opt;
    ReceiverState& receiver = s.receiver;
    FastState& fast = s.fast;
    if (header.has_mode)
        opt.transfer_mode = header.mode;
    profile.start(s, header);

    char path[path_scratch];
    if (name_and_create(s, packet, header, path) < 0) {
        receiver.file_ended = 1;
        receiver.last_was_fast = 1;
        read_long_lines_whole(s.link, 1);
        ++receiver.files_not_kept;
        return;
    }
    profile.created(s);
    FileProgress progress;
    progress_begin(s, progress, receiver.fast_size);
    progress.starts_line = &profile == &fast_receive;
    // An abort from here on keeps what has come (see receive_cleanup).
    receiver.keep_on_abort = 1;
    for (;;) {
        const uint8_t* data = nullptr;
        const int n = profile.next(s, &data);
        if (n == 0)
            break;
        if (fast.resumed_from > 0) {
            progress_resumed(s, progress, fast.resumed_from);
            fast.resumed_from = 0;
        }
        progress_block(s, progress, n);
        write_chunk(s, data, n);
    }
    const int verdict = profile.finish(s);
    receiver.keep_on_abort = 0;
    receiver.file_ended = 1;
    receiver.last_was_fast = &profile == &fast_receive;
    read_long_lines_whole(s.link, receiver.last_was_fast);
    if (verdict == verdict_ok)
        progress_end_file(s, progress, totals);
    else
        ++receiver.files_not_kept;
}

// The header of this exchange, leaving copies that the fast mode numbers
// for an exchange before it. Returns its length; *fast says whether it
// carries our extension.
static int16_t receive_header(Session& s, Packet& packet, int* fast_header)
{
    FastState& fast = s.fast;
    for (;;) {
        int16_t len = receive_block(s, packet);
        uint32_t exchange = 0;
        *fast_header = fast.allowed && len > 0 && fast_read_header(packet.payload(), len, &exchange);
        if (!*fast_header || exchange == fast.exchange)
            return len;
        log_event(s.link, "fast: a header of exchange %lu, not of this one: left", static_cast<unsigned long>(exchange));
    }
}

int receive_files(Session& s)
{
    Options& opt = s.base.opt;
    TransferState& xfer = s.xfer;
    ReceiverState& receiver = s.receiver;
    FastState& fast = s.fast;
    if (opt.original_only)
        fast.allowed = 0;
    xfer.window_size = window_blocks;
    xfer.seven_bit_agreed = 1;
    read_download_dir(s);
    // Opened once: every file and directory of the run is reached from it.
    open_download_base(s);
    receiver.file_ended = 0;
    receiver.files_not_kept = 0;
    TransferTotals totals = {0, 0};
    show_progress(s, "..Hand shaking");

    Packet packet;
    for (;;) {
        int fast_header = 1;
        HeaderInfo header;
        if (fast_batch_going(s)) {
            fast_batch_await(s, packet, header);  // no offer and no header in a batch
        } else {
            receiver_handshake(s);
            int16_t len = receive_header(s, packet, &fast_header);
            read_header(packet, len, header);
        }
        if (header.empty) {
            if (fast_header)
                fast_receive_end(s);
            else
                send_reply(s, 'A');
            break;
        }
        receive_file(s, packet, header, fast_header ? fast_receive : original_receive, totals);
    }
    progress_end_transfer(s.base, totals);
    return receiver.files_not_kept;
}

// The receiver's file loop: headers, safe local names under DOWNDIR, the
// overwrite question, and the blocks written in order, each acknowledged only
// once it is on disk.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "control/options.h"
#include "control/abort.h"
#include "control/console.h"
#include "transfer/files.h"
#include "transfer/progress.h"
#include "transfer/protocol.h"
#include "transfer/receiver.h"
#include "transfer/state.h"

static int is_separator(char c) { return c == ':' || c == '/' || c == '\\'; }

const char* last_part(const char* name)
{
    const char* part = name;
    for (const char* p = name; *p; ++p)
        if (is_separator(*p))
            part = p + 1;
    return part;
}

void sanitize_name(char* name)
{
    static const char replaced[] = " /:\\,<>?;*]~[\"`|";
    int seen_dot = 0;
    for (char* p = name; *p; ++p) {
        if (std::strchr(replaced, *p))
            *p = '_';
        else if (*p == '.') {
            if (seen_dot)
                *p = '_';
            seen_dot = 1;
        }
    }
}

int join_path(char* out, int size, const char* dir, const char* name)
{
    int n;
    size_t dir_len = std::strlen(dir);
    if (dir_len == 0)
        n = std::snprintf(out, static_cast<size_t>(size), "%s", name);
    else if (is_separator(dir[dir_len - 1]))
        n = std::snprintf(out, static_cast<size_t>(size), "%s%s", dir, name);
    else
        n = std::snprintf(out, static_cast<size_t>(size), "%s%c%s", dir, '/', name);
    return n >= 0 && n <= path_limit && n < size ? 0 : -1;
}

// What the system will take as the file's own name: the text after the last
// '/'. It must be a plain name, or the file would be the directory itself or
// its parent.
static int plain_last_component(const char* path)
{
    const char* slash = std::strrchr(path, '/');
    const char* part = slash ? slash + 1 : path;
    return *part != '\0' && std::strcmp(part, ".") != 0 && std::strcmp(part, "..") != 0;
}

static int has_control_character(const char* text)
{
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p)
        if (*p < 0x20 || *p == 0x7f)
            return 1;
    return 0;
}

int local_path(const char* header_name, char* out, int size)
{
    char name[256];
    std::snprintf(name, sizeof name, "%s", last_part(header_name));
    sanitize_name(name);
    if (join_path(out, size, receiver.download_dir, name) < 0 || receiver.download_dir_cut)
        return -1;
    // The rules above already turn ".." into "._"; the checks below do not
    // rely on them.
    if (!plain_last_component(name) || !plain_last_component(out) || has_control_character(name))
        return -1;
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

int file_absent(const char* path)
{
    // lstat, so that a symlink with a missing target still counts as there.
    struct stat st;
    return lstat(path, &st) != 0 && (errno == ENOENT || errno == ENOTDIR) ? -1 : 0;
}

int create_for_receive(const char* path, int typed)
{
    // On this system text files have LF line ends, as the line carries them,
    // so text and binary files are both written byte for byte.
    int flags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC;
    if (!typed)
        flags |= O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;  // no hanging on a planted FIFO or device either
    int fd = open(path, flags, 0666);
    if (fd < 0) {
        current_file = nullptr;
        return -1;
    }
    if (!typed) {
        struct stat st;
        if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            close(fd);
            current_file = nullptr;
            return -1;
        }
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    }
    current_file = fdopen(fd, "wb");
    if (!current_file) {
        close(fd);
        return -1;
    }
    return 0;
}

int write_chunk(const uint8_t* bytes, int n)
{
    // Flushed block by block: the ACK that follows says the block is written.
    size_t written = std::fwrite(bytes, 1, static_cast<size_t>(n), current_file);
    if (written != static_cast<size_t>(n) || std::fflush(current_file) != 0) {
        con_printf("\r\nDisk write error/ abort transfer\r\n");
        close_current();
        abort_user();
    }
    return n;
}

[[noreturn]] static void cannot_create(const char* path)
{
    char shown[path_scratch];
    printable_copy(path, shown, sizeof shown);
    con_printf("..Cannot create %s..abort transfer\r\n", shown);
    abort_errors();
}

enum { no_answer = -3 };

// One answer line into buf (the packet buffer's 256 bytes). A line longer
// than 255 characters is refused and asked for again; at the end of input
// the result is no_answer.
static int ask(const char* question, char* buf, int size)
{
    for (;;) {
        con_printf("%s", question);
        int n = read_answer(buf, size);
        if (n == answer_eof)
            return no_answer;
        if (n >= 0)
            return n;
        con_printf("..Too long: %d characters at most\r\n", size - 1);
    }
}

// No one is there to answer: keep the existing file and take the first free
// name of the form path.1, path.2, ...
static void free_name(char* path)
{
    char base[path_scratch];
    std::snprintf(base, sizeof base, "%s", path);
    for (int i = 1; i < 1000; ++i) {
        int n = std::snprintf(path, path_scratch, "%s.%d", base, i);
        if (n > path_limit)
            cannot_create(path);
        if (file_absent(path))
            return;
    }
    cannot_create(path);
}

// The file at path exists. Returns 1 when path now holds a name typed by the
// user, 0 when it is still the name made from the header or, when no answer
// came, a free name next to it, shown on a new file line.
static int ask_overwrite(char* path, char* answer, int32_t size)
{
    int n = ask("File already exists!\a Over-write ?(y*/n)\a", answer, packet_bytes);
    if (n != no_answer && answer[0] != 'n')
        return 0;
    while (n != no_answer) {
        n = ask("Enter new name ? ", answer, packet_bytes);
        if (n > 0) {
            // A typed name is used as the user typed it: no sanitizing, and
            // under DOWNDIR only when it names no directory of its own.
            int has_separator = std::strpbrk(answer, ":/\\") != nullptr;
            const char* dir = has_separator ? "" : receiver.download_dir;
            if (join_path(path, path_scratch, dir, answer) < 0 || (!has_separator && receiver.download_dir_cut))
                cannot_create(path);
            return 1;
        }
    }
    con_printf("\r\n");
    free_name(path);
    show_file_line(path, opt.transfer_mode, size);
    return 0;
}

static void read_download_dir()
{
    std::memset(&receiver.download_dir, 0, sizeof receiver.download_dir);
    receiver.download_dir_cut = 0;
    const char* dir = std::getenv("DOWNDIR");
    if (!dir)
        return;
    int n = std::snprintf(receiver.download_dir, sizeof receiver.download_dir, "%s", dir);
    receiver.download_dir_cut = n >= static_cast<int>(sizeof receiver.download_dir);
}

void receive_files()
{
    xfer.window_size = window_blocks;
    xfer.seven_bit_agreed = 1;
    read_download_dir();
    receiver.file_ended = 0;
    TransferTotals totals = {0, 0};
    con_printf("..Hand shaking");

    Packet packet;
    for (;;) {
        receiver_handshake();
        int16_t len = receive_block(packet);
        HeaderInfo header;
        read_header(packet, len, header);
        if (header.empty)
            break;
        if (header.has_mode)
            opt.transfer_mode = header.mode;
        xfer.seven_bit_active = header.seven_bit ? 1 : 0;

        char path[path_scratch];
        if (local_path(header.name, path, sizeof path) < 0)
            cannot_create(path);
        show_file_line(path, opt.transfer_mode, header.size);
        int typed = 0;
        if (!opt.overwrite_existing && !file_absent(path)) {
            // The packet buffer takes the answer; the header has been read.
            typed = ask_overwrite(path, reinterpret_cast<char*>(packet.raw), header.size);
        }
        if (create_for_receive(path, typed) < 0)
            cannot_create(path);

        FileProgress progress;
        progress_begin(progress, header.size);
        for (;;) {
            send_reply('A');
            ++xfer.block_no;
            int16_t n = receive_block(packet);
            if (n == 0)
                break;
            progress_block(progress, n);
            write_chunk(packet.payload(), n);
        }
        close_current();
        send_reply('A');
        receiver.file_ended = 1;
        receiver.last_empty_block = xfer.block_no;
        ++xfer.block_no;
        progress_end_file(progress, totals);
    }
    send_reply('A');
    progress_end_transfer(totals);
}

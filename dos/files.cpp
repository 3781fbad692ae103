// The file port on DOS's handles (INT 21h). DOS has no directory handles:
// a directory handle here is a slot holding the directory's path, and a
// name in it is reached by that path, a backslash and the name. DOS has no
// links, owners or permission bits: every file is the user's, and "not
// writable" is the read-only attribute. Times are DOS's: even seconds,
// rounded down.
#include <cstdio>
#include <cstring>

#include "base/sizes.h"
#include "dos/dos.h"
#include "transfer/fileport.h"

namespace {

// The directories open at once: a tree's depth, its top, DOWNDIR and UPDIR.
enum { path_max = 128, dir_slots = size_tree_depth + 4 };

struct DosFiles {
    FileError error;
    char text[64];
    char dirs[dir_slots][path_max];
    uint8_t used[dir_slots];
    char joined[path_max];
    // 4Eh/4Fh's disk transfer area.
    struct Found {
        uint8_t reserved[21];
        uint8_t attributes;
        uint16_t time, date;
        uint32_t size;
        char name[13];
    } __attribute__((packed)) found;
};

DosFiles files;

enum : uint8_t { attr_read_only = 0x01, attr_hidden = 0x02, attr_system = 0x04, attr_directory = 0x10 };

uint16_t near(const void* p) { return static_cast<uint16_t>(reinterpret_cast<uintptr_t>(p)); }

int fail(FileError error, const char* text)
{
    files.error = error;
    std::snprintf(files.text, sizeof files.text, "%s", text);
    return -1;
}

// A DOS error code as the core's reason.
int fail_dos(uint16_t code)
{
    switch (code) {
    case 2: return fail(file_not_found, "File not found");
    case 3: return fail(file_not_found, "Path not found");
    case 4: return fail(file_failed, "Too many open files");
    case 5: return fail(file_denied, "Access denied");
    case 0x0f: return fail(file_not_found, "Invalid drive");
    case 0x12: return fail(file_not_found, "No more files");
    case 0x13: return fail(file_denied, "Disk write-protected");
    case 0x15: return fail(file_io, "Drive not ready");
    case 0x1d: return fail(file_io, "Write fault");
    case 0x1e: return fail(file_io, "Read fault");
    case 0x50: return fail(file_exists, "File exists");
    default: {
        char text[32];
        std::snprintf(text, sizeof text, "DOS error %u", code);
        return fail(file_failed, text);
    }
    }
}

int call(DosRegs& r) { return dos_int21(r) < 0 ? fail_dos(r.ax) : 0; }

FileError error_of(void*) { return files.error; }
const char* error_text_of(void*) { return files.text; }

// The path of name in dir.
const char* join(int dir, const char* name)
{
    char disk[path_max];
    name = dos_disk_name(name, disk, sizeof disk);
    if (dir < 0 || dir >= dir_slots || !files.used[dir])
        return nullptr;
    const char* base = files.dirs[dir];
    const size_t n = std::strlen(base);
    const char* sep = n == 0 || base[n - 1] == '\\' || base[n - 1] == ':' || base[n - 1] == '/' ? "" : "\\";
    if (std::snprintf(files.joined, sizeof files.joined, "%s%s%s", base, sep, name) >= path_max)
        return nullptr;
    return files.joined;
}

// The directory itself: "", a drive ("A:"), a root ("\", "A:\") or ".".
int is_root_or_dot(const char* path)
{
    const size_t n = std::strlen(path);
    if (n == 0 || std::strcmp(path, ".") == 0 || std::strcmp(path, "\\") == 0 || std::strcmp(path, "/") == 0)
        return 1;
    if (n >= 2 && path[1] == ':')
        return n == 2 || (n == 3 && (path[2] == '\\' || path[2] == '/'));
    return 0;
}

void fill_info(FileInfo* info, uint8_t attributes, uint32_t size, uint16_t date, uint16_t time)
{
    const int directory = attributes & attr_directory;
    info->kind = directory ? kind_directory : kind_regular;
    info->size = directory ? 0 : size;
    info->modified.seconds = dos_stamp_utc(date, time, dos_zone());
    info->modified.nanos = 0;
    info->bits = (attributes & attr_read_only) ? 0444 : 0644;
    if (directory)
        info->bits |= 0111;
    info->special_bits = 0;
    info->sole = 1;
}

int find_first(const char* pattern, uint16_t attributes)
{
    DosRegs dta = {0x1a00, 0, 0, near(&files.found), 0, 0};
    dos_int21(dta);
    DosRegs r = {0x4e00, 0, attributes, near(pattern), 0, 0};
    return call(r);
}

int info_path(void*, const char* path, FileInfo* info)
{
    if (is_root_or_dot(path)) {
        fill_info(info, attr_directory, 0, 0, 0);
        return 0;
    }
    if (std::strpbrk(path, "*?"))
        return fail(file_not_found, "File not found");
    if (find_first(path, attr_directory | attr_hidden | attr_system) < 0)
        return -1;
    fill_info(info, files.found.attributes, files.found.size, files.found.date, files.found.time);
    return 0;
}

int handle_info(void*, int file, FileInfo* info)
{
    DosRegs here = {0x4201, static_cast<uint16_t>(file), 0, 0, 0, 0};
    if (call(here) < 0)
        return -1;
    const uint16_t at_high = here.dx, at_low = here.ax;
    DosRegs end = {0x4202, static_cast<uint16_t>(file), 0, 0, 0, 0};
    if (call(end) < 0)
        return -1;
    const uint32_t size = static_cast<uint32_t>(end.dx) << 16 | end.ax;
    DosRegs back = {0x4200, static_cast<uint16_t>(file), at_high, at_low, 0, 0};
    if (call(back) < 0)
        return -1;
    DosRegs stamp = {0x5700, static_cast<uint16_t>(file), 0, 0, 0, 0};
    if (call(stamp) < 0)
        return -1;
    fill_info(info, 0, size, stamp.dx, stamp.cx);
    return 0;
}

int open_path(const char* path, uint8_t mode)
{
    DosRegs r = {static_cast<uint16_t>(0x3d00 | mode), 0, 0, near(path), 0, 0};
    if (call(r) < 0)
        return -1;
    return r.ax;
}

int open_read_path(void* ctx, const char* path, FileInfo* info)
{
    FileInfo at;
    if (info_path(ctx, path, &at) < 0)
        return -1;
    if (at.kind == kind_directory)
        return fail(file_is_directory, "Is a directory");
    const int file = open_path(path, 0);
    if (file < 0)
        return -1;
    if (handle_info(ctx, file, info) < 0) {
        DosRegs c = {0x3e00, static_cast<uint16_t>(file), 0, 0, 0, 0};
        dos_int21(c);
        return -1;
    }
    return file;
}

int new_slot(const char* path)
{
    if (std::strlen(path) >= path_max)
        return fail(file_name_too_long, "Path too long");
    for (int i = 0; i < dir_slots; ++i)
        if (!files.used[i]) {
            files.used[i] = 1;
            std::strcpy(files.dirs[i], path);
            return i;
        }
    return fail(file_failed, "Too many open directories");
}

int is_directory(void* ctx, const char* path)
{
    FileInfo info;
    if (info_path(ctx, path, &info) < 0)
        return -1;
    if (info.kind != kind_directory)
        return fail(file_not_directory, "Not a directory");
    return 0;
}

int dir_open(void* ctx, const char* path)
{
    if (is_directory(ctx, path) < 0)
        return -1;
    return new_slot(path);
}

// DOS keeps no rights beyond the read-only attribute, which a directory
// does not take: a directory there is one files may be made in.
int may_create_in(void* ctx, const char* path) { return is_directory(ctx, path) < 0 ? -1 : 0; }

int dir_name(void* ctx, const char* path, char* out, int size)
{
    if (is_directory(ctx, path) < 0)
        return -1;
    char current[path_max];
    if (std::strcmp(path, ".") == 0) {
        // The current directory's path on the current drive, without it.
        DosRegs r = {0x4700, 0, 0, 0, near(current), 0};
        if (call(r) < 0)
            return -1;
        path = current;
    }
    const char* last = path;
    for (const char* p = path; *p; ++p)
        if (*p == '\\' || *p == '/' || *p == ':')
            last = p + 1;
    std::snprintf(out, static_cast<size_t>(size), "%s", last);
    return 0;
}

int dir_step(void* ctx, int dir, const char* part, int make)
{
    const char* path = join(dir, part);
    if (!path)
        return fail(file_name_too_long, "Path too long");
    char step[path_max];
    std::strcpy(step, path);
    FileInfo info;
    if (info_path(ctx, step, &info) < 0) {
        if (!make || files.error != file_not_found)
            return -1;
        DosRegs r = {0x3900, 0, 0, near(step), 0, 0};
        if (call(r) < 0 && is_directory(ctx, step) < 0)
            return -1;
    } else if (info.kind != kind_directory) {
        return fail(file_not_directory, "Not a directory");
    }
    return new_slot(step);
}

int dir_again(void*, int dir)
{
    if (dir < 0 || dir >= dir_slots || !files.used[dir])
        return fail(file_failed, "Bad directory handle");
    char path[path_max];
    std::strcpy(path, files.dirs[dir]);
    return new_slot(path);
}

void dir_close(void*, int dir)
{
    if (dir >= 0 && dir < dir_slots)
        files.used[dir] = 0;
}

int dir_names(void*, int dir, void (*each)(void* arg, const char* name), void* arg)
{
    const char* pattern = join(dir, "*.*");
    if (!pattern)
        return fail(file_name_too_long, "Path too long");
    if (find_first(pattern, attr_directory | attr_hidden | attr_system) < 0)
        return files.error == file_not_found ? 0 : -1;
    for (;;) {
        const char* name = files.found.name;
        if (std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0) {
            char copy[13];
            std::strcpy(copy, name);
            each(arg, copy);
        }
        DosRegs dta = {0x1a00, 0, 0, near(&files.found), 0, 0};
        dos_int21(dta);
        DosRegs next = {0x4f00, 0, 0, 0, 0, 0};
        if (dos_int21(next) < 0)
            return 0;
    }
}

int info_at(void* ctx, int dir, const char* name, FileInfo* info)
{
    const char* path = join(dir, name);
    if (!path)
        return fail(file_name_too_long, "Path too long");
    char copy[path_max];
    std::strcpy(copy, path);
    return info_path(ctx, copy, info);
}

int open_read_at(void* ctx, int dir, const char* name, FileInfo* info)
{
    const char* path = join(dir, name);
    if (!path)
        return fail(file_name_too_long, "Path too long");
    char copy[path_max];
    std::strcpy(copy, path);
    return open_read_path(ctx, copy, info);
}

int create_at(void*, int dir, const char* name)
{
    const char* path = join(dir, name);
    if (!path)
        return fail(file_name_too_long, "Path too long");
    DosRegs r = {0x5b00, 0, 0, near(path), 0, 0};
    if (call(r) < 0)
        return -1;
    return r.ax;
}

int reopen_at(void*, int dir, const char* name)
{
    const char* path = join(dir, name);
    if (!path)
        return fail(file_name_too_long, "Path too long");
    return open_path(path, 2);
}

int remove_at(void*, int dir, const char* name)
{
    const char* path = join(dir, name);
    if (!path)
        return fail(file_name_too_long, "Path too long");
    DosRegs r = {0x4100, 0, 0, near(path), 0, 0};
    return call(r);
}

int rename_at(void* ctx, int dir, const char* from, const char* to)
{
    char source[path_max], target[path_max];
    const char* p = join(dir, from);
    if (!p)
        return fail(file_name_too_long, "Path too long");
    std::strcpy(source, p);
    p = join(dir, to);
    if (!p)
        return fail(file_name_too_long, "Path too long");
    std::strcpy(target, p);
    // DOS will not rename over a file: the one there goes first.
    FileInfo info;
    if (info_path(ctx, target, &info) == 0 && info.kind == kind_regular) {
        DosRegs del = {0x4100, 0, 0, near(target), 0, 0};
        if (call(del) < 0)
            return -1;
    }
    DosRegs r = {0x5600, 0, 0, near(source), 0, near(target)};
    return call(r);
}

int dir_sync(void*, int) { return 0; }

int free_bytes(void*, int dir, uint64_t* bytes)
{
    const char* path = dir >= 0 && dir < dir_slots && files.used[dir] ? files.dirs[dir] : "";
    uint16_t drive = 0;
    if (path[0] && path[1] == ':')
        drive = static_cast<uint16_t>((path[0] | 0x20) - 'a' + 1);
    DosRegs r = {0x3600, 0, 0, drive, 0, 0};
    dos_int21(r);
    if (r.ax == 0xffff)
        return fail(file_not_found, "Invalid drive");
    *bytes = static_cast<uint64_t>(r.ax) * r.bx * r.cx;
    return 0;
}

int read_file(void*, int file, uint8_t* buf, int n)
{
    DosRegs r = {0x3f00, static_cast<uint16_t>(file), static_cast<uint16_t>(n), near(buf), 0, 0};
    if (call(r) < 0)
        return -1;
    return r.ax;
}

int write_file(void*, int file, const uint8_t* buf, int n)
{
    // A write of nothing would cut the file where it stands.
    if (n <= 0)
        return 0;
    DosRegs r = {0x4000, static_cast<uint16_t>(file), static_cast<uint16_t>(n), near(buf), 0, 0};
    if (call(r) < 0)
        return -1;
    if (r.ax < n)
        return fail(file_no_room, "Disk full");
    return 0;
}

int rewind_file(void*, int file)
{
    DosRegs r = {0x4200, static_cast<uint16_t>(file), 0, 0, 0, 0};
    return call(r);
}

int truncate_file(void* ctx, int file)
{
    if (rewind_file(ctx, file) < 0)
        return -1;
    DosRegs r = {0x4000, static_cast<uint16_t>(file), 0, 0, 0, 0};
    return call(r);
}

int sync_file(void*, int file)
{
    if (dos_version() < 330)
        return 0;
    DosRegs r = {0x6800, static_cast<uint16_t>(file), 0, 0, 0, 0};
    return call(r);
}

int set_time(void*, int file, const FileTime* modified)
{
    uint16_t date, time;
    dos_stamp_of_utc(modified ? modified->seconds : dos_now(), dos_zone(), &date, &time);
    DosRegs r = {0x5701, static_cast<uint16_t>(file), time, date, 0, 0};
    return call(r);
}

int set_bits(void*, int, unsigned) { return 0; }

int close_file(void*, int file)
{
    DosRegs r = {0x3e00, static_cast<uint16_t>(file), 0, 0, 0, 0};
    return call(r);
}

int size_limit(void*, uint64_t* bytes)
{
    *bytes = 0xffffffffu;
    return 0;
}

unsigned creation_mask(void*) { return 0; }

int fit_name(void*, const char* part, char* out, int size)
{
    return size < 13 ? -1 : dos_fit_83(part, out);
}

// A path's last part as the disk has it (a part file's 8.3 name).
const char* disk_name(void*, const char* path, char* out, int size)
{
    const char* last = path;
    for (const char* p = path; *p; ++p)
        if (*p == '\\' || *p == '/' || *p == ':')
            last = p + 1;
    char disk[13];
    const char* name = dos_disk_name(last, disk, sizeof disk);
    if (name == last)
        return path;
    std::snprintf(out, static_cast<size_t>(size), "%.*s%s", static_cast<int>(last - path), path, name);
    return out;
}

FilePort make_port()
{
    FilePort port = {};
    port.error = error_of;
    port.error_text = error_text_of;
    port.info_path = info_path;
    port.open_read = open_read_path;
    port.dir_open = dir_open;
    port.may_create_in = may_create_in;
    port.dir_name = dir_name;
    port.dir_step = dir_step;
    port.dir_again = dir_again;
    port.dir_close = dir_close;
    port.dir_names = dir_names;
    port.info_at = info_at;
    port.open_read_at = open_read_at;
    port.create_at = create_at;
    port.reopen_at = reopen_at;
    port.rename_at = rename_at;
    port.remove_at = remove_at;
    port.dir_sync = dir_sync;
    port.free_bytes = free_bytes;
    port.read = read_file;
    port.write = write_file;
    port.rewind = rewind_file;
    port.truncate = truncate_file;
    port.sync = sync_file;
    port.info = handle_info;
    port.set_time = set_time;
    port.set_bits = set_bits;
    port.close = close_file;
    port.size_limit = size_limit;
    port.creation_mask = creation_mask;
    port.fit_name = fit_name;
    port.disk_name = disk_name;
    return port;
}

FilePort port;

}  // namespace

const FilePort* dos_file_port()
{
    port = make_port();
    return &port;
}

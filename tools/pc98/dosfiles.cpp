// INT 21h's files: a host directory is drive A:, the current drive.
//
// Names: a DOS name is bytes, Shift-JIS as the PC-98 writes it. As DOS
// does, each part of a path is cut to 8.3 (a double-byte character is never
// split) and its ASCII letters are made upper case (never a Shift-JIS
// character's second byte); a part with a second dot, a space or a
// character DOS refuses is no name (path not found, or file not found when
// it is the last part), rather than a guess at another file. On the host the part is the directory entry
// whose name reads the same with its ASCII letters made upper case, or, when
// there is none, the DOS name as it is (so new files have upper-case names).
// A host name that is not a DOS name (longer than 8.3, more than one dot, a
// space or a character DOS refuses) cannot be reached: find first/next
// leaves it out and an open of it finds nothing.
//
// File times are the host's modification times read as UTC.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unicorn/unicorn.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "tools/pc98/machine.h"

namespace pc98 {

enum : uint16_t {
    cf = 0x0001,
    e_function = 1,
    e_not_found = 2,
    e_no_path = 3,
    e_too_many = 4,
    e_denied = 5,
    e_handle = 6,
    e_current_dir = 0x10,
    e_no_more = 0x12,
    e_exists = 0x50,
};

enum { max_handles = 20 };

static bool sjis_lead(uint8_t c) { return (c >= 0x81 && c <= 0x9F) || (c >= 0xE0 && c <= 0xFC); }

static bool dos_char_ok(uint8_t c)
{
    return c > 0x20 && !std::strchr("\"*+,/:;<=>?[\\]|", c);
}

// A path part as DOS keeps it, or "" when it cannot be one. Wildcards are
// kept when wild is set (a find's pattern).
static std::string dos_part(const std::string& part, bool wild = false)
{
    std::string name, ext;
    std::string* into = &name;
    size_t limit = 8;
    for (size_t i = 0; i < part.size(); ++i) {
        uint8_t c = uint8_t(part[i]);
        if (c == '.') {
            if (into == &ext)
                return "";  // a second dot: no 8.3 name has one
            into = &ext;
            limit = 3;
            continue;
        }
        if (sjis_lead(c) && i + 1 < part.size()) {
            if (into->size() + 2 <= limit)
                *into += part.substr(i, 2);
            else
                limit = into->size();  // the rest of the part is cut
            ++i;
            continue;
        }
        if (!dos_char_ok(c) && !(wild && (c == '*' || c == '?')))
            return "";
        if (c >= 'a' && c <= 'z')
            c = uint8_t(c - 'a' + 'A');
        if (into->size() < limit)
            into->push_back(char(c));
    }
    if (name.empty())
        return "";
    return ext.empty() ? name : name + "." + ext;
}

// The host name as DOS would see it, or "" when it is not a DOS name.
static std::string host_as_dos(const std::string& host)
{
    if (host.empty() || host == "." || host == "..")
        return "";
    const std::string dos = dos_part(host);
    std::string upper = host;
    for (size_t i = 0; i < upper.size(); ++i) {
        const uint8_t c = uint8_t(upper[i]);
        if (sjis_lead(c)) {
            ++i;
            continue;
        }
        if (c >= 'a' && c <= 'z')
            upper[i] = char(c - 'a' + 'A');
    }
    return dos == upper ? dos : "";
}

// The host entry for a DOS part in a host directory, or the part itself.
static std::string host_entry(const std::string& dir, const std::string& dos)
{
    DIR* d = opendir(dir.c_str());
    if (!d)
        return dos;
    std::string found = dos;
    std::vector<std::string> matches;
    while (dirent* e = readdir(d))
        if (host_as_dos(e->d_name) == dos)
            matches.push_back(e->d_name);
    closedir(d);
    if (!matches.empty()) {
        std::sort(matches.begin(), matches.end());  // the same one every time
        found = std::find(matches.begin(), matches.end(), dos) != matches.end() ? dos : matches[0];
    }
    return found;
}

// A path's parts between \ or / (never the second byte of a Shift-JIS
// character, which may be 5Ch).
static std::vector<std::string> split_path(const std::string& p)
{
    std::vector<std::string> parts;
    std::string cur;
    for (size_t i = 0; i <= p.size(); ++i) {
        const uint8_t c = i < p.size() ? uint8_t(p[i]) : 0;
        if (i < p.size() && sjis_lead(c) && i + 1 < p.size()) {
            cur += p.substr(i, 2);
            ++i;
            continue;
        }
        if (c == 0 || c == '\\' || c == '/') {
            if (!cur.empty())
                parts.push_back(cur);
            cur.clear();
            continue;
        }
        cur.push_back(char(c));
    }
    return parts;
}

struct Resolved {
    std::string host;                 // the host path
    std::vector<std::string> parts;   // the DOS path below the root
    uint16_t error = 0;
};

// A DOS path (drive, \ or / separators, . and ..) as a host path; the
// root is never left.
static Resolved resolve(Machine& m, const std::string& path, bool wild_last = false)
{
    Resolved r;
    std::string p = path;
    if (p.size() >= 2 && p[1] == ':') {
        if (p[0] != 'A' && p[0] != 'a') {
            r.error = e_no_path;
            return r;
        }
        p = p.substr(2);
    }
    if (p.empty() || (p[0] != '\\' && p[0] != '/'))
        r.parts = m.cwd;
    const std::vector<std::string> raw = split_path(p);
    for (size_t i = 0; i < raw.size(); ++i) {
        const std::string& part = raw[i];
        if (part == ".")
            continue;
        if (part == "..") {
            if (r.parts.empty()) {
                r.error = e_no_path;
                return r;
            }
            r.parts.pop_back();
            continue;
        }
        const std::string dos = dos_part(part, wild_last && i + 1 == raw.size());
        if (dos.empty()) {
            r.error = i + 1 == raw.size() ? e_not_found : e_no_path;
            return r;
        }
        r.parts.push_back(dos);
    }
    r.host = m.root;
    for (size_t i = 0; i < r.parts.size(); ++i) {
        const bool last = i + 1 == r.parts.size();
        r.host += "/" + (wild_last && last ? r.parts[i] : host_entry(r.host, r.parts[i]));
    }
    return r;
}

static uint16_t errno_code(int e)
{
    switch (e) {
    case ENOENT: return e_not_found;
    case ENOTDIR: return e_no_path;
    case EEXIST: return e_exists;
    case EMFILE:
    case ENFILE: return e_too_many;
    default: return e_denied;
    }
}

static bool fail_with(Machine& m, uint16_t code)
{
    set_reg16(m, UC_X86_REG_AX, code);
    set_flags(m, uint16_t(get_flags(m) | cf));
    return true;
}

static std::string path_arg(Machine& m) { return read_asciiz(m, reg16(m, UC_X86_REG_DS), reg16(m, UC_X86_REG_DX)); }

static uint16_t dos_time(const tm& t) { return uint16_t(t.tm_hour << 11 | t.tm_min << 5 | t.tm_sec / 2); }
static uint16_t dos_date(const tm& t)
{
    return uint16_t(std::max(0, t.tm_year - 80) << 9 | (t.tm_mon + 1) << 5 | t.tm_mday);
}

static void stamp(time_t when, uint16_t& time, uint16_t& date)
{
    tm t;
    gmtime_r(&when, &t);
    time = dos_time(t);
    date = dos_date(t);
}

// --- handles -------------------------------------------------------------

static int new_handle(Machine& m, int fd, const std::string& host)
{
    if (m.files.size() < 5)
        m.files.resize(5);
    for (size_t h = 5; h < m.files.size(); ++h)
        if (m.files[h].fd < 0) {
            m.files[h] = {fd, host};
            return int(h);
        }
    if (m.files.size() >= max_handles)
        return -1;
    m.files.push_back({fd, host});
    return int(m.files.size() - 1);
}

static OpenFile* handle_file(Machine& m)
{
    const uint16_t h = reg16(m, UC_X86_REG_BX);
    return h < m.files.size() && m.files[h].fd >= 0 ? &m.files[h] : nullptr;
}

static bool open_file(Machine& m, int flags)
{
    const Resolved r = resolve(m, path_arg(m));
    if (r.error)
        return fail_with(m, r.error);
    struct stat st;
    if (stat(r.host.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        return fail_with(m, e_denied);
    const int fd = open(r.host.c_str(), flags | O_CLOEXEC, 0644);
    if (fd < 0)
        return fail_with(m, errno_code(errno));
    const int h = new_handle(m, fd, r.host);
    if (h < 0) {
        close(fd);
        return fail_with(m, e_too_many);
    }
    set_reg16(m, UC_X86_REG_AX, uint16_t(h));
    return true;
}

static bool read_handle(Machine& m)
{
    const uint16_t h = reg16(m, UC_X86_REG_BX), n = reg16(m, UC_X86_REG_CX);
    if (h == 0 && !handle_file(m)) {
        std::vector<uint8_t> typed(n);
        const size_t got = console_read(m, typed.data(), n);
        write_mem(m, linear(reg16(m, UC_X86_REG_DS), reg16(m, UC_X86_REG_DX)), typed.data(), got);
        set_reg16(m, UC_X86_REG_AX, uint16_t(got));
        return true;
    }
    OpenFile* f = handle_file(m);
    if (!f)
        return fail_with(m, e_handle);
    std::vector<uint8_t> buf(n);
    const ssize_t got = read(f->fd, buf.data(), n);
    if (got < 0)
        return fail_with(m, e_denied);
    // The buffer may cross into the next segment's memory, as under DOS.
    write_mem(m, linear(reg16(m, UC_X86_REG_DS), reg16(m, UC_X86_REG_DX)), buf.data(), size_t(got));
    set_reg16(m, UC_X86_REG_AX, uint16_t(got));
    return true;
}

static bool write_handle(Machine& m)
{
    const uint16_t h = reg16(m, UC_X86_REG_BX), n = reg16(m, UC_X86_REG_CX);
    std::vector<uint8_t> buf(n);
    read_mem(m, linear(reg16(m, UC_X86_REG_DS), reg16(m, UC_X86_REG_DX)), buf.data(), n);
    OpenFile* f = handle_file(m);
    if (!f && (h == 1 || h == 2)) {
        console_out(m, buf.data(), n);
        set_reg16(m, UC_X86_REG_AX, n);
        return true;
    }
    if (!f)
        return fail_with(m, e_handle);
    if (n == 0) {  // a write of nothing sets the file's size here
        const off_t at = lseek(f->fd, 0, SEEK_CUR);
        if (ftruncate(f->fd, at) != 0)
            return fail_with(m, e_denied);
        set_reg16(m, UC_X86_REG_AX, 0);
        return true;
    }
    const ssize_t put = write(f->fd, buf.data(), n);
    if (put < 0)
        return fail_with(m, e_denied);
    set_reg16(m, UC_X86_REG_AX, uint16_t(put));
    return true;
}

static bool seek_handle(Machine& m)
{
    OpenFile* f = handle_file(m);
    if (!f)
        return fail_with(m, e_handle);
    const uint8_t how = uint8_t(reg16(m, UC_X86_REG_AX));
    if (how > 2)
        return fail_with(m, e_function);
    const int32_t offset = int32_t(uint32_t(reg16(m, UC_X86_REG_CX)) << 16 | reg16(m, UC_X86_REG_DX));
    const off_t at = lseek(f->fd, offset, how == 0 ? SEEK_SET : how == 1 ? SEEK_CUR : SEEK_END);
    if (at < 0)
        return fail_with(m, e_denied);
    set_reg16(m, UC_X86_REG_AX, uint16_t(at));
    set_reg16(m, UC_X86_REG_DX, uint16_t(at >> 16));
    return true;
}

static bool file_time(Machine& m)
{
    OpenFile* f = handle_file(m);
    if (!f)
        return fail_with(m, e_handle);
    const uint8_t sub = uint8_t(reg16(m, UC_X86_REG_AX));
    if (sub == 0) {
        struct stat st;
        fstat(f->fd, &st);
        uint16_t t, d;
        stamp(st.st_mtime, t, d);
        set_reg16(m, UC_X86_REG_CX, t);
        set_reg16(m, UC_X86_REG_DX, d);
        return true;
    }
    if (sub != 1)
        return fail_with(m, e_function);
    const uint16_t t = reg16(m, UC_X86_REG_CX), d = reg16(m, UC_X86_REG_DX);
    tm when = {};
    when.tm_year = (d >> 9) + 80;
    when.tm_mon = ((d >> 5) & 15) - 1;
    when.tm_mday = d & 31;
    when.tm_hour = t >> 11;
    when.tm_min = (t >> 5) & 63;
    when.tm_sec = (t & 31) * 2;
    timespec times[2];
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = timegm(&when);
    times[1].tv_nsec = 0;
    if (futimens(f->fd, times) != 0)
        return fail_with(m, e_denied);
    return true;
}

// --- find first / next ------------------------------------------------------

static bool pattern_match(const std::string& pattern, const std::string& name)
{
    // As DOS compares them: each side in its 11-character form.
    auto form = [](const std::string& s) {
        std::string out(11, ' ');
        const size_t dot = s.find('.');
        const std::string base = s.substr(0, dot);
        const std::string ext = dot == std::string::npos ? "" : s.substr(dot + 1);
        for (size_t i = 0, o = 0; i < base.size() && o < 8; ++i)
            if (base[i] == '*')
                while (o < 8) out[o++] = '?';
            else
                out[o++] = base[i];
        for (size_t i = 0, o = 8; i < ext.size() && o < 11; ++i)
            if (ext[i] == '*')
                while (o < 11) out[o++] = '?';
            else
                out[o++] = ext[i];
        return out;
    };
    const std::string p = form(pattern), n = form(name);
    for (size_t i = 0; i < 11; ++i)
        if (p[i] != '?' && p[i] != n[i])
            return false;
    return true;
}

static void fill_dta(Machine& m, uint16_t search, const Search& s, size_t i)
{
    uint8_t dta[43] = {};
    dta[0] = 1;  // drive A:
    dta[1] = uint8_t(search);
    dta[2] = uint8_t(search >> 8);
    struct stat st = {};
    stat(s.hosts[i].c_str(), &st);
    dta[0x15] = S_ISDIR(st.st_mode) ? 0x10 : 0x20;
    uint16_t t, d;
    stamp(st.st_mtime, t, d);
    std::memcpy(dta + 0x16, &t, 2);
    std::memcpy(dta + 0x18, &d, 2);
    const uint32_t size = S_ISDIR(st.st_mode) ? 0 : uint32_t(st.st_size);
    std::memcpy(dta + 0x1A, &size, 4);
    std::memcpy(dta + 0x1E, s.names[i].data(), std::min<size_t>(12, s.names[i].size()));
    write_mem(m, linear(m.dta_seg, m.dta_off), dta, sizeof dta);
}

static bool find_next_in(Machine& m, uint16_t id)
{
    if (id >= m.searches.size())
        return fail_with(m, e_no_more);
    Search& s = m.searches[id];
    if (s.next >= s.names.size()) {
        s = Search();
        return fail_with(m, e_no_more);
    }
    fill_dta(m, id, s, s.next++);
    return true;
}

static bool find_first(Machine& m)
{
    const uint16_t attributes = reg16(m, UC_X86_REG_CX);
    const Resolved r = resolve(m, path_arg(m), true);
    if (r.error || r.parts.empty())
        return fail_with(m, r.error ? r.error : uint16_t(e_no_path));
    const std::string pattern = r.parts.back();
    const std::string dir = r.host.substr(0, r.host.rfind('/'));
    DIR* d = opendir(dir.c_str());
    if (!d)
        return fail_with(m, e_no_path);
    std::vector<std::pair<std::string, std::string>> found;
    while (dirent* e = readdir(d)) {
        const std::string host = e->d_name;
        const bool dots = host == "." || host == "..";
        const std::string dos = dots ? host : host_as_dos(host);
        if (dos.empty() || (dots && r.parts.size() == 1))
            continue;  // not a DOS name; or . and .., which the root has not
        struct stat st;
        if (stat((dir + "/" + host).c_str(), &st) != 0)
            continue;
        if (S_ISDIR(st.st_mode) && !(attributes & 0x10))
            continue;
        if (pattern_match(pattern, dos))
            found.push_back({dos, dir + "/" + host});
    }
    closedir(d);
    std::sort(found.begin(), found.end());
    uint16_t id = 0;
    while (id < m.searches.size() && m.searches[id].next < m.searches[id].names.size())
        ++id;
    if (id == m.searches.size())
        m.searches.emplace_back();
    Search& s = m.searches[id];
    s = Search();
    for (auto& f : found) {
        s.names.push_back(f.first);
        s.hosts.push_back(f.second);
    }
    if (s.names.empty())
        return fail_with(m, e_no_more);
    return find_next_in(m, id);
}

static bool find_next(Machine& m)
{
    uint8_t dta[3];
    read_mem(m, linear(m.dta_seg, m.dta_off), dta, 3);
    return find_next_in(m, uint16_t(dta[1] | dta[2] << 8));
}

// --- directories and names ----------------------------------------------

static bool path_call(Machine& m, int (*call)(const char*), bool directory_only)
{
    const Resolved r = resolve(m, path_arg(m));
    if (r.error)
        return fail_with(m, r.error);
    struct stat st;
    if (directory_only && stat(r.host.c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
        return fail_with(m, e_no_path);
    if (call(r.host.c_str()) != 0)
        return fail_with(m, errno == ENOENT && directory_only ? uint16_t(e_no_path) : errno_code(errno));
    return true;
}

// DOS answers 05h (access denied) for a directory that is there already.
static int make_dir(const char* p)
{
    const int r = mkdir(p, 0755);
    if (r != 0 && errno == EEXIST)
        errno = EACCES;
    return r;
}
static int remove_dir(const char* p) { return rmdir(p); }
static int remove_file(const char* p)
{
    struct stat st;
    if (stat(p, &st) == 0 && S_ISDIR(st.st_mode)) {
        errno = EACCES;
        return -1;
    }
    return unlink(p);
}

static bool change_dir(Machine& m)
{
    const Resolved r = resolve(m, path_arg(m));
    struct stat st;
    if (r.error || stat(r.host.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return fail_with(m, e_no_path);
    m.cwd = r.parts;
    return true;
}

static bool current_dir(Machine& m)
{
    const uint8_t drive = uint8_t(reg16(m, UC_X86_REG_DX));
    if (drive > 1)
        return fail_with(m, 0x0F);
    std::string s;
    for (const std::string& p : m.cwd)
        s += (s.empty() ? "" : "\\") + p;
    s.push_back('\0');
    write_mem(m, linear(reg16(m, UC_X86_REG_DS), reg16(m, UC_X86_REG_SI)), s.data(), std::min<size_t>(64, s.size()));
    set_reg16(m, UC_X86_REG_AX, 0x0100);
    return true;
}

static bool rename_file(Machine& m)
{
    const Resolved from = resolve(m, path_arg(m));
    const Resolved to = resolve(m, read_asciiz(m, reg16(m, UC_X86_REG_ES), reg16(m, UC_X86_REG_DI)));
    if (from.error || to.error)
        return fail_with(m, from.error ? from.error : to.error);
    struct stat st;
    if (lstat(to.host.c_str(), &st) == 0)
        return fail_with(m, e_denied);  // DOS never replaces a file by renaming
    if (rename(from.host.c_str(), to.host.c_str()) != 0)
        return fail_with(m, errno_code(errno));
    return true;
}

static bool attributes(Machine& m)
{
    const Resolved r = resolve(m, path_arg(m));
    if (r.error)
        return fail_with(m, r.error);
    struct stat st;
    if (stat(r.host.c_str(), &st) != 0)
        return fail_with(m, errno_code(errno));
    const uint8_t sub = uint8_t(reg16(m, UC_X86_REG_AX));
    if (sub == 0) {
        set_reg16(m, UC_X86_REG_CX, S_ISDIR(st.st_mode) ? 0x10 : 0x20);
        return true;
    }
    return sub == 1 ? true : fail_with(m, e_function);  // set: read-only and the rest are not kept
}

static bool free_space(Machine& m)
{
    struct statvfs v;
    if (uint8_t(reg16(m, UC_X86_REG_DX)) > 1 || statvfs(m.root.c_str(), &v) != 0) {
        set_reg16(m, UC_X86_REG_AX, 0xFFFF);
        return true;
    }
    // 32 KB clusters of 512-byte sectors; the counts stop at 65535 as DOS's do.
    const unsigned long long cluster = 32768;
    const unsigned long long free_clusters = (unsigned long long)v.f_bavail * v.f_frsize / cluster;
    const unsigned long long all_clusters = (unsigned long long)v.f_blocks * v.f_frsize / cluster;
    set_reg16(m, UC_X86_REG_AX, 64);
    set_reg16(m, UC_X86_REG_BX, uint16_t(std::min(free_clusters, 65535ULL)));
    set_reg16(m, UC_X86_REG_CX, 512);
    set_reg16(m, UC_X86_REG_DX, uint16_t(std::min(all_clusters, 65535ULL)));
    return true;
}

bool dos_files(Machine& m, uint8_t fn)
{
    switch (fn) {
    case 0x0E: set_reg16(m, UC_X86_REG_AX, uint16_t((reg16(m, UC_X86_REG_AX) & 0xFF00) | 1)); return true;
    case 0x19: set_reg16(m, UC_X86_REG_AX, uint16_t(reg16(m, UC_X86_REG_AX) & 0xFF00)); return true;
    case 0x36: return free_space(m);
    case 0x39: return path_call(m, make_dir, false);
    case 0x3A: {
        const Resolved r = resolve(m, path_arg(m));
        if (!r.error && r.parts == m.cwd)
            return fail_with(m, e_current_dir);
        return path_call(m, remove_dir, true);
    }
    case 0x3B: return change_dir(m);
    case 0x3C: return open_file(m, O_RDWR | O_CREAT | O_TRUNC);
    case 0x3D: {
        const uint8_t mode = reg16(m, UC_X86_REG_AX) & 3;
        if (mode == 3)
            return fail_with(m, 0x0C);
        return open_file(m, mode == 0 ? O_RDONLY : mode == 1 ? O_WRONLY : O_RDWR);
    }
    case 0x3E: {
        OpenFile* f = handle_file(m);
        if (!f) {
            if (reg16(m, UC_X86_REG_BX) <= 4)
                return true;
            return fail_with(m, e_handle);
        }
        close(f->fd);
        *f = OpenFile();
        return true;
    }
    case 0x3F: return read_handle(m);
    case 0x40: return write_handle(m);
    case 0x41: return path_call(m, remove_file, false);
    case 0x42: return seek_handle(m);
    case 0x43: return attributes(m);
    case 0x47: return current_dir(m);
    case 0x4E: return find_first(m);
    case 0x4F: return find_next(m);
    case 0x56: return rename_file(m);
    case 0x57: return file_time(m);
    case 0x68:  // commit: every write is the host's already
        return handle_file(m) ? true : fail_with(m, e_handle);
    case 0x5B: {
        const Resolved r = resolve(m, path_arg(m));
        struct stat st;
        if (!r.error && lstat(r.host.c_str(), &st) == 0)
            return fail_with(m, e_exists);
        return open_file(m, O_RDWR | O_CREAT | O_EXCL);
    }
    default: return false;
    }
}

void dos_files_close_all(Machine& m)
{
    for (OpenFile& f : m.files)
        if (f.fd >= 0)
            close(f.fd);
    m.files.clear();
}

}  // namespace pc98

// The file port on Windows. Handles are places in the port's own tables of
// open HANDLEs; every name inside a directory is opened with
// FILE_FLAG_OPEN_REPARSE_POINT and looked at on the handle before it is
// used, so no reparse point there is ever followed.
#include "win/fileport_win.h"

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>

#include "win/names_win.h"

static WinFiles& state_of(void* ctx) { return *static_cast<WinFiles*>(ctx); }

// ---- Failures ----------------------------------------------------------------------

// Not in every MinGW's headers.
enum : DWORD { quota_exceeded = 1295, stopped_on_symlink = 681 };

static FileError code_of(DWORD error)
{
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME: return file_not_found;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS: return file_exists;
    case ERROR_DIRECTORY: return file_not_directory;
    case ERROR_ACCESS_DENIED:
    case ERROR_WRITE_PROTECT:
    case ERROR_PRIVILEGE_NOT_HELD: return file_denied;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
    case quota_exceeded: return file_no_room;
    case ERROR_FILE_TOO_LARGE: return file_too_large;
    case ERROR_FILENAME_EXCED_RANGE:
    case ERROR_BUFFER_OVERFLOW: return file_name_too_long;
    case ERROR_CANT_ACCESS_FILE:
    case ERROR_CANT_RESOLVE_FILENAME:
    case stopped_on_symlink: return file_link;
    case ERROR_CRC:
    case ERROR_IO_DEVICE:
    case ERROR_GEN_FAILURE:
    case ERROR_SECTOR_NOT_FOUND:
    case ERROR_READ_FAULT:
    case ERROR_WRITE_FAULT: return file_io;
    default: return file_failed;
    }
}

// The failure GetLastError tells, kept; -1 for the caller to return.
static int failed(void* ctx)
{
    WinFiles& s = state_of(ctx);
    const DWORD error = GetLastError();
    s.os_error = error ? error : ERROR_GEN_FAILURE;
    s.error = code_of(s.os_error);
    s.own_text = nullptr;
    return -1;
}

// A failure the port finds itself, with no system error behind it.
static int refused(void* ctx, FileError error, const char* text)
{
    WinFiles& s = state_of(ctx);
    s.error = error;
    s.os_error = 0;
    s.own_text = text;
    return -1;
}

// A handle given back after a failure must not change the error kept.
static void close_keeping_error(HANDLE h)
{
    const DWORD error = GetLastError();
    CloseHandle(h);
    SetLastError(error);
}

static FileError error(void* ctx) { return state_of(ctx).error; }

// The system's own words, in UTF-8, without the full stop and line end
// FormatMessage puts after them.
static const char* error_text(void* ctx)
{
    WinFiles& s = state_of(ctx);
    if (s.error == file_no_error)
        return "no error";
    if (s.own_text)
        return s.own_text;
    wchar_t words[256];
    const DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, s.os_error,
                                   0, words, sizeof words / sizeof words[0], nullptr);
    int len = n ? WideCharToMultiByte(CP_UTF8, 0, words, static_cast<int>(n), s.text, sizeof s.text - 1, nullptr,
                                      nullptr)
                : 0;
    while (len > 0 && std::strchr("\r\n. ", s.text[len - 1]))
        --len;
    if (len <= 0)
        std::snprintf(s.text, sizeof s.text, "error %lu", s.os_error);
    else
        s.text[len] = '\0';
    return s.text;
}

// ---- Names and paths ------------------------------------------------------------

// UTF-8 into UTF-16; false (the error set) when it is no UTF-8.
static bool widen(const char* utf8, std::wstring& out)
{
    out.clear();
    if (!*utf8)
        return true;
    const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8, -1, nullptr, 0);
    if (n <= 0)
        return false;
    out.resize(static_cast<size_t>(n));
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8, -1, &out[0], n);
    out.resize(static_cast<size_t>(n - 1));
    return true;
}

// UTF-16 into UTF-8 (out, size bytes); false when it has no UTF-8 form (a
// lone surrogate) or does not fit.
static bool narrow(const wchar_t* wide, int wide_len, char* out, int size)
{
    const int n = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide, wide_len, out, size - 1, nullptr, nullptr);
    if (n <= 0 && wide_len != 0)
        return false;
    out[n] = '\0';
    return true;
}

// A path the user typed, made whole (GetFullPathNameW resolves "." and
// ".." and the current directory) and put in the "\\?\" form, which has no
// length limit. false, with the reason kept, when it cannot be.
static bool full_path(void* ctx, const char* path, std::wstring& out)
{
    std::wstring wide;
    if (!widen(path, wide))
        return refused(ctx, file_failed, "the name is not UTF-8"), false;
    if (wide.empty())
        return refused(ctx, file_not_found, "no name"), false;
    for (wchar_t& c : wide)
        if (c == L'/')
            c = L'\\';
    const bool verbatim = wide.compare(0, 4, L"\\\\?\\") == 0;
    DWORD n = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
    if (n == 0)
        return failed(ctx), false;
    std::wstring whole(n, L'\0');
    n = GetFullPathNameW(wide.c_str(), n, &whole[0], nullptr);
    if (n == 0)
        return failed(ctx), false;
    whole.resize(n);
    if (verbatim || whole.compare(0, 4, L"\\\\.\\") == 0)
        out = whole;  // already verbatim, or a device
    else if (whole.compare(0, 2, L"\\\\") == 0)
        out = L"\\\\?\\UNC\\" + whole.substr(2);
    else
        out = L"\\\\?\\" + whole;
    return true;
}

// A name inside a directory as the port takes it: one part, UTF-8, that
// Windows would not read as something else (a path, a stream, a device).
static bool name_in(void* ctx, int dir, const char* name, std::wstring& out)
{
    WinFiles& s = state_of(ctx);
    if (dir < 0 || dir >= win_open_dirs || !s.dirs[dir].handle)
        return refused(ctx, file_failed, "no such directory handle"), false;
    std::wstring wide;
    if (!widen(name, wide))
        return refused(ctx, file_failed, "the name is not UTF-8"), false;
    if (wide.empty() || wide == L"." || wide == L".." || wide.find_first_of(L"\\/:") != std::wstring::npos)
        return refused(ctx, file_failed, "not a name of one part"), false;
    out = s.dirs[dir].path;
    out += L'\\';
    out += wide;
    return true;
}

// ---- The tables of handles ----------------------------------------------------------

static int new_file(void* ctx, HANDLE h)
{
    WinFiles& s = state_of(ctx);
    for (int i = 0; i < win_open_files; ++i)
        if (!s.files[i]) {
            s.files[i] = h;
            return i;
        }
    CloseHandle(h);
    return refused(ctx, file_failed, "too many open files");
}

static HANDLE file_handle(void* ctx, int file)
{
    WinFiles& s = state_of(ctx);
    return file >= 0 && file < win_open_files && s.files[file] ? static_cast<HANDLE>(s.files[file]) : nullptr;
}

static int new_dir(void* ctx, HANDLE h, const std::wstring& path)
{
    WinFiles& s = state_of(ctx);
    for (int i = 0; i < win_open_dirs; ++i)
        if (!s.dirs[i].handle) {
            wchar_t* copy = static_cast<wchar_t*>(std::malloc((path.size() + 1) * sizeof(wchar_t)));
            if (!copy) {
                CloseHandle(h);
                return refused(ctx, file_failed, "out of memory");
            }
            std::wmemcpy(copy, path.c_str(), path.size() + 1);
            s.dirs[i].handle = h;
            s.dirs[i].path = copy;
            return i;
        }
    CloseHandle(h);
    return refused(ctx, file_failed, "too many open directories");
}

// ---- What a handle is ---------------------------------------------------------------

// A reparse point that stands for another name (a symbolic link, a
// junction, a mount point), as opposed to one that only keeps a file's data
// elsewhere (a cloud file, a deduplicated one), which is the file itself.
// When the tag cannot be read, any reparse point is taken for a link.
static bool is_link(HANDLE h, DWORD attributes)
{
    if (!(attributes & FILE_ATTRIBUTE_REPARSE_POINT))
        return false;
    FILE_ATTRIBUTE_TAG_INFO tag;
    if (!GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag))
        return true;
    return IsReparseTagNameSurrogate(tag.ReparseTag) || tag.ReparseTag == IO_REPARSE_TAG_SYMLINK ||
           tag.ReparseTag == IO_REPARSE_TAG_MOUNT_POINT;
}

// 100 ns units since 1601-01-01 UTC, and the seconds between it and 1970.
static const int64_t epoch_gap_seconds = 11644473600LL;

static FileTime time_of(const FILETIME& t)
{
    const int64_t units =
        static_cast<int64_t>((static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime);
    FileTime out;
    out.seconds = units / 10000000 - epoch_gap_seconds;
    out.nanos = static_cast<int32_t>(units % 10000000) * 100;
    return out;
}

// What the handle is; false with the error set.
static bool info_of(HANDLE h, FileInfo* info)
{
    BY_HANDLE_FILE_INFORMATION by;
    if (!GetFileInformationByHandle(h, &by))
        return false;
    const bool directory = by.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY;
    const bool read_only = by.dwFileAttributes & FILE_ATTRIBUTE_READONLY;
    info->kind = is_link(h, by.dwFileAttributes) ? kind_link
                 : directory                     ? kind_directory
                 : GetFileType(h) == FILE_TYPE_DISK ? kind_regular
                                                    : kind_other;
    info->size = info->kind == kind_regular
                     ? static_cast<int64_t>((static_cast<uint64_t>(by.nFileSizeHigh) << 32) | by.nFileSizeLow)
                     : 0;
    info->modified = time_of(by.ftLastWriteTime);
    info->bits = (directory ? 0555u : 0444u) | (read_only ? 0u : 0222u);
    info->special_bits = 0;
    info->sole = by.nNumberOfLinks <= 1;
    return true;
}

// The path h has come to, links resolved, in the "\\?\" form; the path it
// was opened by when the system cannot tell.
static std::wstring final_path(HANDLE h, const std::wstring& opened)
{
    DWORD n = GetFinalPathNameByHandleW(h, nullptr, 0, FILE_NAME_NORMALIZED);
    if (n == 0)
        return opened;
    std::wstring path(n, L'\0');
    n = GetFinalPathNameByHandleW(h, &path[0], n, FILE_NAME_NORMALIZED);
    if (n == 0 || n >= path.size())
        return opened;
    path.resize(n);
    while (path.size() > 4 && path.back() == L'\\')
        path.pop_back();
    return path;
}

// Whether h, opened by path (a directory's path and a name), is that name
// in that directory and not what another leads to: a link the attributes
// do not show (Wine shows a Unix symbolic link as what it leads to), or a
// directory of the path swapped meanwhile. Names compare as Windows
// compares them, in any case. When the system cannot tell, the attributes
// alone have said.
static bool same_place(HANDLE h, const std::wstring& path)
{
    const std::wstring got = final_path(h, path);
    return CompareStringOrdinal(got.c_str(), static_cast<int>(got.size()), path.c_str(),
                                static_cast<int>(path.size()), TRUE) == CSTR_EQUAL;
}

// What the name at path is, h opened there without following a reparse
// point: a link when it was reached through one all the same.
static bool info_at_place(HANDLE h, const std::wstring& path, FileInfo* info)
{
    if (!info_of(h, info))
        return false;
    if (info->kind != kind_link && !same_place(h, path)) {
        info->kind = kind_link;
        info->size = 0;
    }
    return true;
}

// ---- Opening ------------------------------------------------------------------------

static const DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// A directory held is shared but for its deletion, so that neither it nor a
// directory above it can be renamed or removed while the port works in it.
static const DWORD share_dir = FILE_SHARE_READ | FILE_SHARE_WRITE;
static const DWORD dir_access = FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE;

static HANDLE open_wide(const std::wstring& path, DWORD access, DWORD share, DWORD how, DWORD flags)
{
    return CreateFileW(path.c_str(), access, share, nullptr, how, flags | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

// A name inside a directory, the name itself and never what it leads to.
static HANDLE open_no_follow(const std::wstring& path, DWORD access, DWORD share, DWORD how)
{
    return open_wide(path, access, share, how, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT);
}

// What is at path just opened (h), for a file to read or write: a
// directory or a link there refuses it, h closed. Returns h, or null.
static HANDLE only_file(void* ctx, HANDLE h, const std::wstring& path, FileInfo* info)
{
    if (h == INVALID_HANDLE_VALUE) {
        failed(ctx);
        return nullptr;
    }
    FileInfo own;
    if (!info)
        info = &own;
    if (!info_at_place(h, path, info)) {
        close_keeping_error(h);
        failed(ctx);
        return nullptr;
    }
    if (info->kind == kind_regular)
        return h;
    CloseHandle(h);
    if (info->kind == kind_directory)
        refused(ctx, file_is_directory, "is a directory");
    else if (info->kind == kind_link)
        refused(ctx, file_link, "is a symbolic link or a junction");
    else
        refused(ctx, file_not_regular, "not a regular file");
    return nullptr;
}

// ---- Paths the user named ------------------------------------------------------

static int info_path(void* ctx, const char* path, FileInfo* info)
{
    std::wstring wide;
    if (!full_path(ctx, path, wide))
        return -1;
    const HANDLE h = open_wide(wide, FILE_READ_ATTRIBUTES, share_all, OPEN_EXISTING, 0);
    if (h == INVALID_HANDLE_VALUE)
        return failed(ctx);
    const bool ok = info_of(h, info);
    close_keeping_error(h);
    return ok ? 0 : failed(ctx);
}

static int open_read(void* ctx, const char* path, FileInfo* info)
{
    std::wstring wide;
    if (!full_path(ctx, path, wide))
        return -1;
    const HANDLE h = open_wide(wide, GENERIC_READ, share_all, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN);
    if (h == INVALID_HANDLE_VALUE)
        return failed(ctx);
    if (!info_of(h, info)) {
        close_keeping_error(h);
        return failed(ctx);
    }
    if (info->kind == kind_directory) {
        CloseHandle(h);
        return refused(ctx, file_is_directory, "is a directory");
    }
    return new_file(ctx, h);
}

// The directory the user named, links followed, with the path it comes to.
static HANDLE open_named_dir(void* ctx, const char* path, std::wstring& where)
{
    std::wstring wide;
    if (!full_path(ctx, path, wide))
        return nullptr;
    const HANDLE h = open_wide(wide, dir_access, share_dir, OPEN_EXISTING, 0);
    if (h == INVALID_HANDLE_VALUE) {
        failed(ctx);
        return nullptr;
    }
    FileInfo info;
    if (!info_of(h, &info)) {
        close_keeping_error(h);
        failed(ctx);
        return nullptr;
    }
    if (info.kind != kind_directory) {
        CloseHandle(h);
        refused(ctx, file_not_directory, "not a directory");
        return nullptr;
    }
    while (wide.size() > 4 && wide.back() == L'\\')
        wide.pop_back();
    where = final_path(h, wide);
    return h;
}

static int dir_open(void* ctx, const char* path)
{
    std::wstring where;
    const HANDLE h = open_named_dir(ctx, path, where);
    return h ? new_dir(ctx, h, where) : -1;
}

// Windows' rights are lists of who may do what, which a look at the
// attributes cannot tell: a file is made there and gone at once.
static int may_create_in(void* ctx, const char* path)
{
    std::wstring where;
    const HANDLE dir = open_named_dir(ctx, path, where);
    if (!dir)
        return -1;
    CloseHandle(dir);
    wchar_t probe[64];
    std::swprintf(probe, sizeof probe / sizeof probe[0], L"\\ferry-%lu-%lu.probe", GetCurrentProcessId(),
                  GetTickCount());
    const HANDLE h = open_no_follow(where + probe, GENERIC_WRITE | DELETE, 0, CREATE_NEW);
    if (h == INVALID_HANDLE_VALUE)
        return failed(ctx);
    FILE_DISPOSITION_INFO gone = {TRUE};
    SetFileInformationByHandle(h, FileDispositionInfo, &gone, sizeof gone);
    CloseHandle(h);
    return 0;
}

static int dir_name(void* ctx, const char* path, char* out, int size)
{
    std::wstring where;
    const HANDLE h = open_named_dir(ctx, path, where);
    if (!h)
        return -1;
    CloseHandle(h);
    // "\\?\C:" and "\\?\UNC\server\share" are roots: no name of their own.
    std::wstring rest = where.compare(0, 4, L"\\\\?\\") == 0 ? where.substr(4) : where;
    const bool unc = rest.compare(0, 4, L"UNC\\") == 0;
    if (unc)
        rest = rest.substr(4);
    const size_t slash = rest.find_last_of(L'\\');
    std::wstring last = slash == std::wstring::npos ? rest : rest.substr(slash + 1);
    const bool root = unc ? rest.find(L'\\') == slash : slash == std::wstring::npos;
    if (root)
        last.clear();
    if (size <= 0 || !narrow(last.c_str(), static_cast<int>(last.size()), out, size))
        return refused(ctx, file_name_too_long, "no room for the name");
    return 0;
}

// Windows parts a path at '\\' and '/', and a drive's ':' ("C:NAME" is NAME
// in C:'s current directory).
static const char* path_base(void*, const char* path)
{
    const char* base = path;
    for (const char* p = path; *p; ++p)
        if (*p == '\\' || *p == '/' || *p == ':')
            base = p + 1;
    return base;
}

// ---- Names in a directory --------------------------------------------------------

// The directory part inside dir, no link followed: a handle, or null with
// the system's error set, or null and refused (something else there).
static HANDLE step_into(void* ctx, const std::wstring& path, bool& other)
{
    other = false;
    const HANDLE h = open_no_follow(path, dir_access, share_dir, OPEN_EXISTING);
    if (h == INVALID_HANDLE_VALUE)
        return nullptr;
    FileInfo info;
    if (!info_at_place(h, path, &info)) {
        close_keeping_error(h);
        return nullptr;
    }
    if (info.kind != kind_directory) {
        CloseHandle(h);
        refused(ctx, file_not_directory,
                info.kind == kind_link ? "is a symbolic link or a junction" : "not a directory");
        other = true;
        return nullptr;
    }
    return h;
}

static int dir_step(void* ctx, int dir, const char* part, int make)
{
    std::wstring path;
    if (!name_in(ctx, dir, part, path))
        return -1;
    bool other = false;
    HANDLE h = step_into(ctx, path, other);
    if (other)
        return -1;
    const DWORD why = h ? 0 : GetLastError();
    if (!h && make && (why == ERROR_FILE_NOT_FOUND || why == ERROR_PATH_NOT_FOUND)) {
        // Made by another meanwhile is as good, if it is a directory.
        if (!CreateDirectoryW(path.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
            return failed(ctx);
        h = step_into(ctx, path, other);
        if (other)
            return -1;
    }
    if (!h) {
        // A file there is no directory (ERROR_DIRECTORY or, for some file
        // systems, the name taken).
        return failed(ctx);
    }
    return new_dir(ctx, h, final_path(h, path));
}

static int dir_again(void* ctx, int dir)
{
    WinFiles& s = state_of(ctx);
    if (dir < 0 || dir >= win_open_dirs || !s.dirs[dir].handle)
        return refused(ctx, file_failed, "no such directory handle");
    HANDLE copy;
    if (!DuplicateHandle(GetCurrentProcess(), s.dirs[dir].handle, GetCurrentProcess(), &copy, 0, FALSE,
                         DUPLICATE_SAME_ACCESS))
        return failed(ctx);
    return new_dir(ctx, copy, s.dirs[dir].path);
}

static void dir_close(void* ctx, int dir)
{
    WinFiles& s = state_of(ctx);
    if (dir < 0 || dir >= win_open_dirs || !s.dirs[dir].handle)
        return;
    CloseHandle(s.dirs[dir].handle);
    std::free(s.dirs[dir].path);
    s.dirs[dir].handle = nullptr;
    s.dirs[dir].path = nullptr;
}

// A name that has no UTF-8 form (a lone surrogate) is left out: no name
// the core could use reaches it.
static int dir_names(void* ctx, int dir, void (*each)(void* arg, const char* name), void* arg)
{
    std::wstring pattern;
    if (!name_in(ctx, dir, "*", pattern))
        return -1;
    WIN32_FIND_DATAW found;
    const HANDLE find =
        FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
    if (find == INVALID_HANDLE_VALUE)
        return GetLastError() == ERROR_FILE_NOT_FOUND ? 0 : failed(ctx);
    do {
        const wchar_t* w = found.cFileName;
        if (std::wcscmp(w, L".") == 0 || std::wcscmp(w, L"..") == 0)
            continue;
        char name[1024];
        if (narrow(w, static_cast<int>(std::wcslen(w)), name, sizeof name))
            each(arg, name);
    } while (FindNextFileW(find, &found));
    const DWORD why = GetLastError();
    FindClose(find);
    if (why != ERROR_NO_MORE_FILES) {
        SetLastError(why);
        return failed(ctx);
    }
    return 0;
}

static int info_at(void* ctx, int dir, const char* name, FileInfo* info)
{
    std::wstring path;
    if (!name_in(ctx, dir, name, path))
        return -1;
    const HANDLE h = open_no_follow(path, FILE_READ_ATTRIBUTES, share_all, OPEN_EXISTING);
    if (h == INVALID_HANDLE_VALUE)
        return failed(ctx);
    const bool ok = info_at_place(h, path, info);
    close_keeping_error(h);
    return ok ? 0 : failed(ctx);
}

static int open_read_at(void* ctx, int dir, const char* name, FileInfo* info)
{
    std::wstring path;
    if (!name_in(ctx, dir, name, path))
        return -1;
    const HANDLE h = only_file(ctx, open_no_follow(path, GENERIC_READ, share_all, OPEN_EXISTING), path, info);
    return h ? new_file(ctx, h) : -1;
}

// Shared with all, so that another program reads what is written as it
// comes, and the part can be renamed while it is open.
static int create_at(void* ctx, int dir, const char* name)
{
    std::wstring path;
    if (!name_in(ctx, dir, name, path))
        return -1;
    const HANDLE h = open_no_follow(path, GENERIC_READ | GENERIC_WRITE, share_all, CREATE_NEW);
    if (h == INVALID_HANDLE_VALUE)
        return failed(ctx);
    return new_file(ctx, h);
}

static int reopen_at(void* ctx, int dir, const char* name)
{
    std::wstring path;
    if (!name_in(ctx, dir, name, path))
        return -1;
    const HANDLE h =
        only_file(ctx, open_no_follow(path, GENERIC_READ | GENERIC_WRITE, share_all, OPEN_EXISTING), path, nullptr);
    return h ? new_file(ctx, h) : -1;
}

// name in dir opened to be changed by its handle (what is in access), no
// link followed and none reached through: null, refused, when a link is
// there that cannot be told apart from what it leads to (Wine shows a Unix
// link so), or nothing is.
static HANDLE open_own(void* ctx, const std::wstring& path, DWORD access, FileInfo* info)
{
    const HANDLE h = open_no_follow(path, access | FILE_READ_ATTRIBUTES, share_all, OPEN_EXISTING);
    if (h == INVALID_HANDLE_VALUE) {
        failed(ctx);
        return nullptr;
    }
    if (!info_of(h, info)) {
        close_keeping_error(h);
        failed(ctx);
        return nullptr;
    }
    // A reparse point opened as itself is itself; anything else must be
    // where its name is.
    if (info->kind != kind_link && !same_place(h, path)) {
        CloseHandle(h);
        refused(ctx, file_link, "reached through a symbolic link");
        return nullptr;
    }
    return h;
}

// A read-only file where from goes: MoveFileExW will not replace it, and on
// POSIX only the directory's rights count. Its attribute is cleared on its
// own handle (never through a link); 1 when it was, 0 when there was no
// such file, -1 refused.
static int clear_read_only(void* ctx, const std::wstring& path)
{
    FileInfo info;
    const HANDLE h = open_own(ctx, path, FILE_WRITE_ATTRIBUTES, &info);
    if (!h)
        return -1;
    FILE_BASIC_INFO basic;
    int r = 0;
    if (info.kind == kind_regular && GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic) &&
        (basic.FileAttributes & FILE_ATTRIBUTE_READONLY)) {
        FILE_BASIC_INFO change = {};  // times 0: left as they are
        change.FileAttributes = basic.FileAttributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
        if (!change.FileAttributes)
            change.FileAttributes = FILE_ATTRIBUTE_NORMAL;
        r = SetFileInformationByHandle(h, FileBasicInfo, &change, sizeof change) ? 1 : (failed(ctx), -1);
    }
    CloseHandle(h);
    return r;
}

// MoveFileExW renames a link itself and replaces one itself, never what it
// leads to; write-through, so the rename is on the disk when it returns.
static int rename_at(void* ctx, int dir, const char* from, const char* to)
{
    std::wstring old_path, new_path;
    if (!name_in(ctx, dir, from, old_path) || !name_in(ctx, dir, to, new_path))
        return -1;
    const DWORD how = MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH;
    if (MoveFileExW(old_path.c_str(), new_path.c_str(), how))
        return 0;
    if (GetLastError() != ERROR_ACCESS_DENIED)
        return failed(ctx);
    const DWORD why = GetLastError();
    const int cleared = clear_read_only(ctx, new_path);
    if (cleared < 0)
        return -1;
    if (cleared == 0) {
        SetLastError(why);
        return failed(ctx);
    }
    return MoveFileExW(old_path.c_str(), new_path.c_str(), how) ? 0 : failed(ctx);
}

// On the name's own handle: Wine's DeleteFileW on a Unix link removes what
// it leads to, and a reparse point opened as itself is removed itself.
static int remove_at(void* ctx, int dir, const char* name)
{
    std::wstring path;
    if (!name_in(ctx, dir, name, path))
        return -1;
    FileInfo info;
    const HANDLE h = open_own(ctx, path, DELETE | FILE_WRITE_ATTRIBUTES, &info);
    if (!h)
        return -1;
    if (info.kind == kind_directory) {
        CloseHandle(h);
        return refused(ctx, file_is_directory, "is a directory");
    }
    // Windows will not remove a read-only file; POSIX would.
    FILE_BASIC_INFO basic;
    if (GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic) &&
        (basic.FileAttributes & FILE_ATTRIBUTE_READONLY)) {
        FILE_BASIC_INFO change = {};
        change.FileAttributes = FILE_ATTRIBUTE_NORMAL;
        SetFileInformationByHandle(h, FileBasicInfo, &change, sizeof change);
    }
    FILE_DISPOSITION_INFO gone = {TRUE};
    const bool ok = SetFileInformationByHandle(h, FileDispositionInfo, &gone, sizeof gone);
    if (!ok) {
        close_keeping_error(h);
        return failed(ctx);
    }
    return CloseHandle(h) ? 0 : failed(ctx);
}

// The renames are written through already (MOVEFILE_WRITE_THROUGH), and a
// directory handle cannot be flushed without being opened for writing.
static int dir_sync(void* ctx, int dir)
{
    WinFiles& s = state_of(ctx);
    if (dir < 0 || dir >= win_open_dirs || !s.dirs[dir].handle)
        return refused(ctx, file_failed, "no such directory handle");
    return 0;
}

static int free_bytes(void* ctx, int dir, uint64_t* bytes)
{
    WinFiles& s = state_of(ctx);
    if (dir < 0 || dir >= win_open_dirs || !s.dirs[dir].handle)
        return refused(ctx, file_failed, "no such directory handle");
    const std::wstring path = std::wstring(s.dirs[dir].path) + L"\\";
    ULARGE_INTEGER mine, total, all_free;
    if (!GetDiskFreeSpaceExW(path.c_str(), &mine, &total, &all_free))
        return failed(ctx);
    *bytes = mine.QuadPart;
    return 0;
}

static int fit_name(void*, const char* part, char* out, int size) { return win_fit_name(part, out, size); }

// ---- Open files ----------------------------------------------------------------------

static int no_file(void* ctx) { return refused(ctx, file_failed, "no such file handle"); }

static int read_file(void* ctx, int file, uint8_t* buf, int n)
{
    const HANDLE h = file_handle(ctx, file);
    if (!h)
        return no_file(ctx);
    DWORD got = 0;
    if (!ReadFile(h, buf, static_cast<DWORD>(n), &got, nullptr))
        return GetLastError() == ERROR_HANDLE_EOF ? 0 : failed(ctx);
    return static_cast<int>(got);
}

static int write_file(void* ctx, int file, const uint8_t* buf, int n)
{
    const HANDLE h = file_handle(ctx, file);
    if (!h)
        return no_file(ctx);
    while (n > 0) {
        DWORD put = 0;
        if (!WriteFile(h, buf, static_cast<DWORD>(n), &put, nullptr))
            return failed(ctx);
        if (put == 0) {
            SetLastError(ERROR_DISK_FULL);  // took nothing and said nothing
            return failed(ctx);
        }
        buf += put;
        n -= static_cast<int>(put);
    }
    return 0;
}

static bool to_start(HANDLE h)
{
    LARGE_INTEGER zero;
    zero.QuadPart = 0;
    return SetFilePointerEx(h, zero, nullptr, FILE_BEGIN);
}

static int rewind_file(void* ctx, int file)
{
    const HANDLE h = file_handle(ctx, file);
    if (!h)
        return no_file(ctx);
    return to_start(h) ? 0 : failed(ctx);
}

static int truncate_file(void* ctx, int file)
{
    const HANDLE h = file_handle(ctx, file);
    if (!h)
        return no_file(ctx);
    return to_start(h) && SetEndOfFile(h) ? 0 : failed(ctx);
}

static int sync_file(void* ctx, int file)
{
    const HANDLE h = file_handle(ctx, file);
    if (!h)
        return no_file(ctx);
    return FlushFileBuffers(h) ? 0 : failed(ctx);
}

static int info_file(void* ctx, int file, FileInfo* info)
{
    const HANDLE h = file_handle(ctx, file);
    if (!h)
        return no_file(ctx);
    return info_of(h, info) ? 0 : failed(ctx);
}

// Windows keeps 100 ns from 1601: nanos are rounded down to them, and a time
// before 1601 cannot be kept.
static int set_time(void* ctx, int file, const FileTime* modified)
{
    const HANDLE h = file_handle(ctx, file);
    if (!h)
        return no_file(ctx);
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    if (!modified)
        return SetFileTime(h, nullptr, &now, &now) ? 0 : failed(ctx);
    if (modified->nanos < 0 || modified->nanos > 999999999)
        return refused(ctx, file_failed, "no such time");
    if (modified->seconds < -epoch_gap_seconds || modified->seconds > INT64_MAX / 10000000 - epoch_gap_seconds)
        return refused(ctx, file_failed, "a time Windows cannot keep");
    const uint64_t units =
        static_cast<uint64_t>(modified->seconds + epoch_gap_seconds) * 10000000u + static_cast<uint64_t>(modified->nanos / 100);
    FILETIME t;
    t.dwLowDateTime = static_cast<DWORD>(units);
    t.dwHighDateTime = static_cast<DWORD>(units >> 32);
    // 0 would mean "leave it": 1601 itself is kept as 100 ns past it.
    if (units == 0)
        t.dwLowDateTime = 1;
    return SetFileTime(h, nullptr, &now, &t) ? 0 : failed(ctx);
}

// The read-only attribute is all Windows has of the bits: set when the user
// may not write, cleared when they may.
static int set_bits(void* ctx, int file, unsigned bits)
{
    const HANDLE h = file_handle(ctx, file);
    if (!h)
        return no_file(ctx);
    FILE_BASIC_INFO basic;
    if (!GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic))
        return failed(ctx);
    DWORD attributes = basic.FileAttributes;
    if (bits & bits_user_write)
        attributes &= ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
    else
        attributes |= FILE_ATTRIBUTE_READONLY;
    if (attributes == basic.FileAttributes)
        return 0;
    FILE_BASIC_INFO change = {};  // times 0: left as they are
    change.FileAttributes = attributes ? attributes : FILE_ATTRIBUTE_NORMAL;
    return SetFileInformationByHandle(h, FileBasicInfo, &change, sizeof change) ? 0 : failed(ctx);
}

static int close_file(void* ctx, int file)
{
    const HANDLE h = file_handle(ctx, file);
    if (!h)
        return no_file(ctx);
    state_of(ctx).files[file] = nullptr;
    return CloseHandle(h) ? 0 : failed(ctx);
}

// ---- The process ------------------------------------------------------------------

static int size_limit(void*, uint64_t* bytes)
{
    *bytes = UINT64_MAX;
    return 0;
}

static unsigned creation_mask(void*) { return 0; }

void win_file_port_close_all(WinFiles* state)
{
    for (int i = 0; i < win_open_files; ++i)
        if (state->files[i]) {
            CloseHandle(state->files[i]);
            state->files[i] = nullptr;
        }
    for (int i = 0; i < win_open_dirs; ++i)
        dir_close(state, i);
}

FilePort win_file_port(WinFiles* state)
{
    state->error = file_no_error;
    state->os_error = 0;
    state->own_text = nullptr;
    FilePort port = {};  // an operation this port does not have is null
    port.ctx = state;
    port.error = error;
    port.error_text = error_text;
    port.info_path = info_path;
    port.open_read = open_read;
    port.dir_open = dir_open;
    port.may_create_in = may_create_in;
    port.dir_name = dir_name;
    port.path_base = path_base;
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
    port.fit_name = fit_name;
    port.read = read_file;
    port.write = write_file;
    port.rewind = rewind_file;
    port.truncate = truncate_file;
    port.sync = sync_file;
    port.info = info_file;
    port.set_time = set_time;
    port.set_bits = set_bits;
    port.close = close_file;
    port.size_limit = size_limit;
    port.creation_mask = creation_mask;
    return port;
}

// The directories the receiving targets run in: a fresh base holding top/,
// in which cwd/ (where the run starts) and down/ (DOWNDIR) stand. Planted in
// down/: a file to be asked about, a directory, a link to outside and a
// pipe, none of which may be written through or replaced; nothing may
// appear outside down/.
#pragma once
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>

using FuzzFailFn = void (*)(const char* what);

struct FuzzDirs {
    std::string base, top, down, cwd;
};

// The names in a directory, without . and ..
inline std::set<std::string> fuzz_entries(const std::string& dir)
{
    std::set<std::string> out;
    DIR* d = opendir(dir.c_str());
    if (!d)
        return out;
    while (dirent* e = readdir(d))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            out.insert(e->d_name);
    closedir(d);
    return out;
}

inline mode_t fuzz_type_of(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? (st.st_mode & S_IFMT) : 0;
}

inline void fuzz_plant(const FuzzDirs& d, FuzzFailFn fail)
{
    const int fd = open((d.down + "/NOTE.TXT").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || write(fd, "old", 3) != 3)
        fail("cannot set up the download directory");
    close(fd);
    mkdir((d.down + "/sub").c_str(), 0755);
    if (symlink("../outside", (d.down + "/LINK").c_str()) != 0 && errno != EEXIST)
        fail("symlink");
    if (mkfifo((d.down + "/PIPE").c_str(), 0600) != 0 && errno != EEXIST)
        fail("mkfifo");
}

// The base made at exit goes with the process.
inline std::string fuzz_dirs_made;
inline void fuzz_remove_dirs()
{
    std::error_code ignored;
    std::filesystem::remove_all(fuzz_dirs_made, ignored);
}

// Once per process: makes the directories under a fresh name from tmpl
// ("/tmp/NAME-XXXXXX"), goes into cwd/ and plants.
inline void fuzz_dirs_once(FuzzDirs& d, const char* tmpl, FuzzFailFn fail)
{
    if (!d.base.empty())
        return;
    std::string name = tmpl;
    if (!mkdtemp(&name[0]))
        fail("mkdtemp");
    d.base = fuzz_dirs_made = name;
    std::atexit(fuzz_remove_dirs);
    d.top = d.base + "/top";
    d.down = d.top + "/down";
    d.cwd = d.top + "/cwd";
    mkdir(d.top.c_str(), 0755);
    mkdir(d.down.c_str(), 0755);
    mkdir(d.cwd.c_str(), 0755);
    if (chdir(d.cwd.c_str()) != 0)
        fail("chdir");
    fuzz_plant(d, fail);
}

// Nothing appeared outside down/, and the planted entries kept their kind.
inline void fuzz_check_outside(const FuzzDirs& d, FuzzFailFn fail)
{
    if (fuzz_entries(d.base) != std::set<std::string>{"top"} ||
        fuzz_entries(d.top) != std::set<std::string>{"cwd", "down"} || !fuzz_entries(d.cwd).empty())
        fail("something was created outside the download directory");
    if (fuzz_type_of(d.down + "/sub") != S_IFDIR || fuzz_type_of(d.down + "/LINK") != S_IFLNK ||
        fuzz_type_of(d.down + "/PIPE") != S_IFIFO)
        fail("a planted entry was replaced");
}

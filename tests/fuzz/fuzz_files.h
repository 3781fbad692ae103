// The files the sending targets send: made once in a fresh directory, which
// the run starts in and which is removed at exit, with their contents kept
// by the name they are sent under, for the checks of what goes on the line.
#pragma once
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

struct FuzzFiles {
    std::string base;
    std::map<std::string, std::string> contents;  // by the name sent
    void (*fail)(const char* what);
};

inline FuzzFiles fuzz_files;

inline void fuzz_remove_files()
{
    std::error_code ignored;
    std::filesystem::remove_all(fuzz_files.base, ignored);
}

// Makes the directory from a mkdtemp template and enters it; 0 when it was
// made before, so the caller puts its files in only once.
inline int fuzz_files_once(const char* tmpl, void (*fail)(const char* what))
{
    if (!fuzz_files.base.empty())
        return 0;
    fuzz_files.fail = fail;
    std::string dir = tmpl;
    if (!mkdtemp(&dir[0]))
        fail("mkdtemp");
    fuzz_files.base = dir;
    std::atexit(fuzz_remove_files);
    if (chdir(dir.c_str()) != 0)
        fail("chdir");
    return 1;
}

inline void fuzz_put(const std::string& name, const std::string& data)
{
    int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size()))
        fuzz_files.fail("cannot set up the files");
    close(fd);
    fuzz_files.contents[name.substr(name.rfind('/') + 1)] = data;
}

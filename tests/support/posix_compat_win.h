// What the core's tests take from POSIX beyond the C++ library, for their
// Windows build (forced in by tests/windows/CMakeLists.txt): the
// environment's setenv and unsetenv over the C runtime's _putenv_s, which
// GetEnvironmentVariableW then reads too.
#pragma once
#if defined(_WIN32)
#include <cstdlib>

inline int setenv(const char* name, const char* value, int overwrite)
{
    if (!overwrite && std::getenv(name))
        return 0;
    return _putenv_s(name, value) == 0 ? 0 : -1;
}

inline int unsetenv(const char* name) { return _putenv_s(name, "") == 0 ? 0 : -1; }
#endif

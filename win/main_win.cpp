// The Windows program's entry: the command line arrives in UTF-16 (wmain)
// and goes to the core in UTF-8, as on POSIX.
#include <windows.h>

#include <new>

#include "app/run.h"
#include "win/host_win.h"
#include "win/services_win.h"

int wmain(int argc, wchar_t** wargv)
{
    // The host's state is the main routine's, for the whole process: the
    // exit and Ctrl-C handlers put the console and the line back with it.
    static WinHost host;
    win_host_init(host);
    char** argv = new (std::nothrow) char*[argc + 1];
    if (!argv)
        return 254;
    for (int i = 0; i < argc; ++i) {
        const int need = WideCharToMultiByte(CP_UTF8, 0, wargv[i], -1, nullptr, 0, nullptr, nullptr);
        argv[i] = new (std::nothrow) char[need > 0 ? need : 1];
        if (!argv[i])
            return 254;
        if (win_utf8_from_wide(wargv[i], -1, argv[i], need > 0 ? need : 1) < 0)
            argv[i][0] = '\0';
    }
    argv[argc] = nullptr;
    const int status = ferry_main(argc, argv, win_host_services, win_open_line);
    win_host_finish();
    return status;
}

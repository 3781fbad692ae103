// The Windows test programs' main: GoogleTest's, but the process ends as
// soon as the tests have run and their report is out. Under wine the
// ordinary end of a process (the C runtime's exit, the libraries let go)
// now and then never comes back, and the test would wait out its time-out
// with every case passed.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdio>

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    const int status = RUN_ALL_TESTS();
    std::fflush(stdout);
    std::fflush(stderr);
    TerminateProcess(GetCurrentProcess(), static_cast<UINT>(status));
    return status;
}

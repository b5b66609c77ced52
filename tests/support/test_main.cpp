// The main of every test program: a watchdog ends a hung test with a clear
// message (Wine can hang where Windows would fail), and a program started as
// a child runs the named child body instead of the tests.
#include "support/case_label.h"
#include "support/child_process.h"
#include "support/terminal.h"
#include "support/timeouts.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <windows.h>

namespace {

DWORD WINAPI Watchdog(void*)
{
    ::Sleep(TestProgramMilliseconds());
    std::fprintf(stderr, "watchdog: the test program hung for %lu s\n", TestProgramMilliseconds() / 1000);
    std::fflush(stderr);
    ::ExitProcess(3);
}

} // namespace

int wmain(int argc, wchar_t** argv)
{
    if (argc >= 3 && std::wcscmp(argv[1], kChildSwitch) == 0)
        return RunChild(argv[2], argc - 3, argv + 3);

    ::CloseHandle(::CreateThread(nullptr, 0, &Watchdog, nullptr, 0, nullptr));
    testing::InitGoogleTest(&argc, argv);
    PrintCaseLabelsWithFailures();
    ReportToFileWhenInTerminal();
    return RUN_ALL_TESTS();
}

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
#include <string>
#include <windows.h>

// The watchdog is a process of its own: the engine's tests run the cleaner
// in the test program, which stops every thread of its process that it did
// not start.
TEST_CHILD(TestProgramWatchdog)
{
    const HANDLE program = argc > 0 ? ::OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE,
                                                    static_cast<DWORD>(std::wcstoul(argv[0], nullptr, 10)))
                                    : nullptr;
    if (program == nullptr)
        return 1;
    if (::WaitForSingleObject(program, TestProgramMilliseconds()) == WAIT_TIMEOUT) {
        // Before it ends: the terminal runner reads its report once it has.
        AppendReportLine("watchdog: the test program hung for " + std::to_string(TestProgramMilliseconds() / 1000) +
                         " s");
        ::TerminateProcess(program, 3);
    }
    ::CloseHandle(program);
    return 0;
}

namespace {

void StartWatchdog()
{
    std::wstring commandLine =
        CommandLine(ThisProgram(), {kChildSwitch, L"TestProgramWatchdog", std::to_wstring(::GetCurrentProcessId())});
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION started = {};
    if (::CreateProcessW(nullptr, &commandLine[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &started)) {
        ::CloseHandle(started.hThread);
        ::CloseHandle(started.hProcess);
    }
}

} // namespace

int wmain(int argc, wchar_t** argv)
{
    if (argc >= 3 && std::wcscmp(argv[1], kChildSwitch) == 0)
        return RunChild(argv[2], argc - 3, argv + 3);

    StartWatchdog();
    testing::InitGoogleTest(&argc, argv);
    PrintCaseLabelsWithFailures();
    ReportToFileWhenInTerminal();
    return RUN_ALL_TESTS();
}

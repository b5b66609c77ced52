// The main of every test program: a watchdog ends a hung test with a clear
// message (Wine can hang where Windows would fail), and a program started as
// a child runs the named child body instead of the tests.
//
// The tests run in a thread of their own, and the program ends only when
// every other thread has: gtest watches each thread that asserts with a
// thread of its own until that thread ends, and under 32-bit emulation
// Wine's end of a process crashes a thread that still waits (after every
// test has passed).
#include "support/child_process.h"
#include "support/terminal.h"
#include "support/timeouts.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <windows.h>
#include <tlhelp32.h>

namespace {

// A thread ends within moments of the one it watched.
constexpr DWORD kThreadsEndMilliseconds = 10000;

HANDLE g_testsDone = nullptr;

DWORD WINAPI Watchdog(void*)
{
    if (::WaitForSingleObject(g_testsDone, TestProgramMilliseconds()) == WAIT_OBJECT_0)
        return 0;
    std::fprintf(stderr, "watchdog: the test program hung for %lu s\n", TestProgramMilliseconds() / 1000);
    std::fflush(stderr);
    ::ExitProcess(3);
}

struct TestRun {
    int argc;
    wchar_t** argv;
    int result;
};

DWORD WINAPI RunTests(void* context)
{
    auto* run = static_cast<TestRun*>(context);
    testing::InitGoogleTest(&run->argc, run->argv);
    ReportToFileWhenInTerminal();
    run->result = RUN_ALL_TESTS();
    return 0;
}

int OtherThreadsOfThisProcess()
{
    const HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        return 0;
    int count = 0;
    THREADENTRY32 entry = {};
    entry.dwSize = sizeof(entry);
    for (BOOL more = ::Thread32First(snapshot, &entry); more; more = ::Thread32Next(snapshot, &entry)) {
        if (entry.th32OwnerProcessID == ::GetCurrentProcessId() && entry.th32ThreadID != ::GetCurrentThreadId())
            ++count;
    }
    ::CloseHandle(snapshot);
    return count;
}

void WaitForOtherThreadsToEnd()
{
    for (DWORD waited = 0; waited < kThreadsEndMilliseconds && OtherThreadsOfThisProcess() > 0; waited += 50)
        ::Sleep(50);
}

void Join(HANDLE thread)
{
    ::WaitForSingleObject(thread, INFINITE);
    ::CloseHandle(thread);
}

} // namespace

int wmain(int argc, wchar_t** argv)
{
    if (argc >= 3 && std::wcscmp(argv[1], kChildSwitch) == 0)
        return RunChild(argv[2], argc - 3, argv + 3);

    g_testsDone = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    const HANDLE watchdog = ::CreateThread(nullptr, 0, &Watchdog, nullptr, 0, nullptr);
    TestRun run = {argc, argv, 1};
    Join(::CreateThread(nullptr, 0, &RunTests, &run, 0, nullptr));
    ::SetEvent(g_testsDone);
    Join(watchdog);
    WaitForOtherThreadsToEnd();
    return run.result;
}

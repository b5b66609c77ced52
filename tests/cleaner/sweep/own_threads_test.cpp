#include "cleaner/engine_fixture.h"
#include "cleaner/quorax_cleaner.h"
#include "cleaner/native/private_library.h"
#include "cleaner/sweep/own_threads.h"
#include "support/case_label.h"
#include "support/child_process.h"
#include "support/scratch.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using OwnProcessTest = EngineTest;

DWORD WINAPI WaitsForever(void*)
{
    ::Sleep(INFINITE);
    return 0;
}

// The hardware breakpoints a thread holds, as its registers read.
std::vector<DWORD_PTR> Breakpoints(HANDLE thread)
{
    CONTEXT context = {};
    context.ContextFlags = CONTEXT_DEBUG_REGISTERS;
    std::vector<DWORD_PTR> set;
    if (!::GetThreadContext(thread, &context))
        return {~DWORD_PTR{0}};
    const DWORD_PTR registers[] = {static_cast<DWORD_PTR>(context.Dr0), static_cast<DWORD_PTR>(context.Dr1),
                                   static_cast<DWORD_PTR>(context.Dr2), static_cast<DWORD_PTR>(context.Dr3)};
    for (int n = 0; n < 4; ++n) {
        if ((context.Dr7 >> (2 * n)) & 3)
            set.push_back(registers[n]);
    }
    return set;
}

// A breakpoint on a function, as the trojan sets one to answer for it.
bool SetBreakpoint(HANDLE thread, const void* function)
{
    CONTEXT context = {};
    context.ContextFlags = CONTEXT_DEBUG_REGISTERS;
    context.Dr0 = reinterpret_cast<DWORD_PTR>(function);
    context.Dr7 = 1; // Dr0, local, on execution
    return ::SetThreadContext(thread, &context) != FALSE;
}

// Before the cleaner looks, every thread of its process that it did not
// start is stopped, and the hardware breakpoints of all its threads, its
// own included, are turned off: none answers for what it calls. The
// registers read back clear.
TEST_F(OwnProcessTest, StopsItsForeignThreadsAndTurnsOffEveryBreakpointBeforeItLooks)
{
    const void* function = reinterpret_cast<const void*>(
        ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "NtEnumerateValueKey"));
    DWORD foreignId = 0;
    const HANDLE foreign = ::CreateThread(nullptr, 0, &WaitsForever, nullptr, CREATE_SUSPENDED, &foreignId);
    ASSERT_NE(foreign, nullptr);
    ASSERT_TRUE(SetBreakpoint(foreign, function));
    ::ResumeThread(foreign);
    HANDLE self = nullptr;
    ASSERT_TRUE(::DuplicateHandle(::GetCurrentProcess(), ::GetCurrentThread(), ::GetCurrentProcess(), &self, 0, FALSE,
                                  DUPLICATE_SAME_ACCESS));
    ASSERT_TRUE(SetBreakpoint(self, function));
    ASSERT_EQ(Breakpoints(self), std::vector<DWORD_PTR>{reinterpret_cast<DWORD_PTR>(function)})
        << "the breakpoint does not read back here";

    QuoraxCleaner cleaner;
    EXPECT_EQ(cleaner.Detect(), ThreatNotFound);
    EXPECT_EQ(Breakpoints(self), std::vector<DWORD_PTR>{});
    EXPECT_EQ(Breakpoints(foreign), std::vector<DWORD_PTR>{});
    for (const DWORD id : {foreignId, ::GetCurrentThreadId()})
        EXPECT_TRUE(LogHas(L"WARNING: Turned off a hardware breakpoint of thread " + std::to_wstring(id) + L" at 0x"))
            << Narrow(Log());
    EXPECT_TRUE(LogHas(L"INFO: Stopped a thread of this process (thread " + std::to_wstring(foreignId) + L")"));
    EXPECT_GE(::SuspendThread(foreign), 1u) << "it runs";
    ::TerminateThread(foreign, 0);
    ::CloseHandle(foreign);
    ::CloseHandle(self);
}

} // namespace

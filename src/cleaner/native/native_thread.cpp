#include "cleaner/native/native_thread.h"

NtOpenThreadFunction g_ntOpenThread = nullptr;
NtQueryInformationThreadFunction g_ntQueryInformationThread = nullptr;
NtSuspendThreadFunction g_ntSuspendThread = nullptr;
NtSuspendThreadFunction g_ntResumeThread = nullptr;
NtGetContextThreadFunction g_ntGetContextThread = nullptr;
NtGetContextThreadFunction g_ntSetContextThread = nullptr;

namespace {

constexpr int kBasicThreadInformation = 0;

// Layout as documented for NtQueryInformationThread.
struct BasicThreadInformation {
    NTSTATUS exitStatus;
    PVOID teb;
    CLIENT_ID clientId;
    ULONG_PTR affinityMask;
    LONG priority;
    LONG basePriority;
};

HANDLE CurrentThreadNative()
{
    return reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-2)); // NtCurrentThread
}

bool AskBasic(HANDLE thread, BasicThreadInformation& basic)
{
    return g_ntQueryInformationThread(thread, kBasicThreadInformation, &basic, sizeof(basic), nullptr) ==
           kStatusSuccess;
}

// Dr7 enables debug register n by its bit 2n (local) or 2n + 1 (global).
bool Enabled(ULONG_PTR dr7, int n)
{
    return ((dr7 >> (2 * n)) & 3) != 0;
}

} // namespace

HANDLE OpenThreadNative(DWORD processId, DWORD threadId, ACCESS_MASK access, NTSTATUS* status)
{
    OBJECT_ATTRIBUTES attributes = {};
    attributes.Length = sizeof(attributes);
    CLIENT_ID client = {};
    client.UniqueProcess = reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(processId));
    client.UniqueThread = reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(threadId));
    HANDLE thread = nullptr;
    const NTSTATUS opened = g_ntOpenThread(&thread, access, &attributes, &client);
    if (status != nullptr)
        *status = opened;
    return opened == kStatusSuccess ? thread : nullptr;
}

DWORD CurrentThreadIdNative()
{
    BasicThreadInformation basic = {};
    return AskBasic(CurrentThreadNative(), basic)
               ? static_cast<DWORD>(reinterpret_cast<ULONG_PTR>(basic.clientId.UniqueThread))
               : 0;
}

bool ThreadHasEnded(HANDLE thread)
{
    BasicThreadInformation basic = {};
    return AskBasic(thread, basic) && basic.exitStatus != kStatusStillRunning;
}

bool ReadBreakpointsNative(HANDLE thread, std::vector<ULONG_PTR>& addresses)
{
    CONTEXT context = {};
    context.ContextFlags = CONTEXT_DEBUG_REGISTERS;
    addresses.clear();
    if (g_ntGetContextThread(thread, &context) != kStatusSuccess)
        return false;
    const ULONG_PTR registers[] = {static_cast<ULONG_PTR>(context.Dr0), static_cast<ULONG_PTR>(context.Dr1),
                                   static_cast<ULONG_PTR>(context.Dr2), static_cast<ULONG_PTR>(context.Dr3)};
    for (int n = 0; n < 4; ++n) {
        if (Enabled(static_cast<ULONG_PTR>(context.Dr7), n))
            addresses.push_back(registers[n]);
    }
    return true;
}

bool ClearBreakpointsNative(HANDLE thread)
{
    CONTEXT context = {};
    context.ContextFlags = CONTEXT_DEBUG_REGISTERS;
    g_ntSetContextThread(thread, &context);
    std::vector<ULONG_PTR> left;
    return ReadBreakpointsNative(thread, left) && left.empty();
}

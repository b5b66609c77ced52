#include "cleaner/sweep/own_threads.h"

#include "cleaner/sweep/own_patches.h"

#include <winternl.h>

#include <algorithm>
#include <atomic>

namespace {

constexpr ACCESS_MASK kThreadAccess = THREAD_QUERY_INFORMATION | THREAD_SUSPEND_RESUME;
// How long a probe of the locks may take, and how often the threads are let
// go on and stopped again before the cleaner gives up.
constexpr DWORD kProbeMilliseconds = 500;
constexpr int kStops = 10;

// The ids of this process's threads, as the system lists them.
std::vector<DWORD> OwnThreadIds(DWORD processId)
{
    std::vector<ListedProcess> processes;
    ListProcessesNative(processes);
    const auto own = std::find_if(processes.begin(), processes.end(),
                                  [&](const ListedProcess& listed) { return listed.id == processId; });
    return own != processes.end() ? own->threads : std::vector<DWORD>();
}

// Takes the process heap's lock and the loader's, as the cleaner's own code
// will, on a thread of its own: what a stopped thread holds, it waits for.
// Those threads are the cleaner's own: never stopped.
std::atomic<bool> g_probed{false};
std::vector<DWORD> g_probes;

DWORD WINAPI ProbeLocks(void*)
{
    ::HeapFree(::GetProcessHeap(), 0, ::HeapAlloc(::GetProcessHeap(), 0, 64));
    ::GetModuleHandleW(L"kernel32.dll");
    g_probed = true;
    return 0;
}

bool LocksAreFree()
{
    g_probed = false;
    DWORD id = 0;
    const HANDLE probe = ::CreateThread(nullptr, 0, &ProbeLocks, nullptr, 0, &id);
    if (probe == nullptr)
        return false;
    g_probes.push_back(id);
    ::CloseHandle(probe);
    for (DWORD waited = 0; !g_probed && waited < kProbeMilliseconds; waited += 10)
        WaitNative(10);
    return g_probed;
}

// What suspending a thread that is ending answers.
constexpr NTSTATUS kStatusThreadIsTerminating = static_cast<NTSTATUS>(0xC000004B);

// Suspends each thread; true of each one that was ending instead (such as
// the one the system starts for a Ctrl+C), which runs nothing any more.
std::vector<bool> SuspendAll(const std::vector<UniqueNativeHandle>& handles, std::vector<ForeignThread>& threads)
{
    std::vector<bool> ended(handles.size(), false);
    for (size_t index = 0; index < handles.size(); ++index) {
        if (!handles[index])
            continue; // it could not be opened: not stopped
        const NTSTATUS status = g_ntSuspendThread(handles[index].get(), nullptr);
        threads[index].stopped = status == kStatusSuccess;
        ended[index] = !threads[index].stopped &&
                       (status == kStatusThreadIsTerminating || ThreadHasEnded(handles[index].get()));
    }
    return ended;
}

void ResumeAll(const std::vector<UniqueNativeHandle>& handles, std::vector<ForeignThread>& threads)
{
    for (size_t index = 0; index < handles.size(); ++index) {
        if (threads[index].stopped)
            g_ntResumeThread(handles[index].get(), nullptr);
        threads[index].stopped = false;
    }
}

} // namespace

std::vector<ForeignThread> StopForeignThreads(const SystemFileNames& trojanFiles, const std::vector<DWORD>& held,
                                              std::vector<UniqueNativeHandle>& handles)
{
    std::vector<ForeignThread> threads;
    std::vector<UniqueNativeHandle> opened;
    const DWORD own = CurrentThreadIdNative();
    const DWORD process = CurrentProcessIdNative();
    const auto among = [](const std::vector<DWORD>& ids, DWORD id) {
        return std::find(ids.begin(), ids.end(), id) != ids.end();
    };
    for (const DWORD id : OwnThreadIds(process)) {
        if (id == own || own == 0 || among(held, id) || among(g_probes, id))
            continue;
        NTSTATUS status = kStatusSuccess;
        UniqueNativeHandle thread(OpenThreadNative(process, id, kThreadAccess, &status));
        if (!thread && status == kStatusInvalidCid)
            continue; // it has ended since the list was read
        ForeignThread found;
        found.id = id;
        if (thread)
            g_ntQueryInformationThread(thread.get(), kThreadQuerySetWin32StartAddress, &found.start,
                                       sizeof(found.start), nullptr);
        found.trojans = IsTheTrojansCode(found.start, trojanFiles, found.module);
        threads.push_back(found);
        opened.push_back(std::move(thread));
    }
    std::vector<bool> ended(threads.size(), false);
    for (int stop = 0; stop < kStops && !threads.empty(); ++stop) {
        ended = SuspendAll(opened, threads);
        if (LocksAreFree())
            break;
        ResumeAll(opened, threads);
        WaitNative(20);
    }
    std::vector<ForeignThread> living;
    for (size_t index = 0; index < threads.size(); ++index) {
        if (ended[index])
            continue;
        living.push_back(threads[index]);
        handles.push_back(std::move(opened[index]));
    }
    return living;
}

std::vector<OwnBreakpoint> ClearOwnBreakpoints()
{
    std::vector<OwnBreakpoint> found;
    const DWORD process = CurrentProcessIdNative();
    for (const DWORD id : OwnThreadIds(process)) {
        const UniqueNativeHandle thread(OpenThreadNative(process, id, THREAD_GET_CONTEXT | THREAD_SET_CONTEXT));
        std::vector<ULONG_PTR> addresses;
        if (!thread || !ReadBreakpointsNative(thread.get(), addresses) || addresses.empty())
            continue;
        const bool cleared = ClearBreakpointsNative(thread.get());
        for (const ULONG_PTR address : addresses)
            found.push_back({id, address, cleared});
    }
    return found;
}

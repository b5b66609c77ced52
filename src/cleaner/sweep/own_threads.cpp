#include "cleaner/sweep/own_threads.h"

#include "cleaner/native/native_file.h"

#include <winternl.h>

#include <algorithm>
#include <atomic>
#include <cstring>

namespace {

constexpr int kThreadBasicInformation = 0;
constexpr int kThreadQuerySetWin32StartAddress = 9;
constexpr ACCESS_MASK kThreadAccess = THREAD_QUERY_INFORMATION | THREAD_SUSPEND_RESUME;
// How long a probe of the locks may take, and how often the threads are let
// go on and stopped again before the cleaner gives up.
constexpr DWORD kProbeMilliseconds = 500;
constexpr int kStops = 10;

// Layout as documented for NtQueryInformationThread.
struct ThreadBasicInformation {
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

// The ids of this process's threads, as the system lists them.
std::vector<DWORD> OwnThreadIds(DWORD processId)
{
    std::vector<ListedProcess> processes;
    ListProcessesNative(processes);
    const auto own = std::find_if(processes.begin(), processes.end(),
                                  [&](const ListedProcess& listed) { return listed.id == processId; });
    return own != processes.end() ? own->threads : std::vector<DWORD>();
}

DWORD CurrentThreadIdNative()
{
    ThreadBasicInformation basic = {};
    return g_ntQueryInformationThread(CurrentThreadNative(), kThreadBasicInformation, &basic, sizeof(basic),
                                      nullptr) == kStatusSuccess
               ? static_cast<DWORD>(reinterpret_cast<ULONG_PTR>(basic.clientId.UniqueThread))
               : 0;
}

// Whether code at start is the trojan's: memory of no file, or its file.
bool IsTheTrojans(ULONG_PTR start, const std::vector<std::wstring>& trojanFiles, std::wstring& module)
{
    MEMORY_BASIC_INFORMATION region = {};
    const auto* code = reinterpret_cast<const void*>(start);
    if (start == 0 || !QueryRegionNative(CurrentProcessNative(), code, region) || region.State != MEM_COMMIT)
        return false;
    if (region.Type == MEM_PRIVATE)
        return IsCodeOfNoFile(region);
    module = DosPathOfNative(MappedFileNative(CurrentProcessNative(), code));
    return std::any_of(trojanFiles.begin(), trojanFiles.end(),
                       [&](const std::wstring& file) { return _wcsicmp(file.c_str(), module.c_str()) == 0; });
}

// Takes the process heap's lock and the loader's, as the cleaner's own code
// will, on a thread of its own: what a stopped thread holds, it waits for.
std::atomic<bool> g_probed{false};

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
    const HANDLE probe = ::CreateThread(nullptr, 0, &ProbeLocks, nullptr, 0, nullptr);
    if (probe == nullptr)
        return false;
    ::CloseHandle(probe);
    for (DWORD waited = 0; !g_probed && waited < kProbeMilliseconds; waited += 10)
        WaitNative(10);
    return g_probed;
}

void SuspendAll(const std::vector<UniqueNativeHandle>& handles, std::vector<ForeignThread>& threads)
{
    for (size_t index = 0; index < handles.size(); ++index)
        threads[index].stopped = g_ntSuspendThread(handles[index].get(), nullptr) == kStatusSuccess;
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

std::vector<ForeignThread> StopForeignThreads(const std::vector<std::wstring>& trojanFiles,
                                              std::vector<UniqueNativeHandle>& handles)
{
    std::vector<ForeignThread> threads;
    const DWORD own = CurrentThreadIdNative();
    for (const DWORD id : OwnThreadIds(CurrentProcessIdNative())) {
        if (id == own || own == 0)
            continue;
        OBJECT_ATTRIBUTES attributes = {};
        attributes.Length = sizeof(attributes);
        CLIENT_ID client = {};
        client.UniqueProcess = reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(CurrentProcessIdNative()));
        client.UniqueThread = reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(id));
        HANDLE opened = nullptr;
        if (g_ntOpenThread(&opened, kThreadAccess, &attributes, &client) != kStatusSuccess)
            continue;
        UniqueNativeHandle thread(opened);
        ForeignThread found;
        found.id = id;
        g_ntQueryInformationThread(thread.get(), kThreadQuerySetWin32StartAddress, &found.start, sizeof(found.start),
                                   nullptr);
        if (!IsTheTrojans(found.start, trojanFiles, found.module))
            continue;
        threads.push_back(found);
        handles.push_back(std::move(thread));
    }
    for (int stop = 0; stop < kStops && !threads.empty(); ++stop) {
        SuspendAll(handles, threads);
        if (LocksAreFree())
            return threads;
        ResumeAll(handles, threads);
        WaitNative(20);
    }
    return threads;
}

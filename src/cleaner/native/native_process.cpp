#include "cleaner/native/native_process.h"

#include "cleaner/native/pe_image.h"
#include "cleaner/releases/release_facts.h"

#include <algorithm>
#include <cstring>

NtQuerySystemInformationFunction g_ntQuerySystemInformation = nullptr;
NtOpenProcessFunction g_ntOpenProcess = nullptr;
NtReadVirtualMemoryFunction g_ntReadVirtualMemory = nullptr;
NtQueryVirtualMemoryFunction g_ntQueryVirtualMemory = nullptr;
NtSuspendProcessFunction g_ntSuspendProcess = nullptr;
NtSuspendProcessFunction g_ntResumeProcess = nullptr;
NtTerminateProcessFunction g_ntTerminateProcess = nullptr;
NtOpenFileFunction g_ntOpenFile = nullptr;
NtReadFileFunction g_ntReadFile = nullptr;
NtQueryObjectFunction g_ntQueryObject = nullptr;
NtDelayExecutionFunction g_ntDelayExecution = nullptr;
NtProtectVirtualMemoryFunction g_ntProtectVirtualMemory = nullptr;
NtWriteVirtualMemoryFunction g_ntWriteVirtualMemory = nullptr;

namespace {

constexpr ULONG kFirstListRoom = 256 * 1024;
constexpr ULONG kMostListRoom = 64 * 1024 * 1024;
constexpr NTSTATUS kStatusInfoLengthMismatch = static_cast<NTSTATUS>(0xC0000004);
// Layouts as documented for NtQuerySystemInformation: the full process
// entry, its threads after it.
#if defined(_WIN64)
static_assert(sizeof(SYSTEM_PROCESS_INFORMATION) == 0x100 && sizeof(SYSTEM_THREAD_INFORMATION) == 0x50,
              "documented layout");
#else
static_assert(sizeof(SYSTEM_PROCESS_INFORMATION) == 0xB8 && sizeof(SYSTEM_THREAD_INFORMATION) == 0x40,
              "documented layout");
#endif
// The longest name a counted string can hold, as bytes, and its header.
constexpr size_t kNameAnswer = sizeof(UNICODE_STRING) + 65536;
constexpr int kProcessBasicInformation = 0;
constexpr int kProcessImageFileName = 27;
constexpr DWORD kEndCheckMilliseconds = 20;

// Layout as documented for NtQueryInformationProcess (winternl.h names its
// fields Reserved).
struct BasicInformation {
    NTSTATUS exitStatus;
    PVOID peb;
    ULONG_PTR affinityMask;
    LONG basePriority;
    ULONG_PTR processId;
    ULONG_PTR parentId;
};

bool AskBasic(HANDLE process, BasicInformation& basic)
{
    return g_ntQueryInformationProcess(process, kProcessBasicInformation, &basic, sizeof(basic), nullptr) ==
           kStatusSuccess;
}

} // namespace

namespace {

bool g_endOfProcessArmed = false;
NtTerminateProcessFunction g_endOfProcess = nullptr;

} // namespace

void KeepEndOfProcessNative()
{
    g_endOfProcessArmed = true;
}

bool EndOfProcessArmed()
{
    return g_endOfProcessArmed;
}

void KeepEndOfProcess(NtTerminateProcessFunction terminate)
{
    g_endOfProcess = terminate;
}

NtTerminateProcessFunction EndOfProcessNative()
{
    return g_endOfProcess;
}

void EndProcessNative(UINT exitCode)
{
    if (g_endOfProcess != nullptr)
        g_endOfProcess(CurrentProcessNative(), static_cast<NTSTATUS>(exitCode));
}

void WaitNative(DWORD milliseconds)
{
    LARGE_INTEGER interval;
    interval.QuadPart = -static_cast<LONGLONG>(milliseconds) * 10000; // relative, in 100 ns
    g_ntDelayExecution(FALSE, &interval);
}

DWORD CurrentProcessIdNative()
{
    BasicInformation basic = {};
    return AskBasic(CurrentProcessNative(), basic) ? static_cast<DWORD>(basic.processId) : 0;
}

bool AskWow64Peb(HANDLE process, ULONG_PTR& wow64Peb)
{
    wow64Peb = 0;
    return RunningReleaseHas(InformationClass::ProcessWow64Information) &&
           g_ntQueryInformationProcess(process, kProcessWow64Information, &wow64Peb, sizeof(wow64Peb), nullptr) ==
           kStatusSuccess;
}

std::wstring ProcessImageNative(HANDLE process)
{
    std::vector<unsigned char> answer(kNameAnswer);
    ULONG returned = 0;
    if (!RunningReleaseHas(InformationClass::ProcessImageFileName) ||
        g_ntQueryInformationProcess(process, kProcessImageFileName, answer.data(), static_cast<ULONG>(answer.size()),
                                    &returned) != kStatusSuccess)
        return std::wstring();
    return CountedTextIn(answer.data(), answer.size());
}

bool HasEnded(HANDLE process)
{
    BasicInformation basic = {};
    return AskBasic(process, basic) && basic.exitStatus != kStatusStillRunning;
}

bool WaitUntilEnded(HANDLE process, DWORD milliseconds)
{
    for (DWORD waited = 0;; waited += kEndCheckMilliseconds) {
        if (HasEnded(process))
            return true;
        if (waited >= milliseconds)
            return false;
        WaitNative(kEndCheckMilliseconds);
    }
}

std::wstring CountedTextIn(const unsigned char* answer, size_t size)
{
    UNICODE_STRING name;
    if (size < sizeof(name))
        return std::wstring();
    std::memcpy(&name, answer, sizeof(name));
    const auto* text = reinterpret_cast<const unsigned char*>(name.Buffer);
    if (text < answer + sizeof(UNICODE_STRING) || text > answer + size ||
        name.Length > static_cast<size_t>(answer + size - text))
        return std::wstring();
    std::wstring result(name.Length / sizeof(wchar_t), L'\0');
    std::memcpy(&result[0], text, result.size() * sizeof(wchar_t));
    return result;
}

std::wstring ObjectNameNative(HANDLE object)
{
    std::vector<unsigned char> answer(kNameAnswer);
    ULONG returned = 0;
    if (g_ntQueryObject(object, kObjectNameInformation, answer.data(), static_cast<ULONG>(answer.size()), &returned) !=
        kStatusSuccess)
        return std::wstring();
    return CountedTextIn(answer.data(), std::min<size_t>(returned, answer.size()));
}

bool ListProcessesNative(std::vector<ListedProcess>& processes)
{
    std::vector<unsigned char> answer;
    ULONG returned = 0;
    NTSTATUS status = kStatusInfoLengthMismatch;
    for (ULONG room = kFirstListRoom; status == kStatusInfoLengthMismatch && room <= kMostListRoom; room *= 2) {
        answer.assign(room, 0);
        status = g_ntQuerySystemInformation(kSystemProcessInformation, answer.data(), room, &returned);
    }
    if (status != kStatusSuccess || returned > answer.size())
        return false;
    // Each entry read within the bytes returned: its name and its threads too.
    for (size_t at = 0; at + sizeof(SYSTEM_PROCESS_INFORMATION) <= returned;) {
        SYSTEM_PROCESS_INFORMATION entry;
        std::memcpy(&entry, answer.data() + at, sizeof(entry));
        const auto* name = reinterpret_cast<const unsigned char*>(entry.ImageName.Buffer);
        ListedProcess listed = {static_cast<DWORD>(reinterpret_cast<ULONG_PTR>(entry.UniqueProcessId)), {}, {},
                                static_cast<DWORD>(reinterpret_cast<ULONG_PTR>(entry.InheritedFromUniqueProcessId)),
                                entry.CreateTime.QuadPart};
        if (name >= answer.data() && name <= answer.data() + returned &&
            entry.ImageName.Length <= answer.data() + returned - name)
            listed.imageName.assign(reinterpret_cast<const wchar_t*>(name), entry.ImageName.Length / sizeof(wchar_t));
        for (ULONG index = 0; index < entry.NumberOfThreads; ++index) {
            const size_t thread = at + sizeof(entry) + index * sizeof(SYSTEM_THREAD_INFORMATION);
            if (thread + sizeof(SYSTEM_THREAD_INFORMATION) > returned)
                break;
            SYSTEM_THREAD_INFORMATION information;
            std::memcpy(&information, answer.data() + thread, sizeof(information));
            listed.threads.push_back(static_cast<DWORD>(reinterpret_cast<ULONG_PTR>(information.ClientId.UniqueThread)));
        }
        processes.push_back(listed);
        if (entry.NextEntryOffset == 0)
            return true;
        at += entry.NextEntryOffset;
    }
    return false;
}

HANDLE OpenProcessNative(DWORD id, ACCESS_MASK access)
{
    OBJECT_ATTRIBUTES attributes = {};
    attributes.Length = sizeof(attributes);
    CLIENT_ID client = {};
    client.UniqueProcess = reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(id));
    HANDLE process = nullptr;
    return g_ntOpenProcess(&process, access, &attributes, &client) == kStatusSuccess ? process : nullptr;
}

bool QueryRegionNative(HANDLE process, const void* address, MEMORY_BASIC_INFORMATION& region)
{
    SIZE_T returned = 0;
    return g_ntQueryVirtualMemory(process, const_cast<void*>(address), kMemoryBasicInformation, &region,
                                  sizeof(region), &returned) == kStatusSuccess &&
           returned == sizeof(region);
}

bool IsCodeOfNoFile(const MEMORY_BASIC_INFORMATION& region)
{
    constexpr DWORD kExecutable = PAGE_EXECUTE | PAGE_EXECUTE_READ | PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY;
    return region.Type == MEM_PRIVATE && (region.Protect & kExecutable) != 0;
}

std::wstring MappedFileNative(HANDLE process, const void* address)
{
    std::vector<unsigned char> answer(kNameAnswer);
    SIZE_T returned = 0;
    if (g_ntQueryVirtualMemory(process, const_cast<void*>(address), kMemoryMappedFilenameInformation, answer.data(),
                               answer.size(), &returned) != kStatusSuccess)
        return std::wstring();
    return CountedTextIn(answer.data(), answer.size());
}

bool ReadMemoryNative(HANDLE process, const void* address, void* buffer, size_t length)
{
    SIZE_T read = 0;
    return g_ntReadVirtualMemory(process, const_cast<void*>(address), buffer, length, &read) == kStatusSuccess &&
           read == length;
}

bool ReadCommittedMemory(HANDLE process, const void* address, void* buffer, size_t length)
{
    const auto* at = static_cast<const BYTE*>(address);
    for (const BYTE* const end = at + length; at < end;) {
        MEMORY_BASIC_INFORMATION region;
        if (!QueryRegionNative(process, at, region) || region.State != MEM_COMMIT ||
            (region.Protect & (PAGE_NOACCESS | PAGE_GUARD)) != 0)
            return false;
        at = static_cast<const BYTE*>(region.BaseAddress) + region.RegionSize;
    }
    return ReadMemoryNative(process, address, buffer, length);
}

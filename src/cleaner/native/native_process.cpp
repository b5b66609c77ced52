#include "cleaner/native/native_process.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr ULONG kFirstListRoom = 256 * 1024;
constexpr ULONG kMostListRoom = 64 * 1024 * 1024;
constexpr NTSTATUS kStatusInfoLengthMismatch = static_cast<NTSTATUS>(0xC0000004);


} // namespace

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
    // Each entry read within the bytes returned: its name too.
    for (size_t at = 0; at + sizeof(SYSTEM_PROCESS_INFORMATION) <= returned;) {
        SYSTEM_PROCESS_INFORMATION entry;
        std::memcpy(&entry, answer.data() + at, sizeof(entry));
        const auto* name = reinterpret_cast<const unsigned char*>(entry.ImageName.Buffer);
        std::wstring imageName;
        if (name >= answer.data() && name <= answer.data() + returned &&
            entry.ImageName.Length <= answer.data() + returned - name)
            imageName.assign(reinterpret_cast<const wchar_t*>(name), entry.ImageName.Length / sizeof(wchar_t));
        processes.push_back({static_cast<DWORD>(reinterpret_cast<ULONG_PTR>(entry.UniqueProcessId)), imageName});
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

std::wstring MappedFileNative(HANDLE process, const void* address)
{
    alignas(UNICODE_STRING) unsigned char answer[sizeof(UNICODE_STRING) + 32768 * sizeof(wchar_t)];
    SIZE_T returned = 0;
    if (g_ntQueryVirtualMemory(process, const_cast<void*>(address), kMemoryMappedFilenameInformation, answer,
                               sizeof(answer), &returned) != kStatusSuccess)
        return std::wstring();
    UNICODE_STRING name;
    std::memcpy(&name, answer, sizeof(name));
    const auto* text = reinterpret_cast<const unsigned char*>(name.Buffer);
    if (text < answer + sizeof(UNICODE_STRING) || text > answer + sizeof(answer) ||
        name.Length > answer + sizeof(answer) - text)
        return std::wstring();
    return std::wstring(reinterpret_cast<const wchar_t*>(text), name.Length / sizeof(wchar_t));
}

bool ReadMemoryNative(HANDLE process, const void* address, void* buffer, size_t length)
{
    SIZE_T read = 0;
    return g_ntReadVirtualMemory(process, const_cast<void*>(address), buffer, length, &read) == kStatusSuccess &&
           read == length;
}

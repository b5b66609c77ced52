#include "cleaner/native/native_process.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr ULONG kFirstListRoom = 256 * 1024;
constexpr ULONG kMostListRoom = 64 * 1024 * 1024;
constexpr NTSTATUS kStatusInfoLengthMismatch = static_cast<NTSTATUS>(0xC0000004);
constexpr NTSTATUS kStatusEndOfFile = static_cast<NTSTATUS>(0xC0000011);
constexpr ULONG kSynchronousNonDirectory = 0x20 | 0x40; // FILE_SYNCHRONOUS_IO_NONALERT | FILE_NON_DIRECTORY_FILE
constexpr ULONG kReadPiece = 64 * 1024;
// The longest name a counted string can hold, as bytes, and its header.
constexpr size_t kNameAnswer = sizeof(UNICODE_STRING) + 65536;

} // namespace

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

bool ReadFileNative(const std::wstring& nativeName, size_t most, std::vector<unsigned char>& bytes)
{
    UNICODE_STRING name = CountedName(nativeName);
    OBJECT_ATTRIBUTES attributes = {};
    attributes.Length = sizeof(attributes);
    attributes.ObjectName = &name;
    attributes.Attributes = OBJ_CASE_INSENSITIVE;
    IO_STATUS_BLOCK done = {};
    HANDLE file = nullptr;
    if (g_ntOpenFile(&file, FILE_READ_DATA | SYNCHRONIZE, &attributes, &done, FILE_SHARE_READ | FILE_SHARE_DELETE,
                     kSynchronousNonDirectory) != kStatusSuccess)
        return false;
    const UniqueNativeHandle owner(file);
    bytes.clear();
    for (;;) {
        if (bytes.size() >= most)
            return false;
        const size_t at = bytes.size();
        bytes.resize(at + kReadPiece);
        LARGE_INTEGER offset;
        offset.QuadPart = static_cast<LONGLONG>(at);
        done = {};
        const NTSTATUS status =
            g_ntReadFile(file, nullptr, nullptr, nullptr, &done, bytes.data() + at, kReadPiece, &offset, nullptr);
        const size_t read = status == kStatusSuccess ? std::min<size_t>(done.Information, kReadPiece) : 0;
        bytes.resize(at + read);
        if (status == kStatusEndOfFile || (status == kStatusSuccess && read == 0))
            return true;
        if (status != kStatusSuccess)
            return false;
    }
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

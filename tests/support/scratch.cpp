#include "support/scratch.h"

#include "cleaner/native/native_registry.h"
#include "platform/bound_functions.h"
#include "support/child_process.h"
#include "support/timeouts.h"

#include <gtest/gtest.h>

#include <winternl.h>

#include <algorithm>

const wchar_t kRunKey[] = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";

ScratchFolder::ScratchFolder()
{
    wchar_t temp[MAX_PATH];
    ::GetTempPathW(MAX_PATH, temp);
    static LONG counter = 0;
    path = std::wstring(temp) + L"cleaner-test-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
           std::to_wstring(::InterlockedIncrement(&counter));
    RemoveTree(path);
    ::CreateDirectoryW(path.c_str(), nullptr);
}

ScratchFolder::~ScratchFolder()
{
    RemoveTree(path);
}

void RemoveTree(const std::wstring& path)
{
    WIN32_FIND_DATAW found;
    const HANDLE search = ::FindFirstFileW((path + L"\\*").c_str(), &found);
    if (search != INVALID_HANDLE_VALUE) {
        do {
            const std::wstring name = found.cFileName;
            if (name == L"." || name == L"..")
                continue;
            const std::wstring child = path + L"\\" + name;
            if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
                RemoveTree(child);
            } else {
                ::SetFileAttributesW(child.c_str(), FILE_ATTRIBUTE_NORMAL);
                ::DeleteFileW(child.c_str());
            }
        } while (::FindNextFileW(search, &found));
        ::FindClose(search);
    }
    ::RemoveDirectoryW(path.c_str());
}

std::string ReadFileBytes(const std::wstring& path)
{
    const HANDLE file = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return std::string();
    std::string bytes;
    char chunk[65536];
    DWORD read = 0;
    while (::ReadFile(file, chunk, sizeof(chunk), &read, nullptr) && read > 0)
        bytes.append(chunk, read);
    ::CloseHandle(file);
    return bytes;
}

namespace {

// The Unix path of a path on drive C: of the prefix; its folders' names are
// taken as written, so the case must be the one on disk.
std::string UnixPathOnDriveC(const std::wstring& path, const std::string& prefix)
{
    std::string unix = prefix + "/drive_c/" + Narrow(path.substr(3));
    std::replace(unix.begin(), unix.end(), '\\', '/');
    return unix;
}

std::string EnvironmentText(const wchar_t* name)
{
    wchar_t value[MAX_PATH] = L"";
    const DWORD length = ::GetEnvironmentVariableW(name, value, MAX_PATH);
    return length > 0 && length < MAX_PATH ? Narrow(value) : std::string();
}

} // namespace

bool ReplaceWithLink(const std::wstring& path, const std::wstring& target)
{
    const std::string request = EnvironmentText(L"SCRATCH_LINK_REQUEST");
    const std::string prefix = EnvironmentText(L"WINEPREFIX");
    const auto onDriveC = [](const std::wstring& text) { return text.compare(0, 3, L"C:\\") == 0; };
    if (request.empty() || prefix.empty() || !onDriveC(path) || !(target.empty() || onDriveC(target)))
        return false;
    const std::wstring requestPath = Widen(request);
    WriteFileBytes(requestPath, UnixPathOnDriveC(path, prefix) + "\n" +
                                    (target.empty() ? std::string() : UnixPathOnDriveC(target, prefix)) + "\n");
    for (int waited = 0; waited < 200; ++waited) {
        if (!FileExists(requestPath))
            return true;
        ::Sleep(50);
    }
    return false;
}

std::string ProgramBytes(const std::string& text)
{
    std::string headers(0x40, '\0');
    headers[0] = 'M';
    headers[1] = 'Z';
    headers[0x3C] = 0x40; // e_lfanew
    return headers + std::string("PE\0\0", 4) + text;
}

void WriteFileBytes(const std::wstring& path, const std::string& bytes)
{
    const HANDLE file =
        ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE) << Narrow(path);
    DWORD written = 0;
    ::WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    ::CloseHandle(file);
}

bool FileExists(const std::wstring& path)
{
    return ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

FileLock::FileLock(const std::wstring& path, DWORD sharing)
    : file(::CreateFileW(path.c_str(), GENERIC_READ, sharing, nullptr, OPEN_EXISTING, 0, nullptr))
{
    EXPECT_NE(file, INVALID_HANDLE_VALUE) << Narrow(path);
}

FileLock::~FileLock()
{
    ::CloseHandle(file);
}

std::wstring ReadUtf16File(const std::wstring& path)
{
    const std::string bytes = ReadFileBytes(path);
    if (bytes.size() < 2)
        return std::wstring();
    return std::wstring(reinterpret_cast<const wchar_t*>(bytes.data() + 2), (bytes.size() - 2) / 2);
}

std::string Utf16Bytes(const std::wstring& text)
{
    return std::string(reinterpret_cast<const char*>(text.data()), text.size() * sizeof(wchar_t));
}

std::wstring Widen(const std::string& text)
{
    return std::wstring(text.begin(), text.end());
}

std::string Narrow(const std::wstring& text)
{
    std::string narrow;
    for (wchar_t character : text)
        narrow += character < 128 && character != 0 ? static_cast<char>(character) : '?';
    return narrow;
}

std::wstring WindowsPath(const char* unixPath)
{
    std::wstring path = L"Z:" + Widen(unixPath);
    for (wchar_t& character : path) {
        if (character == L'/')
            character = L'\\';
    }
    return path;
}

ScratchKey::ScratchKey(HKEY root, std::wstring path) : root(root), path(std::move(path)) {}

ScratchKey::~ScratchKey()
{
    for (const std::wstring& name : planted)
        Delete(name);
}

ScratchRunKey::ScratchRunKey() : ScratchKey(HKEY_CURRENT_USER, kRunKey)
{
    Remove();
}

ScratchRunKey::~ScratchRunKey()
{
    Remove();
}

void ScratchRunKey::Remove()
{
    ::RegDeleteKeyW(HKEY_CURRENT_USER, kRunKey);
}

void ScratchKey::SetString(const std::wstring& name, const std::wstring& data)
{
    HKEY key = nullptr;
    ASSERT_EQ(::RegCreateKeyExW(root, path.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    planted.push_back(name);
    ::RegSetValueExW(key, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(data.c_str()),
                     static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t)));
    ::RegCloseKey(key);
}

void ScratchKey::SetDword(const std::wstring& name, DWORD data)
{
    SetNative(name, REG_DWORD, std::string(reinterpret_cast<const char*>(&data), sizeof(data)));
}

namespace {

template <typename Function>
Function NtdllFunction(const char* name)
{
    return reinterpret_cast<Function>(reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), name)));
}

} // namespace

void ScratchKey::SetNative(const std::wstring& name, DWORD type, const std::string& data)
{
    const auto setValue = NtdllFunction<NtSetValueKeyFunction>("NtSetValueKey");
    HKEY key = nullptr;
    ASSERT_EQ(::RegCreateKeyExW(root, path.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    planted.push_back(name);
    UNICODE_STRING counted = CountedName(name);
    EXPECT_EQ(setValue(key, &counted, 0, type, const_cast<char*>(data.data()), static_cast<ULONG>(data.size())), 0);
    ::RegCloseKey(key);
}

bool ScratchKey::GetNative(const std::wstring& name, DWORD& type, std::string& data) const
{
    const auto queryValue = NtdllFunction<NtQueryValueKeyFunction>("NtQueryValueKey");
    HKEY key = nullptr;
    if (::RegOpenKeyExW(root, path.c_str(), 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
        return false;
    UNICODE_STRING counted = CountedName(name);
    constexpr size_t kHeader = offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data);
    std::string block(kHeader + 65536, '\0');
    ULONG length = 0;
    const NTSTATUS status = queryValue(key, &counted, kKeyValuePartialInformation, &block[0],
                                       static_cast<ULONG>(block.size()), &length);
    ::RegCloseKey(key);
    if (status != 0)
        return false;
    const auto* info = reinterpret_cast<const KEY_VALUE_PARTIAL_INFORMATION*>(block.data());
    type = info->Type;
    data = block.substr(kHeader, info->DataLength);
    return true;
}

std::vector<std::wstring> ScratchKey::Names() const
{
    std::vector<std::wstring> names;
    HKEY key = nullptr;
    if (::RegOpenKeyExW(root, path.c_str(), 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
        return names;
    for (DWORD index = 0;; ++index) {
        wchar_t name[16384];
        DWORD length = 16384;
        if (::RegEnumValueW(key, index, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
            break;
        names.emplace_back(name, length);
    }
    ::RegCloseKey(key);
    return names;
}

bool ScratchKey::Has(const std::wstring& name) const
{
    const std::vector<std::wstring> names = Names();
    return std::find(names.begin(), names.end(), name) != names.end();
}

void ScratchKey::Delete(const std::wstring& name)
{
    HKEY key = nullptr;
    if (::RegOpenKeyExW(root, path.c_str(), 0, KEY_SET_VALUE, &key) != ERROR_SUCCESS)
        return;
    ::RegDeleteValueW(key, name.c_str());
    ::RegCloseKey(key);
}

namespace {

// Writes the value back whenever it is gone, until the stop event is set.
void WatchValue(HKEY key, const std::wstring& name, const std::wstring& data, HANDLE stop, HANDLE ready)
{
    const HANDLE changed = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
    ::RegNotifyChangeKeyValue(key, FALSE, REG_NOTIFY_CHANGE_LAST_SET, changed, TRUE);
    ::SetEvent(ready);
    const HANDLE events[] = {stop, changed};
    while (::WaitForMultipleObjects(2, events, FALSE, INFINITE) == WAIT_OBJECT_0 + 1) {
        ::RegNotifyChangeKeyValue(key, FALSE, REG_NOTIFY_CHANGE_LAST_SET, changed, TRUE);
        if (::RegQueryValueExW(key, name.c_str(), nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
            ::RegSetValueExW(key, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(data.c_str()),
                             static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t)));
    }
    ::CloseHandle(changed);
}

std::wstring UniqueEventName(const wchar_t* purpose)
{
    static LONG counter = 0;
    return std::wstring(L"cleaner-test-watchdog-") + purpose + L"-" + std::to_wstring(::GetCurrentProcessId()) +
           L"-" + std::to_wstring(::InterlockedIncrement(&counter));
}

} // namespace

// Arguments: the value's name and data, the names of the stop and ready events.
TEST_CHILD(ValueWatchdog)
{
    if (argc != 4)
        return 2;
    HKEY key = nullptr;
    if (::RegOpenKeyExW(HKEY_CURRENT_USER, kRunKey, 0, KEY_NOTIFY | KEY_QUERY_VALUE | KEY_SET_VALUE, &key) !=
        ERROR_SUCCESS)
        return 3;
    const HANDLE stop = ::OpenEventW(SYNCHRONIZE, FALSE, argv[2]);
    const HANDLE ready = ::OpenEventW(EVENT_MODIFY_STATE, FALSE, argv[3]);
    WatchValue(key, argv[0], argv[1], stop, ready);
    ::CloseHandle(ready);
    ::CloseHandle(stop);
    ::RegCloseKey(key);
    return 0;
}

ValueWatchdog::ValueWatchdog(const std::wstring& name, const std::wstring& data)
{
    const std::wstring stopName = UniqueEventName(L"stop");
    const std::wstring readyName = UniqueEventName(L"ready");
    stop = ::CreateEventW(nullptr, TRUE, FALSE, stopName.c_str());
    const HANDLE ready = ::CreateEventW(nullptr, TRUE, FALSE, readyName.c_str());
    const auto start = [&](PROCESS_INFORMATION& started) {
        std::wstring commandLine =
            CommandLine(ThisProgram(), {kChildSwitch, L"ValueWatchdog", name, data, stopName, readyName});
        STARTUPINFOW startup = {};
        startup.cb = sizeof(startup);
        return ::CreateProcessW(nullptr, &commandLine[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                                &started) != FALSE;
    };
    // The watch begins before the test goes on, so that no change slips by.
    EXPECT_TRUE(StartWhenReady(start, [&] { return ::WaitForSingleObject(ready, 0) == WAIT_OBJECT_0; }, process))
        << "the watchdog did not start watching";
    ::CloseHandle(ready);
}

ValueWatchdog::~ValueWatchdog()
{
    ::SetEvent(stop);
    if (process.hProcess != nullptr) {
        EXPECT_EQ(WaitForExit(process, ChildProcessMilliseconds()), 0u);
    }
    ::CloseHandle(stop);
}

std::wstring WindowsFolder()
{
    wchar_t folder[MAX_PATH] = L"";
    ::GetWindowsDirectoryW(folder, MAX_PATH);
    return folder;
}

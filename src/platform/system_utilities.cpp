#include "platform/system_utilities.h"

#include "platform/bound_functions.h"
#include "platform/unique_resource.h"

#include <cwchar>

namespace {

const wchar_t kInstanceMutexSuffix[] = L"-1BAA765A-E44E-469e-B638-A16AFF961FF0";
constexpr DWORD kReasonPlannedSecurityFix =
    SHTDN_REASON_FLAG_PLANNED | SHTDN_REASON_MAJOR_OPERATINGSYSTEM | SHTDN_REASON_MINOR_SECURITYFIX;

} // namespace

void WindowsVersion::Classify()
{
    const bool workstation = versionInfo.wProductType == VER_NT_WORKSTATION;
    const DWORD version = versionInfo.dwMajorVersion << 8 | versionInfo.dwMinorVersion;
    switch (version) {
    case 0x500:
        versionFlags = Win2000;
        break;
    case 0x501:
        versionFlags = WinXP;
        break;
    case 0x502:
        versionFlags = WinServer2003;
        break;
    case 0x600:
        versionFlags = workstation ? WinVista : WinServer2008;
        break;
    case 0x601:
        versionFlags = workstation ? Win7 : WinServer2008R2;
        break;
    case 0x602:
        versionFlags = workstation ? Win8 : WinServer2012;
        break;
    default:
        versionFlags = 0;
        break;
    }
}

std::wstring SystemFilePath(const wchar_t* name)
{
    wchar_t folder[MAX_PATH];
    const UINT length = ::GetSystemDirectoryW(folder, MAX_PATH);
    if (length == 0 || length + 1 + std::wcslen(name) >= MAX_PATH)
        return std::wstring();
    return std::wstring(folder, length) + L"\\" + name;
}

std::wstring GetProgramFileName()
{
    wchar_t path[MAX_PATH] = L"";
    const DWORD length = ::GetModuleFileNameW(nullptr, path, MAX_PATH);
    const std::wstring fullPath(path, length < MAX_PATH ? length : MAX_PATH - 1);
    const size_t separator = fullPath.rfind(L'\\');
    return separator == std::wstring::npos ? std::wstring() : fullPath.substr(separator + 1);
}

std::wstring ComputerName()
{
    wchar_t name[MAX_COMPUTERNAME_LENGTH + 1] = L"";
    DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
    return ::GetComputerNameW(name, &size) ? std::wstring(name, size) : std::wstring();
}

std::wstring FullPathOf(const std::wstring& name)
{
    std::wstring full = SizedAnswer([&](wchar_t* buffer, DWORD size) {
        return ::GetFullPathNameW(name.c_str(), size, buffer, nullptr);
    });
    while (full.size() > 3 && full.back() == L'\\')
        full.pop_back();
    return full;
}

std::wstring PathInFolder(const std::wstring& folder, const std::wstring& name)
{
    return !folder.empty() && folder.back() == L'\\' ? folder + name : folder + L"\\" + name;
}

namespace {

bool IsFolder(const std::wstring& path)
{
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// The folder itself, where the one above it is there.
bool CreateOneFolder(const std::wstring& path)
{
    if (::CreateDirectoryW(path.c_str(), nullptr))
        return true;
    const DWORD error = ::GetLastError();
    if (IsFolder(path)) // made meanwhile by another run
        return true;
    // ERROR_ALREADY_EXISTS here: a file holds the name.
    ::SetLastError(error == ERROR_ALREADY_EXISTS ? ERROR_DIRECTORY : error);
    return false;
}

} // namespace

bool CreateFolderTree(const std::wstring& fullPath)
{
    if (IsFolder(fullPath) || CreateOneFolder(fullPath))
        return true;
    if (::GetLastError() != ERROR_PATH_NOT_FOUND)
        return false;
    const size_t separator = fullPath.rfind(L'\\');
    if (separator == std::wstring::npos || separator == 0 || fullPath[separator - 1] == L'\\')
        return false;
    return CreateFolderTree(fullPath.substr(0, separator)) && CreateOneFolder(fullPath);
}

bool IsAnotherInstanceRunning(std::wstring programName)
{
    const std::wstring name = programName + kInstanceMutexSuffix;
    // Kept open on purpose: the mutex keeps later instances out until this
    // process ends, and Windows releases it then.
    ::CreateMutexW(nullptr, FALSE, name.c_str());
    const DWORD error = ::GetLastError();
    return error == ERROR_ALREADY_EXISTS || error == ERROR_ACCESS_DENIED;
}

bool SetShutdownPrivilege(HANDLE token)
{
    LUID shutdown;
    if (!::LookupPrivilegeValueW(nullptr, SE_SHUTDOWN_NAME, &shutdown))
        return false;

    TOKEN_PRIVILEGES request = {};
    request.PrivilegeCount = 1;
    request.Privileges[0].Luid = shutdown;
    request.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;

    TOKEN_PRIVILEGES previous = {};
    DWORD previousLength = sizeof(previous);
    if (!::AdjustTokenPrivileges(token, FALSE, &request, sizeof(request), &previous, &previousLength) &&
        !::AdjustTokenPrivileges(token, FALSE, &request, sizeof(request), nullptr, nullptr))
        return false;
    return ::GetLastError() != ERROR_NOT_ALL_ASSIGNED;
}

bool EnableShutdownPrivilege()
{
    platform::UniqueHandle token;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, token.put()))
        return false;
    return SetShutdownPrivilege(token.get());
}

bool RestartSystem()
{
    if (!EnableShutdownPrivilege())
        return false;
    return ::InitiateSystemShutdownExW(nullptr, nullptr, 0, FALSE, TRUE, kReasonPlannedSecurityFix) != FALSE;
}

// IsWow64Process is bound at its first call and answers FALSE where the
// system lacks it. Asked once: every part of the run goes by one answer,
// which the private copy checks against the system's.
bool RunsUnderWow64()
{
    static const bool wow64 = [] {
        const platform::UniqueHandle self(::OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, ::GetCurrentProcessId()));
        BOOL answer = FALSE;
        return self && ::IsWow64Process(self.get(), &answer) && answer;
    }();
    return wow64;
}

REGSAM Registry64BitView()
{
    return RunsUnderWow64() ? KEY_WOW64_64KEY : 0;
}

std::wstring SystemFolder()
{
    return SizedAnswer([](wchar_t* buffer, DWORD size) { return ::GetSystemDirectoryW(buffer, size); });
}

std::wstring Wow64SystemFolder()
{
    return SizedAnswer([](wchar_t* buffer, DWORD size) { return ::GetSystemWow64DirectoryW(buffer, size); });
}

std::tm CurrentTime(bool utc)
{
    const __time64_t now = ::_time64(nullptr);
    std::tm brokenDown = {};
    if (const std::tm* converted = utc ? ::_gmtime64(&now) : ::_localtime64(&now))
        brokenDown = *converted;
    return brokenDown;
}

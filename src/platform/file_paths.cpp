#include "platform/file_paths.h"

#include "platform/bound_functions.h"
#include "platform/system_utilities.h"
#include "platform/text_format.h"
#include "platform/unique_resource.h"

#include <cwctype>

namespace {

// "\\?\C:\x" is C:\x and "\\?\UNC\server\share" is \\server\share: the
// prefixes only turn off the parsing that the comparison relies on.
std::wstring WithoutLongPathPrefix(const std::wstring& path)
{
    if (path.compare(0, 8, L"\\\\?\\UNC\\") == 0)
        return L"\\" + path.substr(7);
    if (path.compare(0, 4, L"\\\\?\\") == 0)
        return path.substr(4);
    return path;
}

std::wstring LongPath(const std::wstring& path)
{
    return SizedAnswer([&](wchar_t* buffer, DWORD size) { return ::GetLongPathNameW(path.c_str(), buffer, size); });
}

std::wstring FullPath(const std::wstring& path)
{
    const std::wstring plain = WithoutLongPathPrefix(path);
    return SizedAnswer([&](wchar_t* buffer, DWORD size) { return ::GetFullPathNameW(plain.c_str(), size, buffer, nullptr); });
}

std::wstring FinalPathOfFull(HANDLE object, const std::wstring& fullPath)
{
    const std::wstring final = SizedAnswer([&](wchar_t* buffer, DWORD size) {
        return ::GetFinalPathNameByHandleW(object, buffer, size, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    });
    if (final.empty() && ::GetLastError() == ERROR_CALL_NOT_IMPLEMENTED)
        return LongPath(fullPath);
    return WithoutLongPathPrefix(final);
}

std::wstring Canonical(std::wstring path)
{
    while (!path.empty() && path.back() == L'\\')
        path.pop_back();
    return LowerCase(path);
}

} // namespace

std::wstring CanonicalPath(const std::wstring& path)
{
    const std::wstring full = FullPath(path);
    if (full.empty())
        return full;
    const platform::UniqueFileHandle object(::CreateFileW(
        full.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
        OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    return object ? Canonical(FinalPathOfFull(object.get(), full)) : std::wstring();
}

std::wstring FinalPathOf(HANDLE object, const std::wstring& openedPath)
{
    return FinalPathOfFull(object, FullPath(openedPath));
}

std::wstring CanonicalPathOf(HANDLE object, const std::wstring& openedPath)
{
    return Canonical(FinalPathOf(object, openedPath));
}

namespace {

std::wstring EnvironmentFolder(const wchar_t* name)
{
    return SizedAnswer([&](wchar_t* buffer, DWORD size) { return ::GetEnvironmentVariableW(name, buffer, size); });
}

// The system's own folder, also for a user of a terminal server, whose
// GetWindowsDirectoryW is a folder of his profile.
std::wstring WindowsFolder()
{
    return SizedAnswer([](wchar_t* buffer, DWORD size) { return ::GetSystemWindowsDirectoryW(buffer, size); });
}

bool IsInside(const std::wstring& canonicalPath, const std::wstring& folder)
{
    if (folder.empty())
        return false;
    const std::wstring canonicalFolder = CanonicalPath(folder);
    // A folder that cannot be resolved (one that does not exist) holds nothing.
    if (canonicalFolder.empty())
        return false;
    const std::wstring prefix = canonicalFolder + L"\\";
    return canonicalPath.compare(0, prefix.size(), prefix) == 0;
}

} // namespace

// A path through an administrative share (\\server\c$\..., \\server\admin$\...)
// as the folder it leads to on that machine, for the test of the system's
// folders: a share of this machine leads into its own, and one of another
// machine is judged alike, never written into on anybody's behalf.
std::wstring AsLocalFolder(const std::wstring& canonicalPath)
{
    if (canonicalPath.compare(0, 2, L"\\\\") != 0)
        return canonicalPath;
    const size_t share = canonicalPath.find(L'\\', 2);
    const size_t rest = share == std::wstring::npos ? std::wstring::npos : canonicalPath.find(L'\\', share + 1);
    const std::wstring name =
        share == std::wstring::npos ? std::wstring() : canonicalPath.substr(share + 1, rest - share - 1);
    const std::wstring after = rest == std::wstring::npos ? std::wstring() : canonicalPath.substr(rest);
    if (name.size() == 2 && name[1] == L'$' && std::iswalpha(name[0]))
        return std::wstring(1, name[0]) + L":" + (after.empty() ? L"\\" : after);
    if (name == L"admin$")
        return LowerCase(WindowsFolder()) + after;
    return canonicalPath;
}

// Inside the Windows folder (system32 and SysWOW64 included) or a Program
// Files folder, which no hidden value may cost the machine.
bool IsInsideSystemFolder(const std::wstring& canonicalPath)
{
    const std::wstring local = AsLocalFolder(canonicalPath);
    for (const std::wstring& folder : {WindowsFolder(), SystemFolder(), Wow64SystemFolder(),
                                       EnvironmentFolder(L"ProgramFiles"), EnvironmentFolder(L"ProgramFiles(x86)"),
                                       EnvironmentFolder(L"ProgramW6432")}) {
        if (IsInside(local, folder))
            return true;
    }
    return false;
}

bool NamesAProgram(const std::wstring& path)
{
    const size_t dot = path.rfind(L'.');
    if (dot == std::wstring::npos || path.find_first_of(L"\\/", dot) != std::wstring::npos)
        return false;
    const std::wstring extension = LowerCase(path.substr(dot));
    return extension == L".exe" || extension == L".com" || extension == L".scr" || extension == L".pif";
}

bool IsAbsolutePath(const std::wstring& path)
{
    const bool drive = path.size() >= 3 && std::iswalpha(path[0]) && path[1] == L':' && path[2] == L'\\';
    const bool unc = path.compare(0, 2, L"\\\\") == 0;
    return drive || unc;
}

namespace {

// CON, PRN, AUX, NUL, COM1 to COM9 and LPT1 to LPT9 name devices in every
// folder, with any extension.
bool IsDeviceName(const std::wstring& component)
{
    static const wchar_t* const devices[] = {L"con", L"prn", L"aux", L"nul"};
    std::wstring base = LowerCase(component.substr(0, component.find(L'.')));
    while (!base.empty() && base.back() == L' ')
        base.pop_back();
    for (const wchar_t* device : devices) {
        if (base == device)
            return true;
    }
    return base.size() == 4 && (base.compare(0, 3, L"com") == 0 || base.compare(0, 3, L"lpt") == 0) &&
           base[3] >= L'1' && base[3] <= L'9';
}

} // namespace

bool IsOrdinaryFilePath(const std::wstring& path)
{
    if (!IsAbsolutePath(path) || path.compare(0, 4, L"\\\\.\\") == 0 || path.compare(0, 4, L"\\\\?\\") == 0 ||
        path.find(L':', 2) != std::wstring::npos)
        return false;
    size_t start = 0;
    for (size_t at = 0; at <= path.size(); ++at) {
        if (at < path.size() && path[at] < 0x20)
            return false;
        if (at == path.size() || path[at] == L'\\' || path[at] == L'/') {
            if (IsDeviceName(path.substr(start, at - start)))
                return false;
            start = at + 1;
        }
    }
    return true;
}

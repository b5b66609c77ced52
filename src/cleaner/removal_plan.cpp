#include "cleaner/removal_plan.h"

#include "platform/bound_functions.h"
#include "platform/system_utilities.h"
#include "platform/unique_resource.h"

#include <cwctype>

namespace {

bool IsExistingFile(const std::wstring& path)
{
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

std::wstring Lower(std::wstring text)
{
    for (wchar_t& character : text)
        character = static_cast<wchar_t>(std::towlower(character));
    return text;
}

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

// The path of the file or folder itself, as its volume names it: junctions,
// symbolic links and substituted drives lead no further, and short names are
// long. Where the system cannot tell (before Vista), the long form of the
// path; empty when the object cannot be opened or its path cannot be read.
std::wstring FinalPath(const std::wstring& path)
{
    const platform::UniqueFileHandle object(::CreateFileW(
        path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
        OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!object)
        return std::wstring();
    const std::wstring final = SizedAnswer([&](wchar_t* buffer, DWORD size) {
        return ::GetFinalPathNameByHandleW(object.get(), buffer, size, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    });
    if (final.empty() && ::GetLastError() == ERROR_CALL_NOT_IMPLEMENTED)
        return LongPath(path);
    return WithoutLongPathPrefix(final);
}

} // namespace

std::wstring CanonicalPath(const std::wstring& path)
{
    const std::wstring plain = WithoutLongPathPrefix(path);
    const std::wstring full = SizedAnswer([&](wchar_t* buffer, DWORD size) {
        return ::GetFullPathNameW(plain.c_str(), size, buffer, nullptr);
    });
    std::wstring result = full.empty() ? full : FinalPath(full);
    while (!result.empty() && result.back() == L'\\')
        result.pop_back();
    return Lower(result);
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

// Inside the Windows folder (system32 and SysWOW64 included) or a Program
// Files folder, which no hidden value may cost the machine.
bool IsInsideSystemFolder(const std::wstring& canonicalPath)
{
    for (const std::wstring& folder : {WindowsFolder(), SystemFolder(), Wow64SystemFolder(),
                                       EnvironmentFolder(L"ProgramFiles"), EnvironmentFolder(L"ProgramFiles(x86)"),
                                       EnvironmentFolder(L"ProgramW6432")}) {
        if (IsInside(canonicalPath, folder))
            return true;
    }
    return false;
}

// Forward slashes turned into the backslashes that Windows reads them as.
std::wstring WithBackslashes(std::wstring path)
{
    for (wchar_t& character : path) {
        if (character == L'/')
            character = L'\\';
    }
    return path;
}

} // namespace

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
    std::wstring base = Lower(component.substr(0, component.find(L'.')));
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

std::wstring ProgramPathOf(const std::wstring& commandLine)
{
    std::wstring path;
    if (!commandLine.empty() && commandLine[0] == L'"') {
        path = commandLine.substr(1, commandLine.find(L'"', 1) - 1);
    } else {
        const std::wstring lower = Lower(commandLine);
        for (size_t at = lower.find(L".exe"); at != std::wstring::npos; at = lower.find(L".exe", at + 1)) {
            const size_t end = at + 4;
            if (end == lower.size() || lower[end] == L' ') {
                path = commandLine.substr(0, end);
                break;
            }
        }
    }
    return IsAbsolutePath(path) ? path : std::wstring();
}

FilePlan PlanFileRemoval(const std::wstring& data)
{
    // A relative path would be found in whatever folder the cleaner runs in.
    const std::wstring normalized = WithBackslashes(data);
    const bool wholeDataIsFile = IsAbsolutePath(normalized) && IsExistingFile(normalized);
    const std::wstring path = wholeDataIsFile ? normalized : ProgramPathOf(normalized);
    if (path.empty())
        return {FilePlan::LeaveNoAbsolutePath, data};
    if (!IsExistingFile(path))
        return {FilePlan::AlreadyGone, path};
    const std::wstring canonical = CanonicalPath(path);
    if (canonical.empty())
        return {FilePlan::LeaveUnresolved, path};
    if (IsInsideSystemFolder(canonical))
        return {FilePlan::LeaveSystemFile, path};
    return {FilePlan::Delete, path};
}

namespace {

// Why a file stays, for a plan that leaves one; empty for any other plan.
std::wstring ReasonToLeave(const FilePlan& plan)
{
    switch (plan.action) {
    case FilePlan::LeaveSystemFile:
        return L"it lies in the Windows or a Program Files folder";
    case FilePlan::LeaveNoAbsolutePath:
        return L"the value's data names no absolute path";
    case FilePlan::LeaveUnresolved:
        return L"where its path leads cannot be told";
    default:
        return std::wstring();
    }
}

} // namespace

std::wstring FileLeftRecord(const FilePlan& plan, const wchar_t* verb)
{
    return L"File [" + plan.path + L"] " + verb + L" left: " + ReasonToLeave(plan);
}

std::wstring NothingToRemoveRecord(const FilePlan& plan)
{
    return L"File [" + plan.path + L"] does not exist: nothing to remove";
}

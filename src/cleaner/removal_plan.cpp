#include "cleaner/removal_plan.h"

#include <windows.h>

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

// Full, long and lower-case, without a trailing separator: "..", short
// names and case cannot lead a path out of a folder's sight.
std::wstring Comparable(const std::wstring& path)
{
    wchar_t full[MAX_PATH];
    const DWORD fullLength = ::GetFullPathNameW(path.c_str(), MAX_PATH, full, nullptr);
    std::wstring result = fullLength > 0 && fullLength < MAX_PATH ? full : path;
    wchar_t longPath[MAX_PATH];
    const DWORD longLength = ::GetLongPathNameW(result.c_str(), longPath, MAX_PATH);
    if (longLength > 0 && longLength < MAX_PATH)
        result = longPath;
    while (!result.empty() && result.back() == L'\\')
        result.pop_back();
    return Lower(result);
}

std::wstring EnvironmentFolder(const wchar_t* name)
{
    wchar_t value[MAX_PATH];
    const DWORD length = ::GetEnvironmentVariableW(name, value, MAX_PATH);
    return length > 0 && length < MAX_PATH ? std::wstring(value, length) : std::wstring();
}

std::wstring WindowsFolder()
{
    // The system's own folder, also for a user of a terminal server, whose
    // GetWindowsDirectoryW is a folder of his profile.
    wchar_t folder[MAX_PATH];
    const UINT length = ::GetSystemWindowsDirectoryW(folder, MAX_PATH);
    return length > 0 && length < MAX_PATH ? std::wstring(folder, length) : std::wstring();
}

bool IsInside(const std::wstring& comparablePath, const std::wstring& folder)
{
    if (folder.empty())
        return false;
    const std::wstring prefix = Comparable(folder) + L"\\";
    return comparablePath.compare(0, prefix.size(), prefix) == 0;
}

} // namespace

bool IsAbsolutePath(const std::wstring& path)
{
    const bool drive = path.size() >= 3 && std::iswalpha(path[0]) && path[1] == L':' && path[2] == L'\\';
    const bool unc = path.compare(0, 2, L"\\\\") == 0;
    return drive || unc;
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

bool IsInsideSystemFolder(const std::wstring& path)
{
    const std::wstring comparable = Comparable(path);
    for (const std::wstring& folder : {WindowsFolder(), EnvironmentFolder(L"ProgramFiles"),
                                       EnvironmentFolder(L"ProgramFiles(x86)"), EnvironmentFolder(L"ProgramW6432")}) {
        if (IsInside(comparable, folder))
            return true;
    }
    return false;
}

FilePlan PlanFileRemoval(const std::wstring& data)
{
    FilePlan plan = {FilePlan::Delete, IsExistingFile(data) ? data : ProgramPathOf(data)};
    if (plan.path.empty())
        plan = {FilePlan::AlreadyGone, data};
    else if (IsInsideSystemFolder(plan.path))
        plan.action = FilePlan::LeaveSystemFile;
    else if (!IsExistingFile(plan.path))
        plan.action = FilePlan::AlreadyGone;
    return plan;
}

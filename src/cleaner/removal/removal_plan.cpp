#include "cleaner/removal/removal_plan.h"

#include "cleaner/native/native_file.h"
#include "platform/file_paths.h"
#include "platform/text_format.h"

#include <windows.h>

namespace {

constexpr ULONG kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

bool IsExistingFile(const std::wstring& path)
{
    return FileStateNative(NativeFileName(path)) == FileState::File;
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

bool BeginsAsProgram(const NativeFile& file)
{
    IMAGE_DOS_HEADER dos = {};
    DWORD signature = 0;
    return file.ReadAt(0, &dos, sizeof(dos)) && dos.e_magic == IMAGE_DOS_SIGNATURE && dos.e_lfanew >= 0 &&
           file.ReadAt(static_cast<ULONGLONG>(dos.e_lfanew), &signature, sizeof(signature)) &&
           signature == IMAGE_NT_SIGNATURE;
}

} // namespace

std::wstring ProgramPathOf(const std::wstring& commandLine)
{
    std::wstring path;
    if (!commandLine.empty() && commandLine[0] == L'"') {
        path = commandLine.substr(1, commandLine.find(L'"', 1) - 1);
    } else {
        const std::wstring lower = LowerCase(commandLine);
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
    const FileState state = FileStateNative(NativeFileName(path));
    if (state == FileState::Missing)
        return {FilePlan::AlreadyGone, path};
    // A file that cannot be read now (its process guards it) is told apart
    // when the removal acts on it; where it lies is told already.
    const NativeFile readable(NativeFileName(path), FILE_READ_DATA | FILE_READ_ATTRIBUTES, kShareAll);
    if (readable)
        return PlanForOpenedFile(readable, path, true);
    const NativeFile located(NativeFileName(path), FILE_READ_ATTRIBUTES, kShareAll);
    return located ? PlanForOpenedFile(located, path, false) : FilePlan{FilePlan::LeaveUnresolved, path};
}

FilePlan PlanForOpenedFile(const NativeFile& file, const std::wstring& path, bool readable)
{
    const std::wstring name = file.Name();
    if (name.empty())
        return {FilePlan::LeaveUnresolved, path};
    if (IsInsideSystemFoldersNative(name))
        return {FilePlan::LeaveSystemFile, path};
    if (readable && !BeginsAsProgram(file))
        return {FilePlan::LeaveNotAProgram, path};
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
    case FilePlan::LeaveNotAProgram:
        return L"it is not a program";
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

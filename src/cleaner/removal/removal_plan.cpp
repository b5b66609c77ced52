#include "cleaner/removal/removal_plan.h"

#include "cleaner/native/native_file.h"
#include "cleaner/native/native_token.h"
#include "platform/file_paths.h"
#include "platform/text_format.h"

#include <windows.h>

#include <algorithm>
#include <vector>

namespace {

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

// The programs of Windows that run the file they are given, and how each
// takes it from its arguments. A script host runs a script by its extension.
struct Host {
    const wchar_t* name;   // its file's name, lower case
    FilePlan::Kind kind;   // what it runs
    const wchar_t* scripts; // the extensions of the scripts it runs, "|"-separated
};
const Host kHosts[] = {
    {L"rundll32.exe", FilePlan::Library, L""},
    {L"regsvr32.exe", FilePlan::Library, L""},
    {L"wscript.exe", FilePlan::Script, L"|.js|.jse|.vbs|.vbe|.wsf|.wsh|"},
    {L"cscript.exe", FilePlan::Script, L"|.js|.jse|.vbs|.vbe|.wsf|.wsh|"},
    {L"mshta.exe", FilePlan::Script, L"|.hta|"},
    {L"cmd.exe", FilePlan::Script, L"|.bat|.cmd|"},
    {L"powershell.exe", FilePlan::Script, L"|.ps1|"},
};

std::wstring FileNameOf(const std::wstring& path)
{
    const size_t separator = path.find_last_of(L"\\/");
    return separator == std::wstring::npos ? path : path.substr(separator + 1);
}

const Host* HostNamed(const std::wstring& program)
{
    std::wstring name = LowerCase(FileNameOf(program));
    if (name.size() < 4 || name.compare(name.size() - 4, 4, L".exe") != 0)
        name += L".exe";
    for (const Host& host : kHosts) {
        if (name == host.name)
            return &host;
    }
    return nullptr;
}

// One argument of a command line, as Windows' programs take it.
struct Argument {
    std::wstring text;     // the quotes dropped
    size_t quotedLength;   // where a quoted stretch ended in it (rundll32's "C:\x.dll",Start); npos for none
    size_t end;            // where it ends in the command line
};

// A command line's arguments: separated by blanks, a quoted stretch holding
// blanks.
std::vector<Argument> Arguments(const std::wstring& text)
{
    std::vector<Argument> arguments;
    for (size_t at = 0; at < text.size();) {
        if (text[at] == L' ' || text[at] == L'\t') {
            ++at;
            continue;
        }
        Argument argument = {std::wstring(), std::wstring::npos, 0};
        bool inQuotes = false;
        for (; at < text.size() && (inQuotes || (text[at] != L' ' && text[at] != L'\t')); ++at) {
            if (text[at] != L'"')
                argument.text += text[at];
            else if ((inQuotes = !inQuotes) == false && argument.quotedLength == std::wstring::npos)
                argument.quotedLength = argument.text.size();
        }
        argument.end = at;
        arguments.push_back(argument);
    }
    return arguments;
}

bool HasExtensionOf(const std::wstring& path, const Host& host)
{
    const std::wstring name = LowerCase(FileNameOf(path));
    const size_t dot = name.rfind(L'.');
    return dot != std::wstring::npos && std::wstring(host.scripts).find(L"|" + name.substr(dot) + L"|") != std::wstring::npos;
}

// The file a program of Windows is given among its arguments (as the host
// takes it), or empty where it is given none.
std::wstring FileGivenTo(const Host& host, const std::wstring& arguments)
{
    const std::vector<Argument> given = Arguments(arguments);
    const std::wstring name = host.name;
    for (size_t index = 0; index < given.size(); ++index) {
        const std::wstring& argument = given[index].text;
        const std::wstring lower = LowerCase(argument);
        const std::wstring next = index + 1 < given.size() ? given[index + 1].text : std::wstring();
        if (name == L"rundll32.exe") // the library up to its entry point, after a comma
            return argument.substr(0, std::min(given[index].quotedLength, argument.find(L',')));
        if (name == L"regsvr32.exe" && argument[0] != L'/' && argument[0] != L'-')
            return argument;
        if ((name == L"wscript.exe" || name == L"cscript.exe") && lower.compare(0, 2, L"//") != 0)
            return argument;
        if (name == L"mshta.exe")
            return argument;
        if (name == L"cmd.exe" && (lower == L"/c" || lower == L"/k"))
            return next;
        if (name == L"powershell.exe" && (lower == L"-file" || lower == L"-fil" || lower == L"-fi" || lower == L"-f"))
            return next;
    }
    return std::wstring();
}

// The program of a command line, and the text after it.
std::wstring ProgramOf(const std::wstring& commandLine, std::wstring& rest)
{
    const std::wstring program = ProgramPathOf(commandLine);
    if (!program.empty()) {
        const size_t after = commandLine[0] == L'"' ? program.size() + 2 : program.size();
        rest = commandLine.substr(std::min(after, commandLine.size()));
        return program;
    }
    // A program of Windows named alone is found in the system folder.
    const std::vector<Argument> arguments = Arguments(commandLine);
    if (arguments.empty() || arguments[0].text.find_first_of(L"\\/:") != std::wstring::npos ||
        HostNamed(arguments[0].text) == nullptr)
        return std::wstring();
    rest = commandLine.substr(arguments[0].end);
    return arguments[0].text;
}

FilePlan PlanForPath(const std::wstring& path, const FilePlan& plan)
{
    const FileState state = FileStateNative(NativeFileName(path));
    if (state == FileState::Missing)
        return {FilePlan::AlreadyGone, path, plan.kind, plan.host};
    // A file that cannot be read now (its process guards it) is told apart
    // when the removal acts on it; where it lies is told already.
    const FilePlan located = {FilePlan::Delete, path, plan.kind, plan.host};
    const NativeFile readable(NativeFileName(path), FILE_READ_DATA | FILE_READ_ATTRIBUTES, kShareAll);
    if (readable)
        return PlanForOpenedFile(readable, located, true);
    const NativeFile attributes(NativeFileName(path), FILE_READ_ATTRIBUTES, kShareAll);
    return attributes ? PlanForOpenedFile(attributes, located, false)
                      : FilePlan{FilePlan::LeaveUnresolved, path, plan.kind, plan.host};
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
    if (IsAbsolutePath(normalized) && IsExistingFile(normalized))
        return PlanForPath(normalized, {FilePlan::Delete, normalized});
    std::wstring rest;
    const std::wstring program = ProgramOf(normalized, rest);
    if (program.empty())
        return {FilePlan::LeaveNoAbsolutePath, data};
    const Host* host = HostNamed(program);
    // A program of Windows that runs what it is given: the file it is given
    // is the trojan's, where it is of the kind that program runs.
    const FilePlan plan = IsAbsolutePath(program) ? PlanForPath(program, {FilePlan::Delete, program})
                                                  : FilePlan{FilePlan::LeaveSystemFile, program};
    if (host == nullptr || plan.action != FilePlan::LeaveSystemFile)
        return plan;
    // Its switches are written with forward slashes; only the file's path
    // reads them as backslashes.
    const std::wstring given = WithBackslashes(FileGivenTo(*host, data.substr(data.size() - rest.size())));
    if (!IsAbsolutePath(given))
        return {FilePlan::LeaveNoAbsolutePath, data, host->kind, host->name};
    if (host->kind == FilePlan::Script && !HasExtensionOf(given, *host))
        return {FilePlan::LeaveNotAProgram, given, host->kind, host->name};
    return PlanForPath(given, {FilePlan::Delete, given, host->kind, host->name});
}

FilePlan PlanForOpenedFile(const NativeFile& file, const FilePlan& plan, bool readable)
{
    const std::wstring name = file.Name();
    FilePlan verdict = plan;
    if (name.empty())
        verdict.action = FilePlan::LeaveUnresolved;
    else if (IsInsideSystemFoldersNative(name))
        verdict.action = FilePlan::LeaveSystemFile;
    else if (plan.kind == FilePlan::Script ? !HasExtensionOf(name, *HostNamed(plan.host)) : readable && !BeginsAsProgram(file))
        verdict.action = FilePlan::LeaveNotAProgram;
    // The trojan runs with the user's rights: a file they could not have
    // written is another's (an agent an administrator installed), however
    // the value names it, and a raised run must not take it.
    else if (!UserCouldHaveWrittenNative(name))
        verdict.action = FilePlan::LeaveNotTheUsers;
    else
        verdict.action = FilePlan::Delete;
    return verdict;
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
        return plan.host.empty() ? L"it is not a program"
                                 : plan.kind == FilePlan::Library ? L"it is not a library, which " + plan.host + L" runs"
                                                                  : L"it is no script that " + plan.host + L" runs";
    case FilePlan::LeaveNotTheUsers:
        return L"the user's own rights, which the trojan runs with, could not have written it (or that cannot be told), "
               L"and this run's raised rights would take another's file";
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

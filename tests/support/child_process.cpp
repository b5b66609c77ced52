#include "support/child_process.h"

#include "support/scratch.h"
#include "support/terminal.h"
#include "support/timeouts.h"

#include <cstdio>
#include <cwchar>

const wchar_t kChildSwitch[] = L"--test-child";

namespace {

std::map<std::wstring, ChildBody>& Children()
{
    static std::map<std::wstring, ChildBody> children;
    return children;
}

std::wstring QuoteArgument(const std::wstring& argument)
{
    if (!argument.empty() && argument.find_first_of(L" \t\"") == std::wstring::npos)
        return argument;
    std::wstring quoted = L"\"";
    for (wchar_t character : argument) {
        if (character == L'"')
            quoted += L'\\';
        quoted += character;
    }
    return quoted + L"\"";
}

} // namespace

ChildRegistration::ChildRegistration(const wchar_t* name, ChildBody body)
{
    Children()[name] = body;
}

namespace {

// Set by a child once its body begins: a start that Wine failed before the
// program ran never sets it.
std::wstring ChildStartedEventName(DWORD processId)
{
    return L"cleaner-test-child-started-" + std::to_wstring(processId);
}

} // namespace

int RunChild(const wchar_t* name, int argc, wchar_t** argv)
{
    const auto child = Children().find(name);
    if (const HANDLE started = ::OpenEventW(EVENT_MODIFY_STATE, FALSE,
                                            ChildStartedEventName(::GetCurrentProcessId()).c_str())) {
        ::SetEvent(started);
        ::CloseHandle(started);
    }
    return child == Children().end() ? 99 : child->second(argc, argv);
}

std::wstring ThisProgram()
{
    wchar_t path[MAX_PATH];
    ::GetModuleFileNameW(nullptr, path, MAX_PATH);
    return path;
}

std::wstring CommandLine(const std::wstring& program, const std::vector<std::wstring>& arguments)
{
    std::wstring commandLine = QuoteArgument(program);
    for (const std::wstring& argument : arguments)
        commandLine += L" " + QuoteArgument(argument);
    return commandLine;
}

std::wstring EnvironmentWith(const std::vector<std::wstring>& entries)
{
    std::map<std::wstring, std::wstring> variables;
    wchar_t* block = ::GetEnvironmentStringsW();
    for (const wchar_t* entry = block; *entry != L'\0'; entry += std::wcslen(entry) + 1) {
        const std::wstring text = entry;
        const size_t equals = text.find(L'=', 1);
        variables[text.substr(0, equals)] = text.substr(equals + 1);
    }
    ::FreeEnvironmentStringsW(block);
    for (const std::wstring& text : entries) {
        const size_t equals = text.find(L'=');
        variables[text.substr(0, equals)] = text.substr(equals + 1);
    }
    std::wstring result;
    for (const auto& variable : variables)
        result += variable.first + L"=" + variable.second + L'\0';
    return result + L'\0';
}

DWORD WaitForExit(PROCESS_INFORMATION& process, DWORD timeoutMilliseconds)
{
    if (::WaitForSingleObject(process.hProcess, timeoutMilliseconds) != WAIT_OBJECT_0) {
        ::TerminateProcess(process.hProcess, 0xDEAD);
        ::WaitForSingleObject(process.hProcess, INFINITE);
    }
    DWORD exitCode = 0;
    ::GetExitCodeProcess(process.hProcess, &exitCode);
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);
    return exitCode;
}

ChildResult RunProcess(const ChildOptions& options)
{
    ScratchFolder folder;
    const std::wstring outputPath = folder.Path(L"stdout.txt");
    SECURITY_ATTRIBUTES inheritable = {sizeof(inheritable), nullptr, TRUE};
    const HANDLE output =
        options.outputToConsole
            ? ::CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                            OPEN_EXISTING, 0, nullptr)
            : ::CreateFileW(outputPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                            CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    const HANDLE input = options.inputFromNothing
                             ? ::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                                             OPEN_EXISTING, 0, nullptr)
                             : ::GetStdHandle(STD_INPUT_HANDLE);
    const std::wstring program = options.program.empty() ? ThisProgram() : options.program;
    std::wstring commandLine = CommandLine(program, options.arguments);
    std::wstring environment = EnvironmentWith(options.environment);

    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = input;
    startup.hStdOutput = output;
    startup.hStdError = output;
    PROCESS_INFORMATION process = {};
    ChildResult result;
    const bool started = ::CreateProcessW(program.c_str(), &commandLine[0], nullptr, nullptr, TRUE,
                                          CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT, &environment[0],
                                          options.workingDirectory.empty() ? nullptr : options.workingDirectory.c_str(),
                                          &startup, &process);
    ::CloseHandle(output);
    if (options.inputFromNothing)
        ::CloseHandle(input);
    if (!started) {
        result.exitCode = 0xBAD;
        return result;
    }
    if (options.beforeStart)
        options.beforeStart(process);
    ::ResumeThread(process.hThread);
    if (options.whileRunning)
        options.whileRunning(process.hProcess);
    result.exitCode = WaitForExit(process, options.timeoutMilliseconds != 0 ? options.timeoutMilliseconds
                                                                            : ChildProcessMilliseconds());
    result.output = ReadFileBytes(outputPath);
    return result;
}

bool StartWhenReady(const std::function<bool(PROCESS_INFORMATION& started)>& start, const std::function<bool()>& ready,
                    PROCESS_INFORMATION& started)
{
    constexpr int kStarts = 3;
    constexpr DWORD kPollMilliseconds = 50;
    const DWORD limit = ChildProcessMilliseconds();
    for (int attempt = 0; attempt < kStarts; ++attempt) {
        started = {};
        if (!start(started))
            return false;
        for (DWORD waited = 0; waited < limit; waited += kPollMilliseconds) {
            if (ready())
                return true;
            if (::WaitForSingleObject(started.hProcess, kPollMilliseconds) != WAIT_TIMEOUT)
                break;
        }
        // A last look: it may have become ready as the wait ended.
        if (ready())
            return true;
        const bool died = ::WaitForSingleObject(started.hProcess, 0) != WAIT_TIMEOUT;
        WaitForExit(started, 0);
        started = {};
        if (!died)
            return false;
    }
    return false;
}

DWORD SimulateRestart()
{
    ChildOptions restart;
    restart.program = L"C:\\windows\\system32\\wineboot.exe";
    restart.arguments = {L"-r"};
    // Once in many loaded runs Wine's wineboot ends with a failure: what it
    // left undone, a second run does; the code is kept in the output.
    const DWORD failed = RunProcess(restart).exitCode;
    if (failed == 0)
        return 0;
    char text[64];
    std::snprintf(text, sizeof(text), "wineboot -r ended with 0x%lX: once more", static_cast<unsigned long>(failed));
    ReportLine(text);
    return RunProcess(restart).exitCode;
}

ChildResult RunChildOf(const wchar_t* name, std::vector<std::wstring> arguments,
                       std::vector<std::wstring> environment)
{
    constexpr int kStarts = 3;
    ChildOptions options;
    options.arguments = {kChildSwitch, name};
    options.arguments.insert(options.arguments.end(), arguments.begin(), arguments.end());
    options.environment = std::move(environment);
    ChildResult result;
    for (int attempt = 0; attempt < kStarts; ++attempt) {
        HANDLE started = nullptr;
        options.beforeStart = [&](const PROCESS_INFORMATION& process) {
            started = ::CreateEventW(nullptr, TRUE, FALSE, ChildStartedEventName(process.dwProcessId).c_str());
        };
        result = RunProcess(options);
        const bool ran = started == nullptr || ::WaitForSingleObject(started, 0) == WAIT_OBJECT_0;
        if (started != nullptr)
            ::CloseHandle(started);
        if (ran)
            break;
    }
    return result;
}

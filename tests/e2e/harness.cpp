#include "e2e/harness.h"

#include "support/child_process.h"
#include "support/log_records.h"
#include "support/scratch.h"
#include "support/terminal.h"
#include "support/timeouts.h"

#include <gtest/gtest.h>
#include <winternl.h>

#include <cstdio>
#include <cwchar>
#include <sstream>

namespace {

// KUSER_SHARED_DATA.NtSystemRoot: "C:\\windows" at the same address in every
// process, so the hook's name need not be written into the target (writes
// into another process miss by a page under qemu's 32-bit emulation).
constexpr ULONG_PTR kSharedSystemRoot = 0x7FFE0030;

// The 32-bit cleaner under WoW64 is driven from this 64-bit program: its
// hook is the 32-bit build (a Unix path), and the hook's loader is the
// 32-bit LoadLibraryW, whose address (the same in every 32-bit process of
// the session) a 32-bit helper told the script that started us.
std::wstring HookLibrary()
{
    const std::wstring wow64Hook = Environment(L"CLEANER_E2E_HOOK");
    return WindowsPath(wow64Hook.empty() ? TROJAN_HOOK_DLL : Narrow(wow64Hook).c_str());
}

using QueueApcFunction = NTSTATUS(NTAPI*)(HANDLE thread, PVOID routine, ULONG_PTR argument1, ULONG_PTR argument2,
                                          ULONG_PTR argument3);

// The 32-bit LoadLibraryW when the cleaner runs under WoW64, else 0.
ULONG_PTR Wow64LoadLibrary()
{
    return static_cast<ULONG_PTR>(std::wcstoull(Environment(L"CLEANER_E2E_LOAD_LIBRARY").c_str(), nullptr, 16));
}

// Queues LoadLibraryW(name) to a thread of the cleaner. kernel32 lies at the
// same address in every process of a session, of one bitness. Wine's
// QueueUserAPC wraps the routine in a dispatcher of its own bitness, which a
// 32-bit thread cannot run: the 32-bit one goes to the native call as it is.
bool QueueHookLoad(HANDLE thread, ULONG_PTR name)
{
    const ULONG_PTR wow64Loader = Wow64LoadLibrary();
    if (wow64Loader == 0) {
        const auto loadLibrary = reinterpret_cast<PAPCFUNC>(
            reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "LoadLibraryW")));
        return ::QueueUserAPC(loadLibrary, thread, name) != 0;
    }
    const auto queueApc = reinterpret_cast<QueueApcFunction>(
        reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "NtQueueApcThread")));
    return queueApc != nullptr && queueApc(thread, reinterpret_cast<PVOID>(wow64Loader), name, 0, 0) == 0;
}

// The cleaner runs under emulation, where Wine's own start can fail.
bool Emulated()
{
    return Wow64LoadLibrary() != 0;
}

// The loader appends ".dll" to a name without an extension.
bool PlaceHookWhereTheSharedNameLeads()
{
    const std::wstring destination = reinterpret_cast<const wchar_t*>(kSharedSystemRoot) + std::wstring(L".dll");
    return ::CopyFileW(HookLibrary().c_str(), destination.c_str(), FALSE) != FALSE;
}

// An APC queued to the suspended main thread loads the hook before the
// program's own code runs; a remote thread would kill an emulated target.
bool InjectHook(HANDLE mainThread)
{
    static const bool placed = PlaceHookWhereTheSharedNameLeads();
    return placed && QueueHookLoad(mainThread, kSharedSystemRoot);
}

// Under WoW64 this program is of the other width than the cleaner: a
// program of its own width gets the hook of its own width, loaded by its
// own LoadLibraryW from a name written into it (its memory is reached
// natively).
bool InjectOwnWidthHook(HANDLE process, HANDLE mainThread)
{
    const std::wstring hook = WindowsPath(TROJAN_HOOK_DLL);
    const size_t bytes = (hook.size() + 1) * sizeof(wchar_t);
    void* name = ::VirtualAllocEx(process, nullptr, bytes, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    const auto loadLibrary = reinterpret_cast<PAPCFUNC>(
        reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "LoadLibraryW")));
    return name != nullptr && ::WriteProcessMemory(process, name, hook.c_str(), bytes, nullptr) &&
           ::QueueUserAPC(loadLibrary, mainThread, reinterpret_cast<ULONG_PTR>(name)) != 0;
}

} // namespace

bool CleanerOfTheOtherWidth()
{
    return Emulated();
}

bool StartWithHook(const std::wstring& program, const std::vector<std::wstring>& arguments,
                   const std::vector<std::wstring>& environment, PROCESS_INFORMATION& started, bool ownWidth)
{
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    std::wstring commandLine = CommandLine(program, arguments);
    std::wstring block = EnvironmentWith(environment);
    if (!::CreateProcessW(program.c_str(), &commandLine[0], nullptr, nullptr, FALSE,
                          CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT, &block[0], nullptr, &startup, &started))
        return false;
    const bool injected =
        ownWidth ? InjectOwnWidthHook(started.hProcess, started.hThread) : InjectHook(started.hThread);
    if (injected && ::ResumeThread(started.hThread) != static_cast<DWORD>(-1))
        return true;
    ::TerminateProcess(started.hProcess, 0);
    return false;
}

// Under WoW64 the 32-bit build's, which the script that started us names.
std::wstring HolderProgram()
{
    const std::wstring wow64Holder = Environment(L"CLEANER_E2E_HOLDER");
    return WindowsPath(wow64Holder.empty() ? FILE_HOLDER_EXE : Narrow(wow64Holder).c_str());
}

std::wstring OwnWidthHolderProgram()
{
    return WindowsPath(FILE_HOLDER_EXE);
}

namespace {

bool BoxWaits()
{
    return WaitForScreenText(L" [Yes / No] ", 0) || WaitForScreenText(L" [Press Any Key] ", 0);
}

// Waits while the process runs until the screen passes the test; false when
// the process ended first or the time ran out.
template <typename Test>
bool WaitWhileRunning(HANDLE process, Test test)
{
    const DWORD limit = ChildProcessMilliseconds();
    for (DWORD waited = 0; waited < limit; waited += 50) {
        if (test())
            return true;
        if (::WaitForSingleObject(process, 50) != WAIT_TIMEOUT)
            return false;
    }
    return false;
}

bool Running(HANDLE process)
{
    return ::WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
}

// Answers each box that waits in the terminal with the next key, once its
// prompt is on the screen (the box discards only what came before that).
// A box that does not come, or does not go, fails the test with the screen.
void AnswerBoxes(HANDLE process, const std::vector<std::string>& answers, DWORD delay)
{
    for (const std::string& key : answers) {
        std::string waiting; // the screen while the box waits
        if (!WaitWhileRunning(process, [&] { return BoxWaits() && !(waiting = ScreenText()).empty(); })) {
            if (Running(process))
                ADD_FAILURE() << "no box asked for \"" << key << "\" in time; the screen:\n" << ScreenText();
            return; // a run that ended without the box: its outcome tells
        }
        ::Sleep(delay);
        TypeKeys(key);
        // Nothing else is written while a box waits: the screen changes when
        // the box takes the key (the next box may stand where it stood).
        if (!WaitWhileRunning(process, [&] { return ScreenText() != waiting; }) && Running(process)) {
            ADD_FAILURE() << "the box did not take \"" << key << "\"; the screen:\n" << ScreenText();
            return;
        }
    }
}

void ClearScreen()
{
    const HANDLE screen = ::CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                        nullptr, OPEN_EXISTING, 0, nullptr);
    CONSOLE_SCREEN_BUFFER_INFO info;
    ::GetConsoleScreenBufferInfo(screen, &info);
    DWORD written = 0;
    ::FillConsoleOutputCharacterW(screen, L' ', static_cast<DWORD>(info.dwSize.X * info.dwSize.Y), COORD{0, 0},
                                  &written);
    ::SetConsoleCursorPosition(screen, COORD{0, 0});
    ::CloseHandle(screen);
}

std::wstring FindLog(const std::wstring& folder)
{
    WIN32_FIND_DATAW found;
    const HANDLE search = ::FindFirstFileW((folder + L"\\cleaner.exe_*.log").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE)
        return std::wstring();
    ::FindClose(search);
    return found.cFileName;
}

// This program shares the console with the cleaner: it takes the keys
// itself. A handler, not the ignore flag, which the cleaner would inherit.
BOOL WINAPI TakeInterruptKeys(DWORD)
{
    return TRUE;
}

// Once the run's log in folder holds text, Ctrl+C reaches every process of
// the console, as when the user types it.
void InterruptWhenLogged(HANDLE process, const std::wstring& folder, const std::wstring& text)
{
    const bool logged = WaitWhileRunning(process, [&] {
        const std::wstring name = FindLog(folder);
        return !name.empty() && ReadUtf16File(folder + L"\\" + name).find(text) != std::wstring::npos;
    });
    if (!logged) {
        ADD_FAILURE() << "the run ended before its log held \"" << Narrow(text) << "\"";
        return;
    }
    static const bool taken = ::SetConsoleCtrlHandler(&TakeInterruptKeys, TRUE) != FALSE;
    EXPECT_TRUE(taken);
    EXPECT_TRUE(::GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0));
}

} // namespace

std::wstring Environment(const wchar_t* name)
{
    wchar_t value[MAX_PATH] = L"";
    const DWORD length = ::GetEnvironmentVariableW(name, value, MAX_PATH);
    return length < MAX_PATH ? std::wstring(value, length) : std::wstring();
}

std::wstring CleanerProgram()
{
    const std::wstring wow64Program = Environment(L"CLEANER_E2E_PROGRAM");
    return WindowsPath(wow64Program.empty() ? CLEANER_E2E_PROGRAM : Narrow(wow64Program).c_str());
}

std::wstring ExpectedWow64Record()
{
    BOOL wow64 = FALSE;
    const bool system64 = sizeof(void*) == 8 || (::IsWow64Process(::GetCurrentProcess(), &wow64) && wow64);
    DWORD type = 0;
    const bool cleaner32 = ::GetBinaryTypeW(CleanerProgram().c_str(), &type) && type == SCS_32BIT_BINARY;
    return system64 && cleaner32 ? L"INFO: WoW64: True" : L"INFO: WoW64: False";
}

namespace {

// One start of cleaner.exe, and what it left.
Outcome RunCleanerOnce(const Scenario& scenario)
{
    ScratchFolder runFolder;
    ChildOptions options;
    options.program = CleanerProgram();
    options.arguments = scenario.arguments;
    const std::wstring requests = runFolder.Path(L"restart-requests.txt");
    options.environment = {L"TROJAN_HIDE=" + scenario.hide, L"TROJAN_MODE=" + scenario.mode,
                           L"TROJAN_RECORD=" + requests};
    const std::wstring modules = runFolder.Path(L"modules.txt");
    if (scenario.watchModules)
        options.environment.push_back(L"TROJAN_MODULES=" + modules);
    options.environment.insert(options.environment.end(), scenario.environment.begin(), scenario.environment.end());
    options.workingDirectory = scenario.workingDirectory.empty() ? runFolder.Path() : scenario.workingDirectory;
    options.outputToConsole = scenario.inConsole;
    if (scenario.inConsole)
        ClearScreen(); // no prompt of an earlier run may be mistaken for this one's
    options.beforeStart = [&](const PROCESS_INFORMATION& process) {
        if (scenario.injectHook) {
            EXPECT_TRUE(InjectHook(process.hThread)) << "the hook was not queued into cleaner.exe";
        }
    };
    options.whileRunning = [&](HANDLE process) {
        if (!scenario.interruptAt.empty())
            InterruptWhenLogged(process, options.workingDirectory, scenario.interruptAt);
        AnswerBoxes(process, scenario.answers, scenario.answerDelay);
    };
    const ChildResult child = RunProcess(options);

    Outcome outcome;
    outcome.exitCode = child.exitCode;
    outcome.output = child.output;
    outcome.restartRequests = ReadFileBytes(requests);
    std::istringstream moduleLines(ReadFileBytes(modules));
    for (std::string line; std::getline(moduleLines, line);)
        outcome.modules.push_back(std::wstring(line.begin(), line.end()));
    const std::wstring logFolder = scenario.logFolder.empty() ? options.workingDirectory : scenario.logFolder;
    outcome.logName = FindLog(logFolder);
    if (!outcome.logName.empty()) {
        const std::wstring logPath = logFolder + L"\\" + outcome.logName;
        outcome.logMark = ReadFileBytes(logPath).substr(0, 2);
        outcome.log = ReadUtf16File(logPath);
        outcome.records = scenario.logBreaksOff ? ParseLog(outcome.log).messages : WholeLogMessages(outcome.log);
        ::DeleteFileW(logPath.c_str());
        const std::wstring reportPath = logPath.substr(0, logPath.size() - 4) + L".json";
        outcome.report = ReadFileBytes(reportPath);
        ::DeleteFileW(reportPath.c_str());
        const std::wstring quarantine = logPath.substr(0, logPath.size() - 4) + L".quarantine";
        if (::GetFileAttributesW(quarantine.c_str()) != INVALID_FILE_ATTRIBUTES)
            outcome.quarantine = quarantine;
    }
    return outcome;
}

// The cleaner writes a log or some output on every path it can take; a start
// that left neither failed in Wine itself, before the program ran.
bool NothingWritten(const Outcome& outcome, const Scenario& scenario)
{
    return outcome.logName.empty() && outcome.output.empty() && (!scenario.inConsole || ScreenIsBlank());
}

int g_emulatedStarts = 0;
int g_retriedStarts = 0;

// How many emulated starts had to be tried again, in the program's summary:
// a shipped program that crashes now and then at its start shows there.
class RetrySummary : public testing::Environment {
public:
    void TearDown() override
    {
        if (g_emulatedStarts > 0)
            ReportLine("emulated starts of cleaner.exe: " + std::to_string(g_emulatedStarts) +
                       ", tried once more after writing nothing: " + std::to_string(g_retriedStarts));
    }
};

testing::Environment* const g_retrySummary = testing::AddGlobalTestEnvironment(new RetrySummary);

} // namespace

// An emulated start that failed in Wine itself is tried once more and said
// so; a failure of the program never is.
Outcome RunCleaner(const Scenario& scenario)
{
    if (Emulated()) { // say which program runs, and where a retry comes from
        ReportLine("emulated start of " + Narrow(CleanerProgram()));
        ++g_emulatedStarts;
    }
    Outcome outcome = RunCleanerOnce(scenario);
    if (Emulated() && NothingWritten(outcome, scenario)) {
        ++g_retriedStarts;
        char exitCode[16];
        std::snprintf(exitCode, sizeof(exitCode), "0x%lX", static_cast<unsigned long>(outcome.exitCode));
        ReportLine(std::string("cleaner.exe wrote nothing (exit code ") + exitCode +
                   "): the emulated start failed, trying once more");
        outcome = RunCleanerOnce(scenario);
    }
    EXPECT_NE(outcome.exitCode, 0xBADu) << "cleaner.exe did not start";
    EXPECT_NE(outcome.exitCode, 0xDEADu) << "cleaner.exe hung";
    return outcome;
}

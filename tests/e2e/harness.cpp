#include "e2e/harness.h"

#include "support/child_process.h"
#include "support/log_records.h"
#include "support/scratch.h"
#include "support/terminal.h"
#include "support/timeouts.h"

#include <gtest/gtest.h>

namespace {

// KUSER_SHARED_DATA.NtSystemRoot: "C:\\windows" at the same address in every
// process, so the hook's name need not be written into the target (writes
// into another process miss by a page under qemu's 32-bit emulation).
constexpr ULONG_PTR kSharedSystemRoot = 0x7FFE0030;

// The loader appends ".dll" to a name without an extension.
bool PlaceHookWhereTheSharedNameLeads()
{
    const std::wstring destination = reinterpret_cast<const wchar_t*>(kSharedSystemRoot) + std::wstring(L".dll");
    return ::CopyFileW(WindowsPath(TROJAN_HOOK_DLL).c_str(), destination.c_str(), FALSE) != FALSE;
}

// An APC queued to the suspended main thread loads the hook before the
// program's own code runs; a remote thread would kill an emulated target.
bool InjectHook(HANDLE mainThread)
{
    static const bool placed = PlaceHookWhereTheSharedNameLeads();
    // kernel32 lies at the same address in every process of a session.
    const auto loadLibrary = reinterpret_cast<PAPCFUNC>(
        reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "LoadLibraryW")));
    return placed && ::QueueUserAPC(loadLibrary, mainThread, kSharedSystemRoot) != 0;
}

// Answers each box that waits in the terminal with the next key.
void AnswerBoxes(HANDLE process, const std::vector<std::string>& answers)
{
    for (const std::string& key : answers) {
        bool shown = false;
        while (!shown && ::WaitForSingleObject(process, 0) == WAIT_TIMEOUT)
            shown = WaitForScreenText(L" [Yes / No] ", 100) || WaitForScreenText(L" [Press Any Key] ", 100);
        if (!shown)
            return;
        ::Sleep(200); // the box discards what was typed before it waited
        TypeKeys(key);
        while (::WaitForSingleObject(process, 0) == WAIT_TIMEOUT &&
               (WaitForScreenText(L" [Yes / No] ", 0) || WaitForScreenText(L" [Press Any Key] ", 0)))
            ::Sleep(50);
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

} // namespace

std::wstring CleanerProgram()
{
    return WindowsPath(CLEANER_E2E_PROGRAM);
}

Outcome RunCleaner(const Scenario& scenario)
{
    ScratchFolder runFolder;
    ChildOptions options;
    options.program = CleanerProgram();
    options.arguments = scenario.arguments;
    options.environment = {L"TROJAN_HIDE=" + scenario.hide, L"TROJAN_MODE=" + scenario.mode};
    options.workingDirectory = scenario.workingDirectory.empty() ? runFolder.Path() : scenario.workingDirectory;
    options.outputToConsole = scenario.inConsole;
    if (scenario.inConsole)
        ClearScreen(); // no prompt of an earlier run may be mistaken for this one's
    options.beforeStart = [&](const PROCESS_INFORMATION& process) {
        if (scenario.injectHook) {
            EXPECT_TRUE(InjectHook(process.hThread)) << "the hook was not queued into cleaner.exe";
        }
    };
    options.whileRunning = [&](HANDLE process) { AnswerBoxes(process, scenario.answers); };
    const ChildResult child = RunProcess(options);

    Outcome outcome;
    outcome.exitCode = child.exitCode;
    outcome.output = child.output;
    EXPECT_NE(outcome.exitCode, 0xBADu) << "cleaner.exe did not start";
    EXPECT_NE(outcome.exitCode, 0xDEADu) << "cleaner.exe hung";
    outcome.logName = FindLog(options.workingDirectory);
    if (!outcome.logName.empty()) {
        const std::wstring logPath = options.workingDirectory + L"\\" + outcome.logName;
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

#include "app/lifecycle.h"

#include "app/argument_parser.h"
#include "app/cleaning_run.h"
#include "app/exit_codes.h"
#include "app/guarded_run.h"
#include "app/run_report.h"
#include "cleaner/native/native_process.h"
#include "console/report.h"
#include "platform/bound_functions.h"
#include "platform/system_utilities.h"
#include "platform/text_format.h"

#include <cstdio>
#include <cwchar>

namespace {

struct Arguments {
    int argc;
    wchar_t** argv;
    RunPlace place;
    RunFacts facts;
};

// The run that the crash path ends, for its report file.
Arguments* g_run = nullptr;

const wchar_t kFatalError[] = L"Fatal error occured, consult support.";

void RecordMark(const wchar_t* text)
{
    report::Record(report::NoSeverity, text);
}

// Beside the log, named like it; a report that cannot be written changes
// nothing but this record.
void WriteReportFile(const Arguments& run, int code)
{
    const std::wstring path = run.place.runName + L".json";
    if (!WriteRunReport(path, run.facts, code))
        report::Record(report::Warning, L"Couldn't write the report file [" + path + L"]" +
                                            FormatText(L" (error %lu)", ::GetLastError()));
}

void EndTheRecord(const Arguments& run, int code)
{
    WriteReportFile(run, code);
    RecordMark(L"End");
}

// The report and "End" are written before Windows is asked to restart, which
// may end the program at once. Exit code 5 tells a script that Windows was
// asked: a request that failed is a restart still needed, as with /l, and
// the report is written again to say so.
int RunAndRestart(void* context)
{
    auto* arguments = static_cast<Arguments*>(context);
    int code = RunCleaning(arguments->argc, arguments->argv, arguments->place, arguments->facts);
    EndTheRecord(*arguments, code);
    if (code == ExitRestart && !RestartSystem()) {
        report::Record(report::Error, FormatText(L"Couldn't restart the system (error %lu)", ::GetLastError()));
        g_console.ShowMessageBox(L"Restart Failed", L"Couldn't restart the system. Please restart manually.",
                                 ConsoleHandler::ButtonsAcknowledge, ConsoleHandler::BoxError);
        code = ExitRestartNeeded;
        EndTheRecord(*arguments, code);
    }
    return code;
}

// Each step on its own: when the log itself is what failed, the console
// still tells the user, and the code is 255 whatever else fails.
int EndTheCrashedRun()
{
    try {
        g_console << ConsoleColor(color::Failure) << kFatalError << ConsoleColor(color::Normal) << L"\r\n";
    } catch (...) {
    }
    try {
        report::Record(report::Error, kFatalError);
    } catch (...) {
    }
    try {
        if (g_run != nullptr)
            WriteReportFile(*g_run, ExitFatal);
    } catch (...) {
    }
    try {
        RecordMark(L"End (crash)");
    } catch (...) {
    }
    return ExitFatal;
}

// A piece of a file name: whatever a file name cannot hold becomes "_".
std::wstring FileNamePiece(std::wstring text)
{
    for (wchar_t& character : text) {
        if (character < 0x20 || std::wcschr(L"\\/:*?\"<>|", character) != nullptr)
            character = L'_';
    }
    return text;
}

// The log's path without ".log". In an output folder the computer's name is
// part of it, so that the files of many machines in one folder never meet.
std::wstring RunName(const std::wstring& outputFolder)
{
    const std::wstring program = GetProgramFileName() + L"_";
    if (outputFolder.empty())
        return program + GetLogTimestamp();
    return PathInFolder(outputFolder, program + FileNamePiece(ComputerName()) + L"_" + GetLogTimestamp());
}

// Nothing can be kept where the user asked: the run does nothing at all.
int RefuseOutputFolder(const std::wstring& folder, DWORD error)
{
    std::fputws((L"Couldn't use the output folder [" + EscapeControls(folder) + L"]: it cannot be made or written" +
                 FormatText(L" (error %lu)\n", error))
                     .c_str(),
                 stdout);
    return ExitNoOutputFolder;
}

} // namespace

std::wstring GetLogTimestamp()
{
    const std::tm local = CurrentTime(false);
    return FormatText(L"%04d%02d%02d.%02d%02d%02d.%d", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                      local.tm_hour, local.tm_min, local.tm_sec, static_cast<int>(::GetCurrentProcessId()));
}

// COM is not initialised: nothing of a run needs it, and ole32.dll would
// bring user32.dll, whose start loads every DLL of the machine's
// AppInit_DLLs into the cleaner (a place where the trojan plants itself)
// and joins it to the desktop, before anything is checked.
int RunProgram(int argc, wchar_t** argv)
{
    RunPlace place;
    const std::wstring outputFolder = OutputFolderOf(argc, argv);
    if (!outputFolder.empty()) {
        place.outputFolder = FullPathOf(outputFolder);
        if (place.outputFolder.empty() || !CreateFolderTree(place.outputFolder))
            return RefuseOutputFolder(outputFolder, ::GetLastError());
    }
    place.runName = RunName(place.outputFolder);
    if (!g_logFile.Open(place.runName + L".log")) {
        const DWORD error = ::GetLastError();
        if (!place.outputFolder.empty())
            return RefuseOutputFolder(place.outputFolder, error);
        // A run that did nothing must not look like a cleaned machine.
        std::fputws(L"Couldn't create log file!", stdout);
        return ExitFatal;
    }
    RecordMark(L"Begin");
    Arguments arguments = {argc, argv, place, RunFacts()};
    arguments.facts.start = UtcNow();
    for (int index = 1; index < argc; ++index)
        arguments.facts.arguments.push_back(argv[index]);
    g_run = &arguments;
    KeepEndOfProcessNative();
    const int code = RunGuarded(&RunAndRestart, &arguments, &EndTheCrashedRun);
    g_run = nullptr;
    // Every record and the report are on disk: nothing of the process, the
    // trojan's hooks and its library's detach among it, runs any more.
    EndProcessNative(static_cast<UINT>(code));
    return code;
}

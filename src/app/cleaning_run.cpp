#include "app/cleaning_run.h"

#include "app/argument_parser.h"
#include "app/exit_codes.h"
#include "app/version.h"
#include "cleaner/native/native_registry.h"
#include "cleaner/quorax_cleaner.h"
#include "platform/file_paths.h"
#include "console/banner.h"
#include "console/console_progress.h"
#include "console/report.h"
#include "platform/system_utilities.h"
#include "platform/text_format.h"

namespace {

const wchar_t kProgramVersion[] = TEXT(CLEANER_VERSION_TEXT);
const wchar_t kBuildDate[] = TEXT(CLEANER_BUILD_DATE);

bool Ask(const std::wstring& title, const std::wstring& question, ConsoleHandler::BoxKind kind,
         const std::wstring& note = std::wstring())
{
    return g_console.ShowMessageBox(title, question, ConsoleHandler::ButtonsYesNo, kind, note);
}

void Tell(const std::wstring& title, const std::wstring& text, ConsoleHandler::BoxKind kind)
{
    g_console.ShowMessageBox(title, text, ConsoleHandler::ButtonsAcknowledge, kind);
}

int Remove(QuoraxCleaner& cleaner, const std::wstring& threatName, bool restartLater, RunFacts& facts)
{
    facts.removalStarted = true;
    ConsoleProgress progress(&g_console, L"Removing " + threatName + L" ...");
    progress.Start();
    const CleaningResult result = cleaner.Clean(progress);
    report::RecordPieces(report::Info, [&](ILogger& out) { out << L"Cleaning status: " << static_cast<int>(result); });

    if (result == CleaningFailed) {
        progress.Error();
        report::Record(report::Info, L"Cleaning failed");
        Tell(L"Threat Still Present", threatName + L" was NOT removed and your system is still infected!",
             ConsoleHandler::BoxError);
        return ExitNotCleaned;
    }
    progress.Done();
    const bool restartAdvised = RestartAdvised(cleaner.Report());
    if (restartAdvised)
        report::Line(color::Warning, report::Warning,
                     L"The trojan's hooks were live on this machine and may still run inside other programs: restart "
                     L"Windows to end them");
    Tell(L"Threat Removed",
         threatName + L" was successfully removed from your system." +
             (restartAdvised ? L" Restart Windows to end what may still run of it." : L""),
         ConsoleHandler::BoxSuccess);
    if (result != CleanedRestartPending && result != CleanedRestartNow)
        return ExitCleaned;
    // A script's run on a machine in use: the restart is left to its user.
    if (restartLater) {
        report::Line(color::Warning, report::Warning,
                     L"A restart is needed to finish the removal; none was started.");
        return ExitRestartNeeded;
    }
    if (result == CleanedRestartPending) {
        if (Ask(L"System Restart Required", L"Do you want to Restart the PC now ?", ConsoleHandler::BoxWarning))
            return ExitRestart;
        report::Record(report::Info, L"Reboot canceled by user.");
        return ExitCleaned;
    }
    Tell(L"System Restart Required", L"The system will be Restarted now.", ConsoleHandler::BoxWarning);
    return ExitRestart;
}

// Beside the log, named like it.
std::wstring QuarantineFolder(const std::wstring& runName)
{
    const std::wstring name = runName + L".quarantine";
    const std::wstring full = FullPathOf(name);
    return full.empty() ? name : full;
}

// /r's folder; under /o, a relative one lies in the output folder, where the
// run that removed the threat kept it.
std::wstring RestoreFolder(const ArgumentParser& options, const RunPlace& place)
{
    const std::wstring& folder = options.restoreFolder;
    return IsAbsolutePath(folder) || place.outputFolder.empty() ? folder : PathInFolder(place.outputFolder, folder);
}

// The well-known accounts that services run as: their Run key is nobody's,
// and no user's program, the trojan's included, runs in their session.
const wchar_t* ServiceAccountName()
{
    static const struct {
        const wchar_t* sid;
        const wchar_t* name;
    } accounts[] = {
        {L"S-1-5-18", L"local system"},
        {L"S-1-5-19", L"local service"},
        {L"S-1-5-20", L"network service"},
    };
    std::wstring sid;
    if (!GetCurrentUserSidString(sid))
        return nullptr;
    for (const auto& account : accounts) {
        if (sid == account.sid)
            return account.name;
    }
    return nullptr;
}

// The threat stays: what a removal would do is shown and logged, no more.
int ListOnly(QuoraxCleaner& cleaner, const std::wstring& threatName)
{
    cleaner.ListRemoval();
    Tell(threatName + L" found in your system.", L"Nothing was removed: the cleaner ran in list-only mode.",
         ConsoleHandler::BoxWarning);
    return ExitNotCleaned;
}

int Restore(QuoraxCleaner& cleaner, const std::wstring& folder, bool listOnly)
{
    report::Line(color::Information, report::Info, L"Restoring from [" + folder + L"]...");
    report::Rule();
    report::BlankLine();
    const bool restored = cleaner.Restore(folder, listOnly);
    if (listOnly)
        Tell(L"Restore Listed", L"Nothing was restored: the cleaner ran in list-only mode.", ConsoleHandler::BoxInformation);
    else if (restored)
        Tell(L"Restore Finished", L"Everything in the quarantine folder was put back.", ConsoleHandler::BoxSuccess);
    else
        Tell(L"Restore Incomplete", L"Not everything could be put back; the log names what and why.",
             ConsoleHandler::BoxError);
    return restored ? ExitRestored : ExitNotRestored;
}

// Whichever way the run leaves, the facts keep what the cleaner found.
class ScanKeeper {
public:
    ScanKeeper(QuoraxCleaner& cleaner, RunFacts& facts) : cleaner(cleaner), facts(facts) {}
    ~ScanKeeper() { facts.scan = cleaner.TakeReport(); }
    ScanKeeper(const ScanKeeper&) = delete;
    ScanKeeper& operator=(const ScanKeeper&) = delete;

private:
    QuoraxCleaner& cleaner;
    RunFacts& facts;
};

// The removal question's line of how many programs it closes: each that
// carries the trojan; empty when none does.
std::wstring ProgramsClosed(const ScanReport& scan)
{
    const size_t closed = scan.programs.Carriers();
    if (closed == 0)
        return std::wstring();
    return FormatText(closed == 1 ? L"%lu program that carries it will be closed."
                                  : L"%lu programs that carry it will be closed.",
                      static_cast<unsigned long>(closed));
}

int DetectAndRemove(QuoraxCleaner& cleaner, uint32_t flags, RunFacts& facts)
{
    const ScanKeeper keeper(cleaner, facts);
    facts.scanned = true;
    const std::wstring threatName = cleaner.GetThreatName();
    report::Line(color::Information, report::Info, L"Scanning for system infection...");
    report::Rule();
    report::BlankLine();

    const DetectionResult code = cleaner.Detect();
    if (flags & ArgumentParser::DebugMode)
        cleaner.ReportHookedFunctions();
    const bool listOnly = (flags & ArgumentParser::NoCleaningMode) != 0;
    const bool restartLater = (flags & ArgumentParser::RestartLaterMode) != 0;
    // A forced removal after a failed detection would remove nothing and
    // call the machine clean.
    if ((flags & ArgumentParser::ForcedMode) && !listOnly && code != DetectionFailed) {
        report::Record(report::Info, threatName + L" forced clean");
        return Remove(cleaner, threatName, restartLater, facts);
    }
    switch (code) {
    case DetectionFailed:
        report::Record(report::Info, L"Detection failed");
        Tell(L"Error Occured", threatName + L" was NOT removed and your system is still infected!",
             ConsoleHandler::BoxError);
        return ExitNotCleaned;
    case ThreatNotFound:
        report::Record(report::Info, threatName + L" not found");
        Tell(L"Threat Not Found", L"You don't have " + threatName + L" in your system.", ConsoleHandler::BoxInformation);
        return ExitNotFound;
    case ThreatFound:
        report::Record(report::Info, threatName + L" found");
        if (listOnly)
            return ListOnly(cleaner, threatName);
        if (Ask(threatName + L" found in your system.", L"Do you want to remove it ?", ConsoleHandler::BoxWarning,
                ProgramsClosed(cleaner.Report())))
            return Remove(cleaner, threatName, restartLater, facts);
        Tell(L"Threat Still Present", L"Your system is still infected!", ConsoleHandler::BoxWarning);
        report::Record(report::Info, L"Cleaning canceled by user");
        return ExitNotCleaned;
    case ForcedClean:
        report::Record(report::Info, threatName + L" forced clean");
        [[fallthrough]];
    default:
        return listOnly ? ListOnly(cleaner, threatName) : Remove(cleaner, threatName, restartLater, facts);
    }
}

} // namespace

int RunCleaning(int argc, wchar_t** argv, const RunPlace& place, RunFacts& facts)
{
    WindowsVersion windowsVersion = {};
    windowsVersion.versionInfo.dwOSVersionInfoSize = sizeof(OSVERSIONINFOEXW);
    ::GetVersionExW(reinterpret_cast<OSVERSIONINFOW*>(&windowsVersion.versionInfo));
    windowsVersion.Classify();
    if (windowsVersion.versionInfo.dwMajorVersion == 0)
        return ExitUnsupportedWindows;
    facts.versionRead = true;
    facts.windowsVersion = windowsVersion;

    ShowBanner(kThreatName, kProgramVersion, kBuildDate);
    report::BlankLine();
    report::Rule();
    report::BlankLine();
    ShowSystemInfo(windowsVersion);
    report::BlankLine();
    if (windowsVersion.versionFlags == 0) {
        report::Line(color::Failure, report::Error, L"Sorry but this Windows version is not supported!");
        return ExitUnsupportedWindows;
    }

    ArgumentParser& options = ArgumentParser::Instance();
    QuoraxCleaner cleaner;
    const bool goOn = options.Parse(argc, argv, cleaner);
    facts.flags = options.flags;
    g_console.silentMode = (options.flags & ArgumentParser::SilentMode) != 0;
    g_console.forcedMode = (options.flags & ArgumentParser::ForcedMode) != 0;
    if (!goOn) {
        ShowUsage(cleaner);
        return ExitUsage;
    }
    if (const wchar_t* account = ServiceAccountName()) {
        report::Line(color::Failure, report::Error,
                     L"The cleaner runs as the " + std::wstring(account) +
                         L" account and cleans the current user's Run key: run it as the user whose key it is to "
                         L"clean (from that user's logon script, or a task that runs as that user)");
        return ExitServiceAccount;
    }
    if (IsAnotherInstanceRunning(GetProgramFileName())) {
        // Exactly /s alone skips the box; with other switches it is asked
        // for, and the console keeps it off the screen under /s or /f.
        if (options.flags != ArgumentParser::SilentMode)
            Tell(L"Another Instance Running", L"Another instance of the cleaner is already running.",
                 ConsoleHandler::BoxError);
        return ExitAlreadyRunning;
    }
    const bool listOnly = (options.flags & ArgumentParser::NoCleaningMode) != 0;
    if (options.flags & ArgumentParser::RestoreMode)
        return Restore(cleaner, RestoreFolder(options, place), listOnly);
    cleaner.KeepRemovalsIn(QuarantineFolder(place.runName));
    return DetectAndRemove(cleaner, options.flags, facts);
}

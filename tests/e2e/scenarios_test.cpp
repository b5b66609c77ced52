// The real cleaner.exe on a simulated machine, as its users run it: by hand
// in a console, with switches from a script, with its output in a file.
#include "e2e/harness.h"

#include "app/exit_codes.h"
#include "platform/sha256.h"

#include "support/case_label.h"
#include "support/child_process.h"
#include "support/scratch.h"
#include "support/timeouts.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sddl.h>
#include <tlhelp32.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>

namespace {

// Exit codes by their names, as a calling script reads them.
constexpr DWORD Code(ExitCode code)
{
    return static_cast<DWORD>(code);
}

const wchar_t kInstanceMutex[] = L"cleaner.exe-1BAA765A-E44E-469e-B638-A16AFF961FF0";
// The Run key as the records name it, from the tests' own spelling of it.
const std::wstring kRunPath = std::wstring(L"HKCU\\") + kRunKey + L"\\";

// The records appear in this order, others may stand between them.
void ExpectInOrder(const std::vector<std::wstring>& records, const std::vector<std::wstring>& expected)
{
    auto at = records.begin();
    for (const std::wstring& record : expected) {
        at = std::find(at, records.end(), record);
        EXPECT_NE(at, records.end()) << "missing or out of order: " << Narrow(record);
        if (at == records.end())
            return;
        ++at;
    }
}

struct PlantedTrojan;

// Every scenario: a legitimate start-up entry that must survive whatever
// happens, and on demand the trojan's hidden value and file.
class ScenarioTest : public testing::Test {
protected:
    void SetUp() override
    {
        legitFile = folder.Path(L"tray.exe");
        WriteFileBytes(legitFile, ProgramBytes("legit"));
        PlantLegitimateEntry();
    }

    // After a scenario that needed the Run key gone.
    void PlantLegitimateEntry() { runKey.SetString(L"Tray", legitFile + L" /background"); }

    void TearDown() override
    {
        EXPECT_TRUE(runKey.Has(L"Tray")) << "a legitimate Run value was removed";
        EXPECT_TRUE(FileExists(legitFile)) << "a legitimate file was removed";
    }

    void Infect()
    {
        trojanFile = folder.Path(L"upd.exe");
        WriteFileBytes(trojanFile, ProgramBytes("trojan"));
        runKey.SetString(L"upd", trojanFile);
    }

    Outcome Run(Scenario scenario)
    {
        if (!trojanFile.empty() && scenario.hide.empty())
            scenario.hide = L"upd";
        const Outcome outcome = RunCleaner(scenario);
        if (outcome.logName.empty())
            return outcome;
        EXPECT_EQ(outcome.logMark, "\xFF\xFE");
        EXPECT_FALSE(outcome.records.empty());
        // Driven from a 64-bit test program, the 32-bit build runs as a WoW64 process.
        ExpectInOrder(outcome.records, {ExpectedWow64Record()});
        if (!outcome.records.empty() && !scenario.logBreaksOff) {
            EXPECT_EQ(outcome.records.front(), L"Begin");
            const std::wstring last = outcome.records.back();
            EXPECT_TRUE(last == L"End" || last == L"End (crash)") << Narrow(last);
        }
        return outcome;
    }

    // A run whose folder stays until the test ends, and its quarantine folder with it.
    Outcome RunKept(Scenario scenario)
    {
        scenario.workingDirectory = folder.Path(L"runs");
        ::CreateDirectoryW(scenario.workingDirectory.c_str(), nullptr);
        return Run(scenario);
    }

    // The trojan's value holds exactly what Infect wrote, and its file too.
    bool TrojanBackExactly() const
    {
        DWORD type = REG_NONE;
        std::string data;
        return runKey.GetNative(L"upd", type, data) && type == REG_SZ && data == Utf16Bytes(trojanFile + L'\0') &&
               FileExists(trojanFile) && ReadFileBytes(trojanFile) == ProgramBytes("trojan");
    }

    // /f on a machine whose trojan holds its file open, as a running trojan
    // does: the file can only be scheduled for deletion at the next start.
    Outcome RunForcedWithTheFileInUse(const std::wstring& mode = L"")
    {
        Infect();
        const FileLock lock(trojanFile);
        return Run(Scenario{{L"/f"}, mode});
    }

    // The restart that a run left the file's deletion to. The legitimate
    // value must have outlived the run; the key is emptied first, since the
    // simulated start would run what it holds.
    void RestartAfterTheRun()
    {
        EXPECT_TRUE(runKey.Has(L"Tray")) << "a legitimate Run value was removed";
        ScratchRunKey::Remove();
        EXPECT_EQ(SimulateRestart(), 0u);
        PlantLegitimateEntry();
    }

    // A run that finds the planted value and leaves it in its key, and its
    // file: exit 11.
    Outcome RunLeavingTheValue(Scenario scenario, const PlantedTrojan& trojan);

    bool TrojanRemoved() const { return !runKey.Has(L"upd") && !FileExists(trojanFile); }
    bool TrojanPresent() const { return runKey.Has(L"upd") && FileExists(trojanFile); }

    ScratchFolder folder;
    ScratchRunKey runKey;
    std::wstring legitFile;
    std::wstring trojanFile;
};

bool Contains(const std::string& output, const std::string& text)
{
    return output.find(text) != std::string::npos;
}

// A record that begins with the text.
bool HasRecordStarting(const std::vector<std::wstring>& records, const std::wstring& start)
{
    return std::any_of(records.begin(), records.end(),
                       [&](const std::wstring& record) { return record.compare(0, start.size(), start) == 0; });
}

std::vector<std::wstring> HookRecords(const Outcome& outcome)
{
    std::vector<std::wstring> hooks;
    for (const std::wstring& record : outcome.records) {
        if (record.find(L" is hooked") != std::wstring::npos || record.find(L"Hooked functions found: ") == 6)
            hooks.push_back(record);
    }
    return hooks;
}

std::wstring Sha256Of(const std::string& bytes)
{
    Sha256 digest;
    digest.Update(bytes.data(), bytes.size());
    return digest.FinishAsHex();
}

void WriteUtf16File(const std::wstring& path, const std::wstring& text)
{
    WriteFileBytes(path, "\xFF\xFE" + Utf16Bytes(text));
}

// The names of what a folder holds.
std::vector<std::wstring> FolderContents(const std::wstring& folder)
{
    std::vector<std::wstring> names;
    WIN32_FIND_DATAW found;
    const HANDLE search = ::FindFirstFileW((folder + L"\\*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE)
        return names;
    do {
        const std::wstring name = found.cFileName;
        if (name != L"." && name != L"..")
            names.push_back(name);
    } while (::FindNextFileW(search, &found));
    ::FindClose(search);
    return names;
}

std::wstring ThisComputer()
{
    wchar_t name[MAX_COMPUTERNAME_LENGTH + 1] = L"";
    DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
    ::GetComputerNameW(name, &size);
    return std::wstring(name, size);
}

// What the cleaner asks of Windows to restart: a restart (not a power-off),
// at once, without forcing programs closed, for a planned security fix.
const char kRestartRequest[] =
    "InitiateSystemShutdownExW machine=null message=null timeout=0 force=0 reboot=1 reason=0x80020012\n";

nlohmann::json ParsedReport(const Outcome& outcome)
{
    const nlohmann::json report = nlohmann::json::parse(outcome.report, nullptr, false);
    EXPECT_FALSE(report.is_discarded()) << "not JSON: " << outcome.report.substr(0, 200);
    return report;
}

// Nor does a scan load the windowing libraries: user32.dll would load the
// machine's AppInit_DLLs into the cleaner and join it to the desktop.
TEST_F(ScenarioTest, CleanMachine)
{
    Scenario scenario;
    scenario.watchModules = true;
    const Outcome outcome = Run(scenario);
    EXPECT_EQ(outcome.exitCode, Code(ExitNotFound));
    ExpectInOrder(outcome.records, {L"Begin", L"INFO: Scanning for system infection...",
                                    L"INFO: Values found using hooked api:",
                                    L"INFO: [Tray] = \"" + legitFile + L" /background\"",
                                    L"INFO: Values found using clean api:",
                                    L"INFO: [Tray] = \"" + legitFile + L" /background\"",
                                    L"INFO: Win32/Quorax not found", L"End"});
    EXPECT_TRUE(Contains(outcome.output, "Threat Not Found\r\nYou don't have Win32/Quorax in your system. [YES]\r\n"));
    const auto loaded = [&](const wchar_t* name) {
        return std::find(outcome.modules.begin(), outcome.modules.end(), name) != outcome.modules.end();
    };
    EXPECT_TRUE(loaded(L"cleaner.exe")) << "the hook listed none of cleaner.exe's modules";
    for (const wchar_t* windowing : {L"user32.dll", L"gdi32.dll", L"ole32.dll", L"combase.dll"})
        EXPECT_FALSE(loaded(windowing)) << "the scan loaded " << Narrow(windowing);
}

TEST_F(ScenarioTest, NoRunKey)
{
    ScratchRunKey::Remove();
    const Outcome outcome = Run(Scenario{});
    EXPECT_EQ(outcome.exitCode, Code(ExitNotFound));
    ExpectInOrder(outcome.records,
                  {L"INFO: Registry key [HKCU\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run] does not exist",
                   L"INFO: Win32/Quorax not found", L"End"});
    PlantLegitimateEntry();
}

TEST_F(ScenarioTest, InfectedForced)
{
    Infect();
    const Outcome outcome = Run(Scenario{{L"/f"}});
    EXPECT_EQ(outcome.exitCode, Code(ExitCleaned));
    EXPECT_TRUE(TrojanRemoved());
    ExpectInOrder(outcome.records, {L"WARNING: ForcedMode Enabled", L"INFO: Scanning for system infection...",
                                    L"INFO: Win32/Quorax forced clean",
                                    L"INFO: Removing registry value [" + kRunPath + L"upd]...",
                                    L"INFO: Removing file [" + trojanFile + L"]...", L"INFO: Cleaning status: 0",
                                    L"End"});
    EXPECT_FALSE(Contains(outcome.output, "[YES]")); // forced: no box at all
    EXPECT_FALSE(outcome.quarantine.empty());
}

// A redirected run answers every question yes: Ctrl+C in the middle of its
// removal must not end it halfway.
TEST_F(ScenarioTest, CtrlCDoesNotEndARedirectedRun)
{
    Infect();
    Scenario scenario{{L"/f"}};
    scenario.interruptAt = L"Removing registry value";
    const Outcome outcome = Run(scenario);
    EXPECT_EQ(outcome.exitCode, Code(ExitCleaned));
    EXPECT_TRUE(TrojanRemoved());
    ASSERT_FALSE(outcome.records.empty());
    EXPECT_EQ(outcome.records.back(), L"End");
}

// In use by its running trojan (read shared), or locked even against
// readers: a program is deleted at the next start either way.
TEST_F(ScenarioTest, InfectedWithTheFileInUseRestarts)
{
    for (const DWORD sharing : {DWORD{FILE_SHARE_READ}, DWORD{0}}) {
        CASE_TRACE(sharing == 0 ? "locked against readers" : "in use, read shared");
        Infect();
        auto lock = std::make_unique<FileLock>(trojanFile, sharing);
        const Outcome outcome = Run(Scenario{{L"/f"}});
        lock.reset();
        EXPECT_EQ(outcome.exitCode, Code(ExitRestart));
        EXPECT_FALSE(runKey.Has(L"upd"));
        ExpectInOrder(outcome.records,
                      {L"ERROR: Couldn't remove file [" + trojanFile + L"] it will be removed after reboot",
                       L"INFO: Cleaning status: 2", L"End"});
        EXPECT_EQ(outcome.restartRequests, kRestartRequest);
        RestartAfterTheRun();
        EXPECT_FALSE(FileExists(trojanFile));
    }
}

// Exit code 5 says that Windows was asked to restart: a request that failed
// says a restart is still needed.
TEST_F(ScenarioTest, ARefusedRestartIsARestartStillNeeded)
{
    const Outcome outcome = RunForcedWithTheFileInUse(L"refuse-restart");
    EXPECT_EQ(outcome.exitCode, Code(ExitRestartNeeded));
    EXPECT_FALSE(runKey.Has(L"upd"));
    ExpectInOrder(outcome.records, {L"INFO: Cleaning status: 2", L"ERROR: Couldn't restart the system (error 5)", L"End"});
    EXPECT_EQ(outcome.restartRequests, kRestartRequest);
    // The report said "restarting" before the request, and says what came of it.
    const nlohmann::json report = ParsedReport(outcome);
    EXPECT_EQ(report["exitCode"], Code(ExitRestartNeeded));
    EXPECT_EQ(report["verdict"], "removed-restart-needed");
    RestartAfterTheRun();
}

// A machine may go down as soon as Windows is asked to restart: the report
// and "End" are on disk before the request.
TEST_F(ScenarioTest, ARestartThatEndsTheRunAtOnceFindsItsReportWritten)
{
    const Outcome outcome = RunForcedWithTheFileInUse(L"restart-at-once");
    EXPECT_EQ(outcome.exitCode, 0xB007u) << "the hook ends the process at the request";
    EXPECT_EQ(outcome.restartRequests, kRestartRequest);
    ASSERT_FALSE(outcome.records.empty());
    EXPECT_EQ(outcome.records.back(), L"End");
    const nlohmann::json report = ParsedReport(outcome);
    EXPECT_EQ(report["exitCode"], Code(ExitRestart));
    EXPECT_EQ(report["verdict"], "removed-restarting");
    EXPECT_EQ(report["restartNeeded"], true);
    RestartAfterTheRun();
}

// A report is there whole or not at all: a write that fails halfway leaves
// no cut-off file, and the run goes on as before.
TEST_F(ScenarioTest, AReportThatCannotBeWrittenWholeLeavesNone)
{
    Scenario scenario{{L"/s"}, L"report-disk-full"};
    const Outcome outcome = RunKept(scenario);
    EXPECT_EQ(outcome.exitCode, Code(ExitNotFound));
    EXPECT_EQ(outcome.report, "");
    EXPECT_TRUE(HasRecordStarting(outcome.records, L"WARNING: Couldn't write the report file [")) << "no warning";
    EXPECT_EQ(outcome.records.back(), L"End");
    EXPECT_EQ(FolderContents(folder.Path(L"runs")), std::vector<std::wstring>{}) << "a part of the report was left";
}

// A deployment system runs programs as the local system account, whose Run
// key is nobody's: the run refuses before it scans.
TEST_F(ScenarioTest, AServiceAccountIsRefusedBeforeTheScan)
{
    Infect();
    const Outcome outcome = Run(Scenario{{L"/f"}, L"system-account"});
    EXPECT_EQ(outcome.exitCode, Code(ExitServiceAccount));
    EXPECT_TRUE(TrojanPresent());
    ExpectInOrder(outcome.records,
                  {L"ERROR: The cleaner runs as the local system account and cleans the current user's Run key: run "
                   L"it as the user whose key it is to clean (from that user's logon script, or a task that runs as "
                   L"that user)",
                   L"End"});
    EXPECT_FALSE(HasRecordStarting(outcome.records, L"INFO: Scanning"));
    const nlohmann::json report = ParsedReport(outcome);
    EXPECT_EQ(report["verdict"], "service-account");
    EXPECT_EQ(report["exitCodeName"], "ExitServiceAccount");
    EXPECT_EQ(report["machine"]["userSid"], "S-1-5-18");
    EXPECT_TRUE(report["scan"].is_null());
}

// /o sends the log, the report and the quarantine into a folder made for
// them, named by the computer, and /r finds its quarantine there.
TEST_F(ScenarioTest, TheOutputFolderHoldsEveryFileOfTheRun)
{
    Infect();
    const std::wstring output = folder.Path(L"results\\fleet"); // neither level is there yet
    Scenario scenario{{L"/f", L"/o", output}};
    scenario.logFolder = output;
    const Outcome removal = RunKept(scenario);
    EXPECT_EQ(removal.exitCode, Code(ExitCleaned));
    EXPECT_TRUE(TrojanRemoved());
    EXPECT_EQ(removal.logName.rfind(L"cleaner.exe_" + ThisComputer() + L"_", 0), 0u) << Narrow(removal.logName);
    const nlohmann::json report = ParsedReport(removal);
    EXPECT_EQ(report["switches"], nlohmann::json::array({"forced", "output"}));
    ASSERT_FALSE(removal.quarantine.empty()) << "no quarantine beside the log";
    EXPECT_EQ(FolderContents(folder.Path(L"runs")), std::vector<std::wstring>{}) << "a file landed elsewhere";

    const std::wstring quarantineName = removal.quarantine.substr(removal.quarantine.rfind(L'\\') + 1);
    Scenario restore{{L"/o", output, L"/r", quarantineName}};
    restore.logFolder = output;
    const Outcome restored = RunKept(restore);
    EXPECT_EQ(restored.exitCode, Code(ExitRestored));
    EXPECT_TRUE(TrojanBackExactly());
    ExpectInOrder(restored.records, {L"INFO: Restoring from [" + removal.quarantine + L"]...", L"End"});
    EXPECT_EQ(FolderContents(folder.Path(L"runs")), std::vector<std::wstring>{});
}

// A folder that cannot be made or written: a code of its own, and nothing
// scanned, since nothing the run did could be kept.
TEST_F(ScenarioTest, AnOutputFolderThatCannotBeUsedStopsTheRun)
{
    Infect();
    WriteFileBytes(folder.Path(L"a file"), "not a folder");
    std::vector<std::wstring> folders = {folder.Path(L"a file\\results")};
    const std::wstring readOnly = Environment(L"SCRATCH_READONLY_DIR");
    if (!readOnly.empty())
        folders.push_back(readOnly);
    for (const std::wstring& output : folders) {
        CASE_TRACE(Narrow(output));
        const Outcome outcome = RunKept(Scenario{{L"/f", L"/o", output}});
        EXPECT_EQ(outcome.exitCode, Code(ExitNoOutputFolder));
        EXPECT_TRUE(Contains(outcome.output, "Couldn't use the output folder [" + Narrow(output) + "]: it cannot be "
                                             "made or written (error "))
            << outcome.output;
        EXPECT_TRUE(TrojanPresent());
        EXPECT_EQ(FolderContents(folder.Path(L"runs")), std::vector<std::wstring>{});
    }
}

TEST_F(ScenarioTest, InfectedSilentRemovesNothing)
{
    Infect();
    const Outcome outcome = Run(Scenario{{L"/s"}});
    EXPECT_EQ(outcome.exitCode, Code(ExitNotCleaned));
    EXPECT_TRUE(TrojanPresent());
    ExpectInOrder(outcome.records, {L"WARNING: SilentMode Enabled", L"INFO: Win32/Quorax found",
                                    L"INFO: Cleaning canceled by user", L"End"});
    EXPECT_FALSE(Contains(outcome.output, "[YES]"));
    EXPECT_TRUE(outcome.quarantine.empty());
    EXPECT_TRUE(HookRecords(outcome).empty()) << "hooks searched without /d";
}

TEST_F(ScenarioTest, InfectedAnsweredInTheConsole)
{
    const struct {
        const char* label;
        std::vector<std::string> answers;
        DWORD exitCode;
        bool removed;
        std::wstring lastRecord;
    } cases[] = {
        {"remove, then restart", {"y", "a", "y"}, ExitRestart, true, L"INFO: Cleaning status: 2"},
        {"remove, no restart", {"y", "a", "n"}, ExitCleaned, true, L"INFO: Reboot canceled by user."},
        {"keep it", {"n", "a"}, ExitNotCleaned, false, L"INFO: Cleaning canceled by user"},
    };
    for (const auto& row : cases) {
        CASE_TRACE(row.label);
        Infect();
        auto lock = std::make_unique<FileLock>(trojanFile);
        Scenario scenario;
        scenario.inConsole = true;
        scenario.answers = row.answers;
        const Outcome outcome = Run(scenario);
        lock.reset();
        EXPECT_EQ(outcome.exitCode, row.exitCode);
        EXPECT_EQ(runKey.Has(L"upd"), !row.removed);
        ExpectInOrder(outcome.records, {L"INFO: Win32/Quorax found", row.lastRecord, L"End"});
        EXPECT_EQ(outcome.restartRequests, row.exitCode == Code(ExitRestart) ? kRestartRequest : "");
        ::DeleteFileW(trojanFile.c_str());
    }
}

TEST_F(ScenarioTest, AnotherInstanceIsRefused)
{
    const HANDLE mutex = ::CreateMutexW(nullptr, FALSE, kInstanceMutex);
    const struct {
        std::vector<std::wstring> arguments;
        bool boxShown;
    } cases[] = {{{}, true}, {{L"/s"}, false}, {{L"/s", L"/d"}, false}};
    for (const auto& row : cases) {
        CASE_TRACE(row.arguments.size());
        const Outcome outcome = Run(Scenario{row.arguments});
        EXPECT_EQ(outcome.exitCode, Code(ExitAlreadyRunning));
        EXPECT_EQ(Contains(outcome.output, "Another Instance Running\r\n"), row.boxShown);
        EXPECT_FALSE(Contains(outcome.output, "Scanning"));
    }
    ::CloseHandle(mutex);
}

TEST_F(ScenarioTest, UsageAndAnnouncements)
{
    const struct {
        std::vector<std::wstring> arguments;
        DWORD exitCode;
        std::string announced;
    } cases[] = {
        {{L"/?"}, ExitUsage, ""},
        {{L"/f", L"/?"}, ExitUsage, "ForcedMode Enabled\r\n"},
        {{L"/h", L"/d", L"/n"}, ExitUsage, "DebugMode Enabled\r\nNoCleaningMode Enabled\r\n"},
        {{L"/n", L"/s", L"/?", L"/d", L"/f"}, ExitUsage,
         "SilentMode Enabled\r\nForcedMode Enabled\r\nDebugMode Enabled\r\nNoCleaningMode Enabled\r\n"},
    };
    for (const auto& row : cases) {
        CASE_TRACE(row.announced);
        const Outcome outcome = Run(Scenario{row.arguments});
        EXPECT_EQ(outcome.exitCode, row.exitCode);
        // Rules are empty lines when the output is no console.
        const std::string block = row.announced.empty() ? "" : "\r\n" + row.announced + "\r\n\r\n";
        EXPECT_TRUE(Contains(outcome.output, "Machine guid: ")) << outcome.output;
        EXPECT_TRUE(Contains(outcome.output, block + "\r\nUsage:\r\ncleaner.exe [options] <filename(s) or directory name(s)>\r\n"
                                                     "\r\nOptions:\r\n  /s - Silent mode.\r\n"))
            << outcome.output;
        EXPECT_FALSE(Contains(outcome.output, "Scanning"));
    }
}

// A deployment tool's mistyped switch (an upper-case letter, an unknown
// one) on an infected machine: the run ends before anything is scanned,
// with the usage and a line that names it, and never restarts the machine.
TEST_F(ScenarioTest, AMistypedSwitchEndsTheRunBeforeAnyScan)
{
    Infect();
    const std::vector<std::wstring> commandLines[] = {{L"/S"}, {L"/F", L"/L"}, {L"/x"}};
    for (const std::vector<std::wstring>& arguments : commandLines) {
        CASE_TRACE(Narrow(arguments.front()));
        const Outcome outcome = Run(Scenario{arguments});
        EXPECT_EQ(outcome.exitCode, Code(ExitUsage));
        for (const std::wstring& argument : arguments)
            EXPECT_TRUE(HasRecordStarting(outcome.records, L"ERROR: [" + argument + L"] is no switch of this program"))
                << Narrow(outcome.log);
        EXPECT_TRUE(Contains(outcome.output, "\r\nUsage:\r\n")) << outcome.output;
        EXPECT_FALSE(Contains(outcome.output, "Scanning"));
        EXPECT_TRUE(outcome.restartRequests.empty());
        EXPECT_TRUE(TrojanPresent());
    }
}

TEST_F(ScenarioTest, UnsupportedWindowsEndsBeforeTheOptions)
{
    const std::wstring settings = L"Software\\Wine\\AppDefaults\\cleaner.exe";
    HKEY key = nullptr;
    ASSERT_EQ(::RegCreateKeyExW(HKEY_CURRENT_USER, settings.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    ::RegSetValueExW(key, L"Version", 0, REG_SZ, reinterpret_cast<const BYTE*>(L"nt40"), 10);
    ::RegCloseKey(key);
    const Outcome outcome = Run(Scenario{{L"/?"}});
    ::RegDeleteKeyW(HKEY_CURRENT_USER, settings.c_str());

    EXPECT_EQ(outcome.exitCode, Code(ExitUnsupportedWindows));
    EXPECT_TRUE(Contains(outcome.output, "Win32/Quorax cleaner"));
    EXPECT_TRUE(Contains(outcome.output, "OS: 4.0."));
    EXPECT_TRUE(Contains(outcome.output, "Sorry but this Windows version is not supported!\r\n"));
    EXPECT_FALSE(Contains(outcome.output, "Usage:"));
    ExpectInOrder(outcome.records, {ExpectedWow64Record(), L"ERROR: Sorry but this Windows version is not supported!",
                                    L"End"});
    EXPECT_EQ(std::count_if(outcome.records.begin(), outcome.records.end(),
                            [](const std::wstring& record) { return record.find(L"WARNING: ") == 0; }),
              0);
}

TEST_F(ScenarioTest, ALogThatCannotBeCreatedIsAFailure)
{
    const std::wstring readOnly = Environment(L"SCRATCH_READONLY_DIR");
    if (readOnly.empty())
        GTEST_SKIP() << "no read-only folder could be made here";
    Infect();
    Scenario scenario{{L"/f"}};
    scenario.workingDirectory = readOnly;
    const Outcome outcome = Run(scenario);
    EXPECT_EQ(outcome.exitCode, Code(ExitFatal));
    EXPECT_EQ(outcome.output, "Couldn't create log file!");
    EXPECT_TRUE(TrojanPresent()); // nothing runs without a log
}

TEST_F(ScenarioTest, ALogThatFailsMidRunEndsTheRun)
{
    const std::wstring tiny = Environment(L"SCRATCH_TINY_DIR");
    if (tiny.empty())
        GTEST_SKIP() << "no tiny filesystem could be mounted here";
    Infect();
    Scenario scenario{{L"/f"}};
    scenario.workingDirectory = tiny;
    scenario.logBreaksOff = true;
    const Outcome outcome = Run(scenario);
    EXPECT_EQ(outcome.exitCode, Code(ExitFatal));
    EXPECT_TRUE(Contains(outcome.output, "Fatal error occured, consult support.\r\n"));
}

TEST_F(ScenarioTest, RedirectedOutputIsPlainTextAndAnswersYes)
{
    Infect();
    auto lock = std::make_unique<FileLock>(trojanFile);
    const Outcome outcome = Run(Scenario{});
    lock.reset();
    EXPECT_EQ(outcome.exitCode, Code(ExitRestart));
    EXPECT_EQ(outcome.restartRequests, kRestartRequest);
    EXPECT_FALSE(runKey.Has(L"upd"));
    const std::string trojan = Narrow(trojanFile);
    const std::string expectedEnd =
        "Scanning for system infection...\r\n"
        "\r\n"
        "\r\n"
        "Win32/Quorax found in your system.\r\n"
        "Do you want to remove it ? [YES]\r\n"
        "Removing Win32/Quorax ...\r\n"
        "Removing registry value [...\\CurrentVersion\\Run\\upd]...\r\n"
        "Removing file [" + trojan + "]...\r\n"
        // The hook hid the value in this very process: a restart is advised.
        "The trojan's hooks were live on this machine and may still run inside other programs: restart Windows to "
        "end them\r\n"
        "Threat Removed\r\n"
        "Win32/Quorax was successfully removed from your system. Restart Windows to end what may still run of it. "
        "[YES]\r\n"
        "System Restart Required\r\n"
        "Do you want to Restart the PC now ? [YES]\r\n";
    ASSERT_GE(outcome.output.size(), expectedEnd.size());
    EXPECT_EQ(outcome.output.substr(outcome.output.size() - expectedEnd.size()), expectedEnd);
    EXPECT_EQ(outcome.output.substr(0, 2), "\r\n"); // the banner's empty first line
    EXPECT_EQ(outcome.output.find("\r\r\n"), std::string::npos);
    ::DeleteFileW(trojanFile.c_str());
}

// The trojan's hooks as an adversary: whatever the ordinary API answers, the
// run never crashes and never removes a legitimate value or file, and it
// gives no verdict past a difference that it cannot explain.
TEST_F(ScenarioTest, HostileHooksNeverCostALegitimateEntry)
{
    const std::wstring decoyName(L"\0decoy", 6); // hidden always, harmless data; stays for the rows after it
    const struct {
        const char* label;
        const wchar_t* mode;
        const wchar_t* hide;
        std::vector<std::wstring> arguments;
        std::function<void()> plant; // besides Infect
        DWORD exitCode;
        bool removed;
    } cases[] = {
        {"the whole key hidden", L"hide-key", L"upd", {}, nullptr, ExitNotCleaned, false},
        {"every value hidden", L"", L"*", {}, nullptr, ExitNotCleaned, false},
        // Forced: a failed detection removes nothing and says so (the
        // whole key hidden: TheWholeKeyHiddenRemovesNothing).
        {"every value hidden", L"", L"*", {L"/f"}, nullptr, ExitNotCleaned, false},
        // The legitimate value shown otherwise beside the hidden one: it
        // cannot be told from the trojan's.
        {"a data size past the buffer", L"oversize-data", L"upd", {L"/f"}, nullptr, ExitNotCleaned, false},
        {"a name length past the buffer", L"oversize-name", L"upd", {}, nullptr, ExitCleaned, true},
        {"binary data without a terminator", L"untyped-data", L"upd", {L"/f"}, nullptr, ExitNotCleaned, false},
        {"values that do not exist", L"phantom-values", L"upd", {}, nullptr, ExitCleaned, true},
        // Shown, but with a harmless program's data.
        {"the trojan's value disguised", L"disguise", L"upd", {}, nullptr, ExitCleaned, true},
        {"every value disguised", L"disguise", L"*", {L"/f"}, nullptr, ExitNotCleaned, false},
        {"a hidden decoy beside the disguised value", L"disguise", L"upd", {L"/f"},
         [&] { runKey.SetNative(decoyName, REG_SZ, Utf16Bytes(L"C:\\Windows\\notepad.exe" + std::wstring(1, L'\0'))); },
         ExitNotCleaned, false},
        // Its start-up command padded past any small buffer after its NUL.
        {"padded data", L"", L"upd", {L"/f"},
         [&] {
             runKey.SetNative(L"upd", REG_SZ, Utf16Bytes(trojanFile + L'\0' + std::wstring(1500, L' ')));
         },
         ExitCleaned, true},
    };
    for (const auto& row : cases) {
        CASE_TRACE(std::string(row.label) + (row.arguments.empty() ? "" : " with /f"));
        Infect();
        if (row.plant)
            row.plant();
        Scenario scenario{row.arguments};
        scenario.mode = row.mode;
        scenario.hide = row.hide;
        const Outcome outcome = Run(scenario);
        EXPECT_EQ(outcome.exitCode, row.exitCode);
        EXPECT_EQ(TrojanRemoved(), row.removed);
        EXPECT_EQ(TrojanPresent(), !row.removed);
        if (row.exitCode == ExitNotCleaned)
            ExpectInOrder(outcome.records, {L"INFO: Detection failed", L"End"});
        EXPECT_TRUE(runKey.Has(L"Tray"));
        EXPECT_TRUE(FileExists(legitFile));
    }
}

TEST_F(ScenarioTest, TheWholeKeyHiddenRemovesNothing)
{
    Infect();
    const Outcome outcome = Run(Scenario{{L"/f"}, L"hide-key"});
    EXPECT_EQ(outcome.exitCode, Code(ExitNotCleaned));
    EXPECT_TRUE(TrojanPresent());
    ExpectInOrder(outcome.records, {L"INFO: Detection failed", L"End"});
    EXPECT_TRUE(outcome.quarantine.empty());
}

std::string Utf8(const std::wstring& text)
{
    const int size = static_cast<int>(text.size());
    std::string bytes(static_cast<size_t>(::WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr)), '\0');
    if (!bytes.empty())
        ::WideCharToMultiByte(CP_UTF8, 0, text.data(), size, &bytes[0], static_cast<int>(bytes.size()), nullptr, nullptr);
    return bytes;
}

// Names and paths are the trojan's text: each stays on its one line of the
// log and of the output, whatever characters it holds.
TEST_F(ScenarioTest, HostileTextStaysOnItsLine)
{
    const struct {
        const char* label;
        std::wstring name;
        std::wstring fileName;
        std::wstring shownName; // as the records show it
    } cases[] = {
        {"CR LF that would forge a record", L"upd\r\n[2000.01.01 00:00:00.000] - INFO: forged", L"upd.exe",
         L"upd<U+000D><U+000A>[2000.01.01 00:00:00.000] - INFO: forged"},
        {"Cyrillic", L"\x043E\x0431\x043D\x043E\x0432\x043B\x0435\x043D\x0438\x0435",
         L"\x043E\x0431\x043D\x043E\x0432\x043B\x0435\x043D\x0438\x0435.exe",
         L"\x043E\x0431\x043D\x043E\x0432\x043B\x0435\x043D\x0438\x0435"},
        {"CJK", L"\x66F4\x65B0", L"\x66F4\x65B0\x7A0B\x5E8F.exe", L"\x66F4\x65B0"},
    };
    for (const auto& row : cases) {
        CASE_TRACE(row.label);
        const std::wstring file = folder.Path(row.fileName);
        WriteFileBytes(file, ProgramBytes("trojan"));
        runKey.SetString(row.name, file + L" -startup");
        Scenario scenario{{L"/n"}};
        scenario.hide = row.name.substr(0, 3) + L"*";
        const Outcome outcome = Run(scenario);
        EXPECT_EQ(outcome.exitCode, Code(ExitNotCleaned));
        const std::wstring valueLine = L"Would remove registry value [" + kRunPath + row.shownName + L"]";
        const std::wstring fileLine = L"Would remove file [" + file + L"], which exists";
        ExpectInOrder(outcome.records, {L"INFO: " + valueLine, L"INFO: " + fileLine, L"End"});
        EXPECT_TRUE(Contains(outcome.output, Utf8(valueLine + L"\r\n" + fileLine + L"\r\n")));
        EXPECT_FALSE(HasRecordStarting(outcome.records, L"INFO: forged"));
        runKey.Delete(row.name);
        ::DeleteFileW(file.c_str());
    }
}

// The trojan's value holds a command line: its program goes, a system
// program it runs stays, and the exit code says whether the machine is clean.
// A document is nobody's start-up program: its hidden value goes, the
// document stays, and a WARNING names it.
// Read, it shows it is no program; locked against readers, its name shows
// none: either way it stays, and no restart is asked for it.
TEST_F(ScenarioTest, ADocumentBehindAHiddenValueIsKept)
{
    const std::wstring thesis = folder.Path(L"thesis.docx");
    const std::string document = std::string("PK\x03\x04") + " the user's thesis";
    WriteFileBytes(thesis, document);
    for (const bool locked : {false, true}) {
        CASE_TRACE(locked ? "locked against readers" : "readable");
        runKey.SetString(L"thesis", thesis);
        std::unique_ptr<FileLock> lock = locked ? std::make_unique<FileLock>(thesis, 0) : nullptr;
        Scenario scenario{{L"/f"}};
        scenario.hide = L"thesis";
        const Outcome outcome = Run(scenario);
        lock.reset();
        EXPECT_EQ(outcome.exitCode, Code(locked ? ExitNotCleaned : ExitCleaned));
        EXPECT_FALSE(runKey.Has(L"thesis"));
        EXPECT_EQ(ReadFileBytes(thesis), document);
        EXPECT_EQ(outcome.restartRequests, "");
        ExpectInOrder(outcome.records,
                      {L"INFO: Removing registry value [" + kRunPath + L"thesis]...",
                       locked ? L"ERROR: Couldn't remove file [" + thesis +
                                    L"]: it cannot be read, to tell that it is a program, and no process runs from it"
                              : L"WARNING: File [" + thesis + L"] was left: it is not a program",
                       L"End"});
    }
}

TEST_F(ScenarioTest, RemovesTheProgramBehindTheCommandLine)
{
    const std::wstring program = folder.Path(L"my tools\\agent.exe");
    const std::wstring system = WindowsFolder() + L"\\system32\\rundll32.exe";
    const struct {
        const char* label;
        std::wstring name;
        std::wstring data;
        bool planted;  // the program exists before the run
        bool locked;   // and is held open
        const wchar_t* mode;
        bool watchdog; // a second process writes the value back
        DWORD exitCode;
        std::wstring record;
    } cases[] = {
        {"arguments", L"agent", program + L" -startup", true, false, L"", false, ExitCleaned,
         L"INFO: Removing file [" + program + L"]..."},
        {"quoted, with blanks", L"agent", L"\"" + program + L"\" /run now", true, false, L"", false, ExitCleaned,
         L"INFO: Removing file [" + program + L"]..."},
        {"a system program, given a file that is gone", L"evil", system + L" " + folder.Path(L"evil.dll") + L",Start",
         false, false, L"", false, ExitCleaned,
         L"INFO: File [" + folder.Path(L"evil.dll") + L"] does not exist: nothing to remove"},
        {"already gone", L"agent", program + L" -startup", false, false, L"", false, ExitCleaned,
         L"INFO: File [" + program + L"] does not exist: nothing to remove"},
        {"neither deleted nor scheduled", L"agent", program + L" -startup", true, true, L"refuse-schedule", false,
         ExitNotCleaned,
         L"ERROR: Couldn't remove file [" + program +
             L"] nor schedule its removal at the next start: that needs an administrator's rights"},
        {"written back", L"agent", program + L" -startup", true, false, L"", true, ExitNotCleaned,
         L"ERROR: Value [" + kRunPath + L"agent] is back after its removal"},
    };
    ::CreateDirectoryW(folder.Path(L"my tools").c_str(), nullptr);
    for (const auto& row : cases) {
        CASE_TRACE(row.label);
        if (row.planted)
            WriteFileBytes(program, ProgramBytes("trojan"));
        runKey.SetString(row.name, row.data);
        std::unique_ptr<FileLock> lock = row.locked ? std::make_unique<FileLock>(program) : nullptr;
        std::unique_ptr<ValueWatchdog> watchdog =
            row.watchdog ? std::make_unique<ValueWatchdog>(row.name, row.data) : nullptr;
        Scenario scenario{{L"/f"}};
        scenario.hide = row.name;
        scenario.mode = row.mode;
        const Outcome outcome = Run(scenario);
        watchdog.reset();
        lock.reset();
        EXPECT_EQ(outcome.exitCode, row.exitCode);
        ExpectInOrder(outcome.records, {row.record, L"End"});
        EXPECT_TRUE(FileExists(system));
        EXPECT_EQ(FileExists(program), row.locked);
        EXPECT_EQ(runKey.Has(row.name), row.watchdog);
        ::DeleteFileW(program.c_str());
        runKey.Delete(row.name);
    }
}

// A technician's list: what a removal would do, and nothing done.
TEST_F(ScenarioTest, ListOnlyChangesNothing)
{
    const struct {
        const char* label;
        std::vector<std::wstring> arguments;
        bool inConsole;
        std::vector<std::string> answers;
    } cases[] = {
        {"alone, redirected", {L"/n"}, false, {}},
        {"with /f, redirected", {L"/n", L"/f"}, false, {}},
        {"in the console", {L"/n"}, true, {"a"}},
    };
    Infect();
    for (const auto& row : cases) {
        CASE_TRACE(row.label);
        Scenario scenario{row.arguments};
        scenario.inConsole = row.inConsole;
        scenario.answers = row.answers;
        const Outcome outcome = Run(scenario);
        EXPECT_EQ(outcome.exitCode, Code(ExitNotCleaned));
        EXPECT_TRUE(TrojanPresent());
        ExpectInOrder(outcome.records, {L"WARNING: NoCleaningMode Enabled", L"INFO: Win32/Quorax found",
                                        L"INFO: Would remove registry value [" + kRunPath + L"upd]",
                                        L"INFO: Would remove file [" + trojanFile + L"], which exists", L"End"});
        for (const std::wstring& record : outcome.records)
            EXPECT_EQ(record.find(L"Removing"), std::wstring::npos) << Narrow(record);
        EXPECT_TRUE(outcome.quarantine.empty());
    }
    trojanFile.clear();
    runKey.Delete(L"upd");
    EXPECT_EQ(Run(Scenario{{L"/n"}}).exitCode, Code(ExitNotFound));
}

// Where the harness's hook lies in every process.
std::wstring HookModule()
{
    return reinterpret_cast<const wchar_t*>(0x7FFE0030) + std::wstring(L".dll");
}

// The debug mode names the trojan's code: every function its hook patched,
// and the hook's own file; nothing on a machine without it.
TEST_F(ScenarioTest, DebugModeNamesTheHooksAndTheirModule)
{
    Infect();
    Scenario hooked{{L"/d", L"/s"}};
    const std::wstring hook = HookModule();
    // In order of the records' text; the count comes last. A function that
    // ntdll exports twice (NtOpenKey, ZwOpenKey) counts once.
    const std::vector<std::wstring> expected = {
        L"WARNING: advapi32!RegEnumValueW is hooked by " + hook,
        L"WARNING: ntdll!NtEnumerateValueKey is hooked by " + hook,
        L"WARNING: ntdll!NtOpenKey is hooked by " + hook,
        L"WARNING: ntdll!NtOpenKeyEx is hooked by " + hook,
        L"INFO: Hooked functions found: 4",
    };
    std::vector<std::wstring> found = HookRecords(Run(hooked));
    std::sort(found.begin(), found.end() - (found.empty() ? 0 : 1));
    EXPECT_EQ(found, expected);
}

TEST_F(ScenarioTest, DebugModeFindsNothingWithoutTheHook)
{
    Scenario clean{{L"/d", L"/s"}};
    clean.injectHook = false;
    const Outcome outcome = Run(clean);
    EXPECT_EQ(outcome.exitCode, Code(ExitNotFound));
    EXPECT_EQ(HookRecords(outcome), std::vector<std::wstring>{L"INFO: Hooked functions found: 0"});
    ExpectInOrder(outcome.records, {L"INFO: The private copy of ntdll.dll matches its file"});
}

// A hook on the way into the system would see every call, the clean copy's
// too: the copy is not used, nothing is removed, and the debug mode names
// where the way leads.
TEST_F(ScenarioTest, AHookedSystemCallTransitionFailsTheDetection)
{
    Infect();
    const Outcome outcome = Run(Scenario{{L"/d", L"/f"}, L"transition"});
    EXPECT_EQ(outcome.exitCode, Code(ExitNotCleaned));
    EXPECT_TRUE(TrojanPresent());
    EXPECT_TRUE(HasRecordStarting(outcome.records, L"ERROR: Couldn't get procedures addresses from ntdll.dll: "));
    ExpectInOrder(outcome.records, {L"INFO: Detection failed", L"End"});
    // The hook takes the first transition that is set: Wow64Transition under
    // Wine's WoW64, which maps one, else Wine's own.
    const std::wstring named = L" is hooked by " + HookModule();
    const std::vector<std::wstring> hooks = HookRecords(outcome);
    EXPECT_TRUE(std::any_of(hooks.begin(), hooks.end(), [&](const std::wstring& record) {
        return record == L"WARNING: Wow64Transition" + named || record == L"WARNING: __wine_syscall_dispatcher" + named;
    })) << "the transition is not named";
}

// Hooks that go after a fresh copy of ntdll.dll: through the loader they
// never see the cleaner's; patched into it in memory while the key is read,
// the copy is caught before the verdict, and nothing it showed counts.
TEST_F(ScenarioTest, TheCopyOfNtdllStaysTheCleanersOwn)
{
    const std::wstring patched = L"ntdll!NtEnumerateValueKey is hooked by " + HookModule();
    const struct {
        const wchar_t* mode;
        std::vector<std::wstring> arguments;
        ExitCode exitCode;
        bool removed;
    } cases[] = {
        {L"loader-patch", {L"/f"}, ExitCleaned, true},
        {L"loader-redirect", {L"/f"}, ExitCleaned, true},
        {L"resolve-redirect", {L"/f"}, ExitCleaned, true},
        {L"patch-copy", {L"/s"}, ExitNotCleaned, false},
        {L"patch-copy", {L"/f", L"/d"}, ExitNotCleaned, false},
    };
    for (const auto& row : cases) {
        CASE_TRACE(Narrow(row.mode) + " with " + Narrow(row.arguments[0]));
        Infect();
        Scenario scenario{row.arguments};
        scenario.mode = row.mode;
        const Outcome outcome = Run(scenario);
        EXPECT_EQ(outcome.exitCode, Code(row.exitCode));
        EXPECT_EQ(TrojanRemoved(), row.removed);
        EXPECT_EQ(TrojanPresent(), !row.removed);
        // The patch is named.
        if (!row.removed) {
            EXPECT_TRUE(HasRecordStarting(outcome.records,
                                          L"ERROR: The private copy of ntdll.dll cannot be trusted: " + patched));
            ExpectInOrder(outcome.records, {L"INFO: Detection failed", L"End"});
        }
        if (row.arguments.size() > 1)
            ExpectInOrder(outcome.records, {L"WARNING: The private copy of ntdll.dll is not verified",
                                            L"WARNING: The private copy's " + patched});
    }
}

// A program that keeps a file in use; ended with the test where the run
// left it running.
class RunningProgram {
public:
    // With hookEnvironment, the hook is in the program from its start, with
    // those entries (the hook's mode) added to the environment.
    RunningProgram(const std::wstring& program, const std::vector<std::wstring>& arguments,
                   const std::wstring& heldFile, const std::vector<std::wstring>* hookEnvironment = nullptr,
                   bool ownWidth = false)
    {
        const auto start = [&](PROCESS_INFORMATION& started) {
            if (hookEnvironment != nullptr)
                return StartWithHook(program, arguments, *hookEnvironment, started, ownWidth);
            STARTUPINFOW startup = {};
            startup.cb = sizeof(startup);
            std::wstring commandLine = CommandLine(program, arguments);
            return ::CreateProcessW(program.c_str(), &commandLine[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                                    &startup, &started) != FALSE;
        };
        EXPECT_TRUE(StartWhenReady(start, [&] { return InUse(heldFile); }, info))
            << Narrow(program) << " never held " << Narrow(heldFile);
    }
    ~RunningProgram()
    {
        if (Running())
            ::TerminateProcess(info.hProcess, 0);
        ::CloseHandle(info.hThread);
        ::CloseHandle(info.hProcess);
    }
    RunningProgram(const RunningProgram&) = delete;
    RunningProgram& operator=(const RunningProgram&) = delete;

    bool Running() const { return info.hProcess != nullptr && ::WaitForSingleObject(info.hProcess, 0) == WAIT_TIMEOUT; }
    DWORD Id() const { return info.dwProcessId; }

private:
    // Open without delete sharing: it cannot be opened for deletion.
    static bool InUse(const std::wstring& path)
    {
        const HANDLE file = ::CreateFileW(path.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                          nullptr, OPEN_EXISTING, 0, nullptr);
        if (file == INVALID_HANDLE_VALUE)
            return ::GetLastError() == ERROR_SHARING_VIOLATION;
        ::CloseHandle(file);
        return false;
    }

    PROCESS_INFORMATION info = {};
};

// At a standard user's rights Windows refuses to delete a file at the next
// start: a trojan that runs from its file is ended, and the file goes; a
// program that merely holds the file open is never ended.
TEST_F(ScenarioTest, AFileInUseIsFreedByEndingOnlyWhatRunsFromIt)
{
    using Json = nlohmann::json;
    const std::wstring holder = WindowsPath(FILE_HOLDER_EXE);
    for (const bool runsFromIt : {true, false}) {
        CASE_TRACE(runsFromIt ? "the trojan runs from its file" : "another program holds the file");
        Infect();
        if (runsFromIt) {
            ASSERT_TRUE(::CopyFileW(holder.c_str(), trojanFile.c_str(), FALSE));
        }
        RunningProgram program(runsFromIt ? trojanFile : holder,
                               runsFromIt ? std::vector<std::wstring>{} : std::vector<std::wstring>{trojanFile},
                               trojanFile);
        Scenario scenario{{L"/f"}, L"refuse-schedule"};
        const Outcome outcome = Run(scenario);
        const Json report = Json::parse(outcome.report, nullptr, false);
        const std::wstring ended = L"INFO: Ended process " + std::to_wstring(program.Id()) + L" [";
        EXPECT_EQ(program.Running(), !runsFromIt);
        EXPECT_EQ(HasRecordStarting(outcome.records, ended), runsFromIt);
        EXPECT_EQ(report["scan"]["removal"][0]["endedProcesses"].size(), runsFromIt ? 1u : 0u);
        EXPECT_FALSE(runKey.Has(L"upd"));
        EXPECT_EQ(FileExists(trojanFile), !runsFromIt);
        if (runsFromIt) {
            EXPECT_EQ(outcome.exitCode, Code(ExitCleaned));
            EXPECT_EQ(report["scan"]["removal"][0]["endedProcesses"][0]["id"], program.Id());
            EXPECT_EQ(report["scan"]["removal"][0]["file"], "deleted");
            ExpectInOrder(outcome.records, {L"WARNING: The trojan's hooks were live on this machine and may still "
                                            L"run inside other programs: restart Windows to end them",
                                            L"End"});
            EXPECT_EQ(report["restartAdvised"], true);
        } else {
            EXPECT_EQ(outcome.exitCode, Code(ExitNotCleaned));
            ExpectInOrder(outcome.records, {L"ERROR: Couldn't remove file [" + trojanFile +
                                                L"] nor schedule its removal at the next start: that needs an "
                                                L"administrator's rights",
                                            L"End"});
        }
    }
    ::DeleteFileW(trojanFile.c_str());
}

bool HasRecordWith(const std::vector<std::wstring>& records, const std::wstring& start, const std::wstring& part)
{
    return std::any_of(records.begin(), records.end(), [&](const std::wstring& record) {
        return record.compare(0, start.size(), start) == 0 && record.find(part) != std::wstring::npos;
    });
}

// The trojan alive in two programs of the user, each with a copy in memory
// that belongs to no file and a watchdog that writes the value and the file
// back, one copy taking over from the other: /s names both and ends none;
// /f ends both together, and the value and the file stay gone. A program
// hooked by a module with a file of its own, and a plain program, run on.
TEST_F(ScenarioTest, LivingCopiesInOtherProgramsAreNamedThenStoppedTogether)
{
    using Json = nlohmann::json;
    Infect();
    const std::wstring holder = HolderProgram();
    const std::vector<std::wstring> living = {L"TROJAN_MODE=living-copy", L"TROJAN_HIDE=upd", L"TROJAN_LIVING=upd"};
    const std::vector<std::wstring> hookedOnly = {L"TROJAN_MODE=", L"TROJAN_HIDE=upd"};
    std::vector<std::wstring> held;
    for (const wchar_t* name : {L"held-1.txt", L"held-2.txt", L"held-3.txt", L"held-4.txt"}) {
        held.push_back(folder.Path(name));
        WriteFileBytes(held.back(), "held");
    }
    RunningProgram first(holder, {held[0]}, held[0], &living);
    RunningProgram second(holder, {held[1]}, held[1], &living);
    RunningProgram hooked(holder, {held[2]}, held[2], &hookedOnly);
    RunningProgram plain(holder, {held[3]}, held[3]);
    const auto named = [](const RunningProgram& program) {
        return L"] (process " + std::to_wstring(program.Id()) + L"): ntdll!NtEnumerateValueKey is hooked";
    };

    // The copies alone are evidence: with the value in plain sight, the
    // machine is not called clean.
    Scenario unhidden{{L"/s"}};
    unhidden.injectHook = false;
    const Outcome seen = Run(unhidden);
    EXPECT_EQ(seen.exitCode, Code(ExitNotCleaned));
    ExpectInOrder(seen.records, {L"ERROR: The trojan runs in 2 programs, but no value of it was found to remove",
                                 L"INFO: Detection failed"});

    const Outcome listed = Run(Scenario{{L"/n"}});
    EXPECT_EQ(listed.exitCode, Code(ExitNotCleaned));
    for (const RunningProgram* carrier : {&first, &second})
        EXPECT_TRUE(HasRecordWith(listed.records, L"INFO: Would end the program [",
                                  L"] (process " + std::to_wstring(carrier->Id()) + L"), which carries the trojan"));

    const Outcome silent = Run(Scenario{{L"/s"}});
    EXPECT_EQ(silent.exitCode, Code(ExitNotCleaned));
    for (const RunningProgram* carrier : {&first, &second})
        EXPECT_TRUE(HasRecordWith(silent.records, L"WARNING: The trojan runs in the program [", named(*carrier) +
                                                      L": it jumps to "));
    EXPECT_TRUE(HasRecordWith(silent.records, L"INFO: The program [", named(hooked) + L" by "));
    EXPECT_TRUE(first.Running() && second.Running() && hooked.Running() && plain.Running());

    // The program whose hook the sweep did not take for the trojan's runs
    // on: whether the trojan is gone, only a run after a restart tells.
    const Outcome forced = Run(Scenario{{L"/f"}});
    EXPECT_EQ(forced.exitCode, Code(ExitRestart));
    EXPECT_FALSE(first.Running() || second.Running());
    EXPECT_TRUE(hooked.Running() && plain.Running());
    for (const RunningProgram* carrier : {&first, &second})
        EXPECT_TRUE(HasRecordWith(forced.records, L"INFO: Ended the program [",
                                  L"] (process " + std::to_wstring(carrier->Id()) + L"), which carried the trojan"));
    const Json report = Json::parse(forced.report, nullptr, false);
    size_t ended = 0;
    for (const Json& program : report["scan"]["programs"]["hooked"])
        ended += program["ended"] == true ? 1 : 0;
    EXPECT_EQ(ended, 2u);
    // Programs it could not examine (of the other width, under WoW64) may
    // carry a copy still.
    EXPECT_EQ(report["restartAdvised"], !report["scan"]["programs"]["notExamined"].empty());
    ::Sleep(3000);
    EXPECT_FALSE(runKey.Has(L"upd"));
    EXPECT_FALSE(FileExists(trojanFile));
}

// A program the sweep could not examine (its patch takes a form no sweep
// follows), or one with a hook the sweep did not take for the trojan's that
// runs on, may hold a copy of the trojan that writes back what the removal
// took once the cleaner has gone: the removal needs a restart, which a run
// after it confirms, and never reads as done.
TEST_F(ScenarioTest, AProgramLeftUndecidedLeavesTheVerdictToARunAfterTheRestart)
{
    using Json = nlohmann::json;
    const struct {
        const char* label;
        const wchar_t* form;
        std::string why;
    } cases[] = {
        {"a patch no sweep follows", L"push-register", "ntdll!NtEnumerateValueKey is patched where no jump can be followed"},
        {"a hook the sweep does not take for the trojan's", L"", "ntdll!NtEnumerateValueKey is hooked there, and it runs on"},
    };
    for (const auto& row : cases) {
        CASE_TRACE(row.label);
        Infect();
        const std::wstring held = folder.Path(L"held.txt");
        WriteFileBytes(held, "held");
        const std::vector<std::wstring> hooked = {L"TROJAN_MODE=", L"TROJAN_HIDE=upd",
                                                  std::wstring(L"TROJAN_PATCH_FORM=") + row.form};
        RunningProgram program(HolderProgram(), {held}, held, &hooked);
        const Outcome outcome = Run(Scenario{{L"/f", L"/l"}});
        EXPECT_EQ(outcome.exitCode, Code(ExitRestartNeeded));
        EXPECT_TRUE(TrojanRemoved());
        EXPECT_TRUE(program.Running());
        EXPECT_TRUE(HasRecordWith(outcome.records, L"WARNING: The program [",
                                  L"] (process " + std::to_wstring(program.Id()) + L") is undecided: "))
            << Narrow(outcome.log);
        const Json report = Json::parse(outcome.report, nullptr, false);
        EXPECT_EQ(report["verdict"], "removed-restart-needed");
        EXPECT_EQ(report["restartNeeded"], true);
        EXPECT_EQ(report["restartDecides"], true);
        bool named = false;
        for (const Json& undecided : report["scan"]["undecided"])
            named = named || (undecided["id"] == program.Id() && undecided["why"] == row.why);
        EXPECT_TRUE(named) << report["scan"]["undecided"].dump();
    }
}

// On 64-bit Windows most of the user's programs are 64-bit, the shell
// first: two of them carry the 64-bit living copy, and the 32-bit cleaner
// has the trojan's hook in itself. /s names both, as its 64-bit helper
// found them; /f ends both, and the value and the file stay gone. No
// program is left unexamined for its width.
TEST_F(ScenarioTest, LivingCopiesInProgramsOfTheOtherWidthAreNamedThenStopped)
{
    if (!CleanerOfTheOtherWidth())
        GTEST_SKIP() << "the cleaner is of this program's width";
    Infect();
    const std::vector<std::wstring> living = {L"TROJAN_MODE=living-copy", L"TROJAN_HIDE=upd", L"TROJAN_LIVING=upd"};
    const std::wstring first = folder.Path(L"held-64-1.txt"), second = folder.Path(L"held-64-2.txt");
    WriteFileBytes(first, "held");
    WriteFileBytes(second, "held");
    RunningProgram one(OwnWidthHolderProgram(), {first}, first, &living, true);
    RunningProgram other(OwnWidthHolderProgram(), {second}, second, &living, true);
    const auto named = [](const RunningProgram& program) {
        return L"] (process " + std::to_wstring(program.Id()) + L"): ntdll!NtEnumerateValueKey is hooked: it jumps to ";
    };
    const auto noneLeftForItsWidth = [](const Outcome& outcome) {
        const nlohmann::json report = ParsedReport(outcome);
        for (const nlohmann::json& program : report["scan"]["programs"]["notExamined"]) {
            if (program["why"].get<std::string>().find("other width") != std::string::npos)
                return false;
        }
        return report["scan"]["programs"]["swept"] == true;
    };

    const Outcome silent = Run(Scenario{{L"/s"}});
    EXPECT_EQ(silent.exitCode, Code(ExitNotCleaned));
    for (const RunningProgram* carrier : {&one, &other})
        EXPECT_TRUE(HasRecordWith(silent.records, L"WARNING: The trojan runs in the program [", named(*carrier)));
    EXPECT_TRUE(noneLeftForItsWidth(silent));
    EXPECT_TRUE(one.Running() && other.Running());

    // The trojan in the cleaner changes the helper's code before it runs:
    // the helper is refused, and its programs are not examined.
    Scenario tampered{{L"/s"}};
    tampered.environment = {L"TROJAN_TAMPER_CHILD=1"};
    const Outcome refused = Run(tampered);
    EXPECT_EQ(refused.exitCode, Code(ExitNotCleaned));
    EXPECT_FALSE(HasRecordStarting(refused.records, L"WARNING: The trojan runs in the program ["));
    const nlohmann::json report = ParsedReport(refused);
    size_t notTheHelper = 0;
    for (const nlohmann::json& program : report["scan"]["programs"]["notExamined"])
        notTheHelper += program["why"].get<std::string>().find("is not what this program carries") != std::string::npos;
    EXPECT_GE(notTheHelper, 2u);

    const Outcome forced = Run(Scenario{{L"/f"}});
    EXPECT_EQ(forced.exitCode, Code(ExitCleaned));
    EXPECT_FALSE(one.Running() || other.Running());
    for (const RunningProgram* carrier : {&one, &other})
        EXPECT_TRUE(HasRecordWith(forced.records, L"INFO: Ended the program [",
                                  L"] (process " + std::to_wstring(carrier->Id()) + L"), which carried the trojan"));
    EXPECT_TRUE(noneLeftForItsWidth(forced));
    ::Sleep(3000);
    EXPECT_FALSE(runKey.Has(L"upd"));
    EXPECT_FALSE(FileExists(trojanFile));
}

// The trojan injects itself into every new program of the user, the
// cleaner too: its copy there hides the value and runs the watchdog once
// the other program's copy has ended, on a thread of its own or as a timer
// of the thread pool (where no thread starts in its code). Its threads, the
// pool's among them, are stopped with the other program: the value and the
// file stay gone, and both copies are named.
TEST_F(ScenarioTest, TheCopyInsideTheCleanerIsStoppedWithTheOthers)
{
    for (const bool poolTimer : {false, true}) {
        CASE_TRACE(poolTimer ? "a timer of the thread pool" : "a thread of its own");
        Infect();
        const std::wstring held = folder.Path(L"held-carrier.txt");
        WriteFileBytes(held, "held");
        const std::wstring watchdog = poolTimer ? L"TROJAN_WATCHDOG=pool-timer" : L"TROJAN_WATCHDOG=thread";
        const std::vector<std::wstring> living = {L"TROJAN_MODE=living-copy", L"TROJAN_HIDE=upd", L"TROJAN_LIVING=upd",
                                                  watchdog};
        RunningProgram carrier(HolderProgram(), {held}, held, &living);
        Scenario forced{{L"/f"}, L"living-copy"};
        forced.environment = {L"TROJAN_LIVING=upd", watchdog};
        const Outcome outcome = Run(forced);
        EXPECT_EQ(outcome.exitCode, Code(ExitCleaned));
        EXPECT_FALSE(carrier.Running());
        EXPECT_TRUE(HasRecordWith(outcome.records, L"INFO: Ended the program [",
                                  L"] (process " + std::to_wstring(carrier.Id()) + L"), which carried the trojan"));
        // A pool's threads begin in the system's code: stopped as threads
        // the cleaner did not start, not named as the trojan's.
        EXPECT_TRUE(HasRecordStarting(outcome.records, poolTimer
                                                           ? L"INFO: Stopped a thread of this process (thread "
                                                           : L"INFO: Stopped a thread of the trojan in this process (thread "));
        const nlohmann::json threads = ParsedReport(outcome)["scan"]["threadsInTheCleaner"];
        EXPECT_EQ(threads.size(), poolTimer ? 0u : 1u);
        if (!poolTimer && !threads.empty()) {
            EXPECT_EQ(threads[0]["stopped"], true);
        }
        ::Sleep(3000);
        EXPECT_FALSE(runKey.Has(L"upd"));
        EXPECT_FALSE(FileExists(trojanFile));
    }
    trojanFile.clear();
}

// Its copy there also patches the writes of the cleaner's records, which
// write the value and the file back on the cleaner's own thread: the
// patches are undone with its threads stopped, before anything is removed,
// whatever form the patch of the registry function takes (the x86 mov-jmp
// starts with the stub's own first byte).
TEST_F(ScenarioTest, TheCopysPatchesInTheCleanerAreUndoneBeforeTheRemoval)
{
    for (const wchar_t* form : {L"usual", L"push-ret", L"mov-jmp", L"late"}) {
        CASE_TRACE(Narrow(form));
        Infect();
        Scenario forced{{L"/f"}, L"living-copy"};
        forced.environment = {L"TROJAN_LIVING=upd", L"TROJAN_ON_WRITE=1", std::wstring(L"TROJAN_PATCH_FORM=") + form};
        const Outcome outcome = Run(forced);
        EXPECT_EQ(outcome.exitCode, Code(ExitCleaned));
        EXPECT_TRUE(HasRecordWith(outcome.records, L"INFO: Undid the trojan's patch of [", L"(NtWriteFile) at 0x"));
        EXPECT_TRUE(
            HasRecordWith(outcome.records, L"INFO: Undid the trojan's patch of [", L"(NtEnumerateValueKey) at 0x"));
        const nlohmann::json report = ParsedReport(outcome);
        ASSERT_EQ(report["scan"]["patchesInTheCleaner"].size(), 2u);
        EXPECT_EQ(report["scan"]["patchesInTheCleaner"][0]["undone"], true);
        ::Sleep(3000);
        EXPECT_FALSE(runKey.Has(L"upd"));
        EXPECT_FALSE(FileExists(trojanFile));
    }
    trojanFile.clear();
}

// Ends every program of that image file, whatever started it.
void EndEveryProgramOf(const std::wstring& image)
{
    const HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    PROCESSENTRY32W entry = {};
    entry.dwSize = sizeof(entry);
    const std::wstring name = image.substr(image.rfind(L'\\') + 1);
    for (BOOL more = ::Process32FirstW(snapshot, &entry); more; more = ::Process32NextW(snapshot, &entry)) {
        if (_wcsicmp(entry.szExeFile, name.c_str()) != 0)
            continue;
        const HANDLE process = ::OpenProcess(PROCESS_TERMINATE, FALSE, entry.th32ProcessID);
        if (process != nullptr) {
            ::TerminateProcess(process, 0);
            ::CloseHandle(process);
        }
    }
    ::CloseHandle(snapshot);
}

// A carrier that starts a new carrier every half second until it is
// stopped: what it started while the user read the question, between the
// sweep and the removal, is found by the sweeps after, and ended too.
TEST_F(ScenarioTest, ACarrierThatStartsNewOnesIsEndedWithEveryOneItStarted)
{
    Infect();
    const std::wstring holder = HolderProgram();
    const std::wstring held = folder.Path(L"held-spawner.txt");
    WriteFileBytes(held, "held");
    const std::vector<std::wstring> living = {L"TROJAN_MODE=living-copy", L"TROJAN_HIDE=upd", L"TROJAN_LIVING=upd",
                                              L"TROJAN_SPAWN=1"};
    {
        RunningProgram spawner(holder, {held}, held, &living);
        Scenario asked;
        asked.inConsole = true;
        asked.answers = {"y", "x"};
        asked.answerDelay = 2000;
        const Outcome answered = Run(asked);
        EXPECT_EQ(answered.exitCode, Code(ExitCleaned));
        EXPECT_FALSE(spawner.Running());
        ::Sleep(3000);
        EXPECT_FALSE(runKey.Has(L"upd"));
        EXPECT_FALSE(FileExists(trojanFile));
    }
    EndEveryProgramOf(holder);
}

// The trojan's library in the cleaner writes its value and its file back
// as the process ends, after the last check: the cleaner ends itself
// through its copy, and no library's detach runs.
TEST_F(ScenarioTest, NothingOfTheTrojansRunsAfterTheLastCheck)
{
    Infect();
    Scenario forced{{L"/f"}, L"back-at-exit"};
    forced.environment = {L"TROJAN_LIVING=upd"};
    const Outcome outcome = Run(forced);
    EXPECT_EQ(outcome.exitCode, Code(ExitCleaned));
    ::Sleep(1000);
    EXPECT_FALSE(runKey.Has(L"upd"));
    EXPECT_FALSE(FileExists(trojanFile));
}

// The living copy's patch in the forms that hooking libraries write: a
// push and a return, a jump through a register, and a jump past the 16th
// byte of the stub (past its first instruction on x86, whose stubs are
// shorter). Each carrier is named and ended, and the value and the file
// stay gone.
TEST_F(ScenarioTest, ALivingCopyIsFoundWhateverFormItsPatchTakes)
{
    const std::wstring holder = HolderProgram();
    for (const wchar_t* form : {L"push-ret", L"mov-jmp", L"late"}) {
        CASE_TRACE(Narrow(form));
        Infect();
        const std::wstring held = folder.Path(L"held-form.txt");
        WriteFileBytes(held, "held");
        const std::vector<std::wstring> living = {L"TROJAN_MODE=living-copy", L"TROJAN_HIDE=upd",
                                                  L"TROJAN_LIVING=upd", std::wstring(L"TROJAN_PATCH_FORM=") + form};
        RunningProgram carrier(holder, {held}, held, &living);
        const Outcome forced = Run(Scenario{{L"/f"}});
        EXPECT_EQ(forced.exitCode, Code(ExitCleaned));
        EXPECT_FALSE(carrier.Running());
        EXPECT_TRUE(HasRecordWith(forced.records, L"INFO: Ended the program [",
                                  L"] (process " + std::to_wstring(carrier.Id()) + L"), which carried the trojan"));
        ::Sleep(3000);
        EXPECT_FALSE(runKey.Has(L"upd"));
        EXPECT_FALSE(FileExists(trojanFile));
    }
    trojanFile.clear();
}

// The trojan's hardware breakpoints on the registry functions answer for
// them without a changed byte. In the cleaner they are turned off before it
// looks; in another program, with the copy's watchdog running there, they
// name that program a carrier, which /f ends: the value and the file stay
// gone.
TEST_F(ScenarioTest, TheTrojansBreakpointsAreTurnedOffInTheCleanerAndNameTheProgramsThatHoldThem)
{
    using Json = nlohmann::json;
    Infect();
    const std::wstring held = folder.Path(L"held-breakpoints.txt");
    WriteFileBytes(held, "held");
    const std::vector<std::wstring> breakpoints = {L"TROJAN_MODE=breakpoints", L"TROJAN_HIDE=upd",
                                                   L"TROJAN_LIVING=upd"};
    RunningProgram carrier(HolderProgram(), {held}, held, &breakpoints);
    const std::wstring named = L"] (process " + std::to_wstring(carrier.Id()) +
                               L"): ntdll!NtEnumerateValueKey is hooked: thread ";

    // The cleaner's own: its breakpoints would hide the value on Windows;
    // here they only read back, and must read back off.
    Scenario inTheCleaner{{L"/s"}, L"breakpoints"};
    inTheCleaner.environment = {L"TROJAN_LIVING=upd"};
    const Outcome own = Run(inTheCleaner);
    const Json ownReport = Json::parse(own.report, nullptr, false);
    const Json& cleared = ownReport["scan"]["breakpointsInTheCleaner"];
    EXPECT_EQ(cleared.size(), 3u) << cleared.dump();
    for (const Json& breakpoint : cleared)
        EXPECT_EQ(breakpoint["cleared"], true);
    EXPECT_TRUE(HasRecordStarting(own.records, L"WARNING: Turned off a hardware breakpoint of thread "));

    const Outcome silent = Run(Scenario{{L"/s"}});
    EXPECT_EQ(silent.exitCode, Code(ExitNotCleaned));
    EXPECT_TRUE(HasRecordWith(silent.records, L"WARNING: The trojan runs in the program [", named))
        << Narrow(silent.log);
    const Json report = Json::parse(silent.report, nullptr, false);
    bool reported = false;
    for (const Json& program : report["scan"]["programs"]["hooked"]) {
        for (const Json& hook : program["hooks"])
            reported = reported || (program["id"] == carrier.Id() && hook["breakpointThread"].is_number());
    }
    EXPECT_TRUE(reported) << report["scan"]["programs"].dump();
    EXPECT_TRUE(carrier.Running());

    const Outcome forced = Run(Scenario{{L"/f"}});
    EXPECT_EQ(forced.exitCode, Code(ExitCleaned));
    EXPECT_FALSE(carrier.Running());
    ::Sleep(3000);
    EXPECT_FALSE(runKey.Has(L"upd"));
    EXPECT_FALSE(FileExists(trojanFile));
}

// A logon script's run: removed without a restart, and a code that says
// whether one is still needed.
TEST_F(ScenarioTest, RestartLaterNeverRestarts)
{
    const struct {
        const char* label;
        bool locked;
        DWORD sharing;
    } cases[] = {{"the file in use", true, FILE_SHARE_READ},
                 {"the file locked against readers", true, 0},
                 {"the file deletable", false, 0}};
    for (const auto& row : cases) {
        CASE_TRACE(row.label);
        const bool locked = row.locked;
        Infect();
        std::unique_ptr<FileLock> lock = locked ? std::make_unique<FileLock>(trojanFile, row.sharing) : nullptr;
        const Outcome outcome = Run(Scenario{{L"/f", L"/l"}});
        lock.reset();
        EXPECT_EQ(outcome.exitCode, Code(locked ? ExitRestartNeeded : ExitCleaned));
        EXPECT_FALSE(runKey.Has(L"upd"));
        EXPECT_EQ(FileExists(trojanFile), locked);
        EXPECT_FALSE(Contains(outcome.output, "System Restart Required"));
        EXPECT_EQ(outcome.restartRequests, "");
        const auto restartNeeded = std::find(outcome.records.begin(), outcome.records.end(),
                                             L"WARNING: A restart is needed to finish the removal; none was started.");
        EXPECT_EQ(restartNeeded != outcome.records.end(), locked);
        ::DeleteFileW(trojanFile.c_str());
    }
    trojanFile.clear();
}

// What /f removes is kept beside the log; reg import of its registry file
// brings the value back byte for byte, and /r the value and the file.
// A program of Windows that runs what it is given (rundll32, a script host)
// starts the trojan's library or script: that file goes with the value, kept
// in the quarantine and put back by /r; the program of Windows stays.
TEST_F(ScenarioTest, TheFileAProgramOfWindowsRunsGoesAndComesBack)
{
    using Json = nlohmann::json;
    const std::wstring system32 = WindowsFolder() + L"\\system32\\";
    const struct {
        const char* label;
        std::wstring host;
        std::wstring file;
        std::string bytes;
        std::wstring data; // after the host
    } cases[] = {
        {"rundll32 and a library", L"rundll32.exe", folder.Path(L"upd.dll"), ProgramBytes("library"),
         L" \"" + folder.Path(L"upd.dll") + L"\",Start"},
        {"wscript and a script", L"wscript.exe", folder.Path(L"upd.js"), "WScript.Sleep(1);",
         L" //B //Nologo " + folder.Path(L"upd.js")},
    };
    for (const auto& row : cases) {
        CASE_TRACE(row.label);
        const std::wstring host = system32 + row.host;
        const std::string hostBytes = ReadFileBytes(host);
        WriteFileBytes(row.file, row.bytes);
        runKey.SetString(L"upd", host + row.data);
        Scenario forced{{L"/f"}};
        forced.hide = L"upd";
        const Outcome removal = RunKept(forced);
        EXPECT_EQ(removal.exitCode, Code(ExitCleaned));
        EXPECT_FALSE(runKey.Has(L"upd"));
        EXPECT_FALSE(FileExists(row.file));
        EXPECT_EQ(ReadFileBytes(host), hostBytes) << "the program of Windows stays as it was";
        EXPECT_TRUE(HasRecordStarting(removal.records, L"INFO: Removing file [" + row.file + L"]...")) << Narrow(removal.log);
        const Json report = Json::parse(removal.report, nullptr, false);
        EXPECT_EQ(report["scan"]["trojanValues"][0]["file"]["host"], Narrow(row.host));

        Scenario restore{{L"/r", removal.quarantine}};
        restore.injectHook = false;
        EXPECT_EQ(Run(restore).exitCode, Code(ExitRestored));
        EXPECT_EQ(ReadFileBytes(row.file), row.bytes);
        DWORD type = REG_NONE;
        std::string data;
        EXPECT_TRUE(runKey.GetNative(L"upd", type, data));
        EXPECT_EQ(data, Utf16Bytes(host + row.data + L'\0'));
        runKey.Delete(L"upd");
        ::DeleteFileW(row.file.c_str());
    }
}

TEST_F(ScenarioTest, ForcedRemovalKeepsWhatItRemovesAndRestoreBringsItBack)
{
    Infect();
    const Outcome removal = RunKept(Scenario{{L"/f"}});
    EXPECT_EQ(removal.exitCode, Code(ExitCleaned));
    EXPECT_TRUE(TrojanRemoved());
    const std::wstring quarantine = removal.quarantine;
    ASSERT_FALSE(quarantine.empty());
    ExpectInOrder(removal.records, {L"INFO: Removing registry value [" + kRunPath + L"upd]...",
                                    L"INFO: Keeping what is removed in [" + quarantine + L"]",
                                    L"INFO: Saved registry value [" + kRunPath + L"upd]",
                                    L"INFO: Saved file [" + trojanFile + L"] as [file1.bin], SHA-256 " +
                                        Sha256Of(ProgramBytes("trojan")),
                                    L"INFO: Removing file [" + trojanFile + L"]...", L"End"});
    // Neither startable nor found again by a scanner.
    const std::string copy = ReadFileBytes(quarantine + L"\\file1.bin");
    EXPECT_EQ(copy.size(), ProgramBytes("trojan").size());
    EXPECT_FALSE(Contains(copy, "MZ") || Contains(copy, "trojan"));

    const Outcome listed = Run(Scenario{{L"/n", L"/r", quarantine}});
    EXPECT_EQ(listed.exitCode, Code(ExitRestored));
    ExpectInOrder(listed.records, {L"WARNING: NoCleaningMode Enabled", L"WARNING: RestoreMode Enabled",
                                   L"INFO: Restoring from [" + quarantine + L"]...",
                                   L"INFO: Would restore file [" + trojanFile + L"]",
                                   L"INFO: Would restore registry value [" + kRunPath + L"upd]", L"End"});
    EXPECT_TRUE(TrojanRemoved());

    ChildOptions import;
    import.program = WindowsFolder() + L"\\system32\\reg.exe";
    import.arguments = {L"import", quarantine + L"\\removed-values.reg"};
    EXPECT_EQ(RunProcess(import).exitCode, 0u);
    DWORD type = REG_NONE;
    std::string data;
    EXPECT_TRUE(runKey.GetNative(L"upd", type, data));
    EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
    EXPECT_EQ(data, Utf16Bytes(trojanFile + L'\0'));
    runKey.Delete(L"upd");

    const Outcome restore = Run(Scenario{{L"/r", quarantine}});
    EXPECT_EQ(restore.exitCode, Code(ExitRestored));
    EXPECT_TRUE(TrojanBackExactly());
    ExpectInOrder(restore.records, {L"INFO: Restored file [" + trojanFile + L"]",
                                    L"INFO: Restored registry value [" + kRunPath + L"upd]", L"End"});
    EXPECT_TRUE(Contains(restore.output, "Restore Finished"));
    EXPECT_TRUE(restore.quarantine.empty()); // a restore removes nothing
}

// A name that begins with NUL (no registry file can hold it) and data that
// is no string come back with their exact name, type and bytes.
TEST_F(ScenarioTest, RestoreBringsBackOddNamesAndTypesExactly)
{
    const std::wstring nulName(L"\0upd", 4);
    const std::wstring nulFile = folder.Path(L"zero.exe");
    WriteFileBytes(nulFile, ProgramBytes("zero"));
    const std::string nulData = Utf16Bytes(nulFile + L" -run" + L'\0');
    runKey.SetNative(nulName, REG_SZ, nulData);
    const std::wstring binFile = folder.Path(L"bin.exe");
    WriteFileBytes(binFile, ProgramBytes("bin"));
    const std::string binData = Utf16Bytes(binFile) + std::string("\0\0\x7f", 3);
    runKey.SetNative(L"bin", REG_BINARY, binData);

    Scenario removal{{L"/f"}};
    removal.hide = L"bin"; // and every name that begins with NUL
    const Outcome removed = RunKept(removal);
    EXPECT_EQ(removed.exitCode, Code(ExitCleaned));
    EXPECT_FALSE(FileExists(nulFile) || FileExists(binFile));
    ExpectInOrder(removed.records, {L"WARNING: The name of registry value [" + kRunPath + L"<U+0000>upd" +
                                    L"] cannot be written in a registry file: it is kept in the restore list only"});
    ASSERT_FALSE(removed.quarantine.empty());
    const std::wstring registryFile = ReadUtf16File(removed.quarantine + L"\\removed-values.reg");
    EXPECT_EQ(registryFile.find(L"Windows Registry Editor Version 5.00\r\n\r\n[HKEY_CURRENT_USER\\" + std::wstring(kRunKey) + L"]\r\n"), 0u);
    EXPECT_NE(registryFile.find(L"\"bin\"=hex:"), std::wstring::npos);

    const Outcome restored = Run(Scenario{{L"/r", removed.quarantine}});
    EXPECT_EQ(restored.exitCode, Code(ExitRestored));
    DWORD type = REG_NONE;
    std::string data;
    EXPECT_TRUE(runKey.GetNative(nulName, type, data));
    EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
    EXPECT_EQ(data, nulData);
    EXPECT_TRUE(runKey.GetNative(L"bin", type, data));
    EXPECT_EQ(type, static_cast<DWORD>(REG_BINARY));
    EXPECT_EQ(data, binData);
    EXPECT_EQ(ReadFileBytes(nulFile), ProgramBytes("zero"));
    EXPECT_EQ(ReadFileBytes(binFile), ProgramBytes("bin"));
}

// A file at the original path is never overwritten: the same content counts
// as restored, other content is left alone and the value still comes back.
TEST_F(ScenarioTest, RestoreNeverOverwritesAFile)
{
    const struct {
        const char* label;
        std::string content;
        ExitCode exitCode;
        const wchar_t* record;
    } cases[] = {
        {"the same file is back", ProgramBytes("trojan"), ExitRestored, L"INFO: The file ["},
        {"another file has its path", ProgramBytes("other"), ExitNotRestored, L"ERROR: Another file ["},
    };
    for (const auto& row : cases) {
        CASE_TRACE(row.label);
        Infect();
        const Outcome removal = RunKept(Scenario{{L"/f"}});
        ASSERT_FALSE(removal.quarantine.empty());
        WriteFileBytes(trojanFile, row.content);
        const Outcome restore = Run(Scenario{{L"/r", removal.quarantine}});
        EXPECT_EQ(restore.exitCode, Code(row.exitCode));
        EXPECT_EQ(ReadFileBytes(trojanFile), row.content);
        EXPECT_TRUE(runKey.Has(L"upd"));
        EXPECT_TRUE(HasRecordStarting(restore.records, row.record + trojanFile + L"] "));
        runKey.Delete(L"upd");
        ::DeleteFileW(trojanFile.c_str());
    }
    trojanFile.clear();
}

// Anyone may have edited the folder: whatever fails its check writes nothing.
TEST_F(ScenarioTest, RestoreRefusesWhatFailsItsCheck)
{
    const std::wstring sha256 = Sha256Of(ProgramBytes("trojan"));
    // Where a restore list planted on a shared folder would put a library.
    const std::wstring planted = WindowsFolder() + L"\\system32\\quorax-planted.dll";
    const struct {
        const char* label;
        std::function<void(const std::wstring& quarantine)> tamper;
        std::wstring record;
    } cases[] = {
        {"a restore list cut short",
         [](const std::wstring& quarantine) {
             const std::wstring list = quarantine + L"\\restore-list.txt";
             const std::wstring text = ReadUtf16File(list);
             WriteUtf16File(list, text.substr(0, text.size() - 5));
         },
         L"ERROR: The restore list ["},
        {"an edited hash in the list",
         [&](const std::wstring& quarantine) {
             const std::wstring list = quarantine + L"\\restore-list.txt";
             std::wstring text = ReadUtf16File(list);
             text.replace(text.find(sha256), 1, sha256[0] == L'0' ? L"1" : L"0");
             WriteUtf16File(list, text);
         },
         L"ERROR: The copy [file1.bin] of file ["},
        {"a changed copy",
         [](const std::wstring& quarantine) {
             std::string copy = ReadFileBytes(quarantine + L"\\file1.bin");
             copy[3] ^= 1;
             WriteFileBytes(quarantine + L"\\file1.bin", copy);
         },
         L"ERROR: The copy [file1.bin] of file ["},
        {"a shortened copy",
         [](const std::wstring& quarantine) {
             WriteFileBytes(quarantine + L"\\file1.bin", ReadFileBytes(quarantine + L"\\file1.bin").substr(1));
         },
         L"ERROR: The copy [file1.bin] of file ["},
        {"no folder", [](const std::wstring& quarantine) { RemoveTree(quarantine); }, L"ERROR: The restore list ["},
        {"a list that names a new file in the system folder",
         [&](const std::wstring& quarantine) {
             const std::wstring list = quarantine + L"\\restore-list.txt";
             std::wstring text = ReadUtf16File(list);
             text.replace(text.find(trojanFile), trojanFile.size(), planted);
             WriteUtf16File(list, text);
         },
         L"ERROR: The file [" + planted + L"] lies in the Windows or a Program Files folder"},
    };
    for (const auto& row : cases) {
        CASE_TRACE(row.label);
        Infect();
        const Outcome removal = RunKept(Scenario{{L"/f"}});
        ASSERT_FALSE(removal.quarantine.empty());
        row.tamper(removal.quarantine);
        const Outcome restore = Run(Scenario{{L"/r", removal.quarantine}});
        EXPECT_EQ(restore.exitCode, Code(ExitNotRestored));
        EXPECT_TRUE(TrojanRemoved());
        EXPECT_TRUE(HasRecordStarting(restore.records, row.record));
        EXPECT_TRUE(Contains(restore.output, "Restore Incomplete"));
    }
    // A 32-bit cleaner would have been redirected into the 32-bit folder.
    EXPECT_FALSE(FileExists(planted));
    EXPECT_FALSE(FileExists(WindowsFolder() + L"\\SysWOW64\\quorax-planted.dll"));
    trojanFile.clear();
}

// The trojan guards its file against reading: no copy, but its value goes
// all the same, and its file, a program by its name, at the next start.
TEST_F(ScenarioTest, ABackupThatCannotBeMadeDoesNotStopTheRemoval)
{
    Infect();
    auto lock = std::make_unique<FileLock>(trojanFile, 0);
    const Outcome outcome = RunKept(Scenario{{L"/f", L"/l"}});
    lock.reset();
    EXPECT_EQ(outcome.exitCode, Code(ExitRestartNeeded));
    EXPECT_FALSE(runKey.Has(L"upd"));
    ExpectInOrder(outcome.records,
                  {L"INFO: Saved registry value [" + kRunPath + L"upd]",
                   L"WARNING: Couldn't save file [" + trojanFile + L"] before its removal: it could not be read (error 32)",
                   L"ERROR: Couldn't remove file [" + trojanFile + L"] it will be removed after reboot", L"End"});
    ASSERT_FALSE(outcome.quarantine.empty());
    EXPECT_FALSE(FileExists(outcome.quarantine + L"\\file1.bin"));
    ::DeleteFileW(trojanFile.c_str());
    trojanFile.clear();
}

std::wstring HexOf(const std::string& bytes)
{
    static const wchar_t digits[] = L"0123456789abcdef";
    std::wstring text;
    for (const char byte : bytes) {
        text += digits[static_cast<unsigned char>(byte) >> 4];
        text += digits[static_cast<unsigned char>(byte) & 0xF];
    }
    return text;
}

std::wstring Wide(const std::string& utf8)
{
    const int size = static_cast<int>(utf8.size());
    std::wstring text(static_cast<size_t>(::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, nullptr, 0)), L'\0');
    if (!text.empty())
        ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, &text[0], static_cast<int>(text.size()));
    return text;
}

std::wstring WideAt(const nlohmann::json& value)
{
    return value.is_string() ? Wide(value.get<std::string>()) : std::wstring(L"(not a string)");
}

// The report file says what the process's exit code says, and names what
// the run found and did exactly as the machine held it, whatever the names.
TEST_F(ScenarioTest, TheReportFileTellsWhatTheRunDid)
{
    const std::wstring crlfName = L"upd\r\n[2000.01.01 00:00:00.000] - INFO: forged";
    const std::wstring cyrillicName = L"\x043E\x0431\x043D\x043E\x0432\x043B\x0435\x043D\x0438\x0435";
    const std::wstring nulName(L"\0upd", 4);
    using Json = nlohmann::json;
    std::unique_ptr<FileLock> heldOpen;
    // A hidden value of that name whose data is a start-up command.
    const auto plantNamed = [&](const std::wstring& name) {
        const std::wstring file = folder.Path(L"named.exe");
        WriteFileBytes(file, ProgramBytes("named"));
        runKey.SetNative(name, REG_SZ, Utf16Bytes(file + L" -startup" + L'\0'));
        Scenario scenario{{L"/n"}};
        if (name[0] != L'\0') // the hook hides those always
            scenario.hide = name.substr(0, 3) + L"*";
        return scenario;
    };
    const struct {
        const char* label;
        std::function<Scenario()> prepare; // plants what the row needs
        DWORD exitCode;
        const char* verdict;
        std::function<void(const Json& report)> check;
    } cases[] = {
        {"clean machine", [] { return Scenario{{L"/s"}}; }, Code(ExitNotFound), "not-found",
         [](const Json& report) {
             EXPECT_EQ(report["scan"]["detection"], "not-found");
             EXPECT_TRUE(report["scan"]["trojanValues"].empty());
             const Json& runKey = report["scan"]["keys"][0];
             EXPECT_EQ(runKey["key"], "HKCU\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run");
             EXPECT_EQ(WideAt(runKey["nativeView"][0]["name"]), L"Tray");
             EXPECT_EQ(runKey["missing"], false);
             EXPECT_EQ(runKey["opened"], true);
             EXPECT_EQ(report["scan"]["privateCopy"], Json({{"verified", true}, {"differences", Json::array()}}));
             EXPECT_EQ(report["restartAdvised"], false);
             EXPECT_TRUE(report["scan"]["failure"].is_null());
         }},
        {"clean machine, /f", [] { return Scenario{{L"/f"}}; }, Code(ExitCleaned), "not-found",
         [](const Json& report) {
             EXPECT_EQ(report["scan"]["detection"], "not-found");
             EXPECT_EQ(report["scan"]["removalRan"], true);
             EXPECT_TRUE(report["scan"]["removal"].empty());
             EXPECT_EQ(report["exitCodeName"], "ExitCleaned");
         }},
        {"infected, /f",
         [&] {
             Infect();
             return Scenario{{L"/f"}};
         },
         Code(ExitCleaned), "removed",
         [&](const Json& report) {
             const Json& removal = report["scan"]["removal"];
             ASSERT_EQ(removal.size(), 1u);
             EXPECT_EQ(WideAt(removal[0]["name"]), L"upd");
             EXPECT_EQ(removal[0]["valueRemoved"], true);
             EXPECT_EQ(removal[0]["file"], "deleted");
             EXPECT_EQ(WideAt(removal[0]["copy"]["sha256"]), Sha256Of(ProgramBytes("trojan")));
             EXPECT_EQ(report["restartNeeded"], false);
             EXPECT_EQ(report["restartAdvised"], true); // the hook hid the value in this very process
         }},
        {"infected, /s",
         [&] {
             Infect();
             return Scenario{{L"/s"}};
         },
         Code(ExitNotCleaned), "declined",
         [](const Json& report) {
             EXPECT_EQ(WideAt(report["scan"]["trojanValues"][0]["value"]["name"]), L"upd");
             EXPECT_EQ(report["scan"]["trojanValues"][0]["found"], "hidden");
             EXPECT_EQ(report["scan"]["removalRan"], false);
         }},
        {"infected, /n",
         [&] {
             Infect();
             return Scenario{{L"/n"}};
         },
         Code(ExitNotCleaned), "listed",
         [&](const Json& report) {
             const Json& trojan = report["scan"]["trojanValues"][0];
             EXPECT_EQ(trojan["test"], "named-after-its-file");
             EXPECT_EQ(trojan["file"]["action"], "delete");
             EXPECT_EQ(WideAt(trojan["file"]["path"]), trojanFile);
             EXPECT_EQ(WideAt(trojan["value"]["data"]), HexOf(Utf16Bytes(trojanFile + L'\0')));
         }},
        {"the file in use, /f /l",
         [&] {
             Infect();
             heldOpen = std::make_unique<FileLock>(trojanFile);
             return Scenario{{L"/f", L"/l"}};
         },
         Code(ExitRestartNeeded), "removed-restart-needed",
         [](const Json& report) {
             EXPECT_EQ(report["scan"]["removal"][0]["file"], "scheduled");
             EXPECT_EQ(report["restartNeeded"], true);
         }},
        {"/r of a removal",
         [&] {
             Infect();
             const Outcome removal = RunKept(Scenario{{L"/f"}});
             return Scenario{{L"/r", removal.quarantine}};
         },
         Code(ExitRestored), "restored",
         [](const Json& report) {
             EXPECT_TRUE(report["scan"].is_null());
             EXPECT_EQ(report["switches"], Json::array({"restore"}));
         }},
        {"/d with the hook",
         [&] {
             Infect();
             return Scenario{{L"/d", L"/s"}};
         },
         Code(ExitNotCleaned), "declined",
         [](const Json& report) {
             EXPECT_EQ(report["scan"]["hooksExamined"], true);
             bool named = false;
             for (const Json& hook : report["scan"]["hooks"])
                 named = named || hook["function"] == "ntdll!NtEnumerateValueKey";
             EXPECT_TRUE(named);
         }},
        {"detection failed",
         [&] {
             Infect();
             Scenario scenario{{L"/s"}, L"hide-key"};
             return scenario;
         },
         Code(ExitNotCleaned), "detection-failed",
         [](const Json& report) {
             EXPECT_EQ(report["scan"]["detection"], "failed");
             EXPECT_EQ(WideAt(report["errors"][0]),
                       L"Couldn't open [HKCU\\" + std::wstring(kRunKey) + L"] registry key!");
         }},
        {"the private copy patched",
         [&] {
             Infect();
             Scenario scenario{{L"/s"}, L"patch-copy"};
             return scenario;
         },
         Code(ExitNotCleaned), "detection-failed",
         [](const Json& report) {
             EXPECT_EQ(report["scan"]["detection"], "failed");
             EXPECT_EQ(report["scan"]["privateCopy"]["verified"], false);
             EXPECT_EQ(report["scan"]["privateCopy"]["differences"][0]["function"], "ntdll!NtEnumerateValueKey");
             EXPECT_EQ(WideAt(report["scan"]["privateCopy"]["differences"][0]["description"]), L" by " + HookModule());
             EXPECT_EQ(WideAt(report["scan"]["failure"]).rfind(L"The private copy of ntdll.dll cannot be trusted: ", 0), 0u);
             EXPECT_TRUE(report["scan"]["trojanValues"].empty());
         }},
        {"a name with CR LF", [&] { return plantNamed(crlfName); }, Code(ExitNotCleaned), "listed",
         [&](const Json& report) { EXPECT_EQ(WideAt(report["scan"]["trojanValues"][0]["value"]["name"]), crlfName); }},
        {"a Cyrillic name", [&] { return plantNamed(cyrillicName); }, Code(ExitNotCleaned), "listed",
         [&](const Json& report) {
             EXPECT_EQ(WideAt(report["scan"]["trojanValues"][0]["value"]["name"]), cyrillicName);
         }},
        {"a name that begins with NUL", [&] { return plantNamed(nulName); }, Code(ExitNotCleaned), "listed",
         [&](const Json& report) { EXPECT_EQ(WideAt(report["scan"]["trojanValues"][0]["value"]["name"]), nulName); }},
    };
    for (const auto& row : cases) {
        CASE_TRACE(row.label);
        const Outcome outcome = Run(row.prepare());
        heldOpen.reset();
        EXPECT_EQ(outcome.exitCode, row.exitCode);
        const Json report = Json::parse(outcome.report, nullptr, false);
        ASSERT_FALSE(report.is_discarded()) << "not JSON: " << outcome.report.substr(0, 200);
        EXPECT_EQ(report["schemaVersion"], 2);
        EXPECT_EQ(report["exitCode"], outcome.exitCode);
        EXPECT_EQ(report["verdict"], row.verdict);
        EXPECT_EQ(report["machine"]["userSid"], "S-1-5-21-0-0-0-1000");
        row.check(report);
        EXPECT_TRUE(runKey.Has(L"Tray")) << "a legitimate Run value was removed";
        ScratchRunKey::Remove();
        PlantLegitimateEntry();
        if (!trojanFile.empty())
            ::DeleteFileW(trojanFile.c_str());
        trojanFile.clear();
    }
}

// The keys beside the Run key that Windows starts programs from, and how
// the records and a registry file name them.
const std::wstring kCurrentVersion = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\";
const std::wstring kNtCurrentVersion = L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\";
const std::wstring kWow64CurrentVersion = L"SOFTWARE\\Wow6432Node\\Microsoft\\Windows\\CurrentVersion\\";

std::wstring KeyRecordName(HKEY root, const std::wstring& path)
{
    return (root == HKEY_CURRENT_USER ? L"HKCU\\" : L"HKLM\\") + path;
}

std::wstring KeyRegistryFileName(HKEY root, const std::wstring& path)
{
    return (root == HKEY_CURRENT_USER ? L"HKEY_CURRENT_USER\\" : L"HKEY_LOCAL_MACHINE\\") + path;
}

bool Is64BitWindows()
{
    BOOL wow64 = FALSE;
    return sizeof(void*) == 8 || (::IsWow64Process(::GetCurrentProcess(), &wow64) && wow64);
}

// The trojan's value in a key of the family, a command line that starts
// its file; the value goes when the test ends.
struct PlantedTrojan {
    PlantedTrojan(HKEY root, const std::wstring& path, const std::wstring& name, const std::wstring& file)
        : key(root, path), name(name), file(file), data(file + L" -startup")
    {
        WriteFileBytes(file, ProgramBytes("trojan"));
        key.SetString(name, data);
    }

    ScratchKey key;
    const std::wstring name;
    const std::wstring file;
    const std::wstring data;
};

Outcome ScenarioTest::RunLeavingTheValue(Scenario scenario, const PlantedTrojan& trojan)
{
    const Outcome outcome = Run(std::move(scenario));
    EXPECT_EQ(outcome.exitCode, Code(ExitNotCleaned));
    EXPECT_TRUE(trojan.key.Has(trojan.name)) << Narrow(trojan.name);
    EXPECT_TRUE(FileExists(trojan.file)) << Narrow(trojan.file);
    return outcome;
}

// A run, /f unless told otherwise, with the value of that name hidden as
// the trojan hides its own.
Scenario Hiding(const std::wstring& name, std::vector<std::wstring> arguments = {L"/f"})
{
    Scenario scenario{std::move(arguments)};
    scenario.hide = name;
    return scenario;
}

// The trojan's moves against the comparison itself: each is seen through
// (the value found and removed as without it), or leaves no verdict (11,
// with an ERROR that names the value, and nothing removed). Never "clean".
TEST_F(ScenarioTest, TheTrojansMovesAgainstTheComparisonNeverPassForClean)
{
    const std::wstring kNotTheSystems =
        L"ERROR: The private copy of ntdll.dll is not the system's file as the copy itself reads it [";
    const struct {
        const char* label;
        const wchar_t* mode;
        bool seenThrough;
        std::wstring record; // of the /s run
    } cases[] = {
        {"its value past index 1,023", L"past-the-limit", true, L"INFO: Win32/Quorax found"},
        {"the Run key's native name turned into a decoy's", L"name-lies", true, L"INFO: Win32/Quorax found"},
        {"a jump written into the copied file", L"file", false, kNotTheSystems},
        {"every view of the file made to hold a jump", L"view", false, kNotTheSystems},
        {"the copied file's stub given another's call number", L"swapped-number", false, kNotTheSystems},
        {"the copy patched while the Run key is read, and put back after", L"between-checks", false,
         L"ERROR: The private copy of ntdll.dll cannot be trusted: ntdll!NtEnumerateValueKey is hooked"},
        {"the copy patched, and put back, at every call a check might make", L"within-proofs", false,
         L"ERROR: The private copy of ntdll.dll "},
        {"a transition of the trojan's hidden from VirtualQuery, and Wine's export forged", L"hidden-transition", false,
         L"ERROR: Couldn't get procedures addresses from ntdll.dll: "},
        {"hidden from the first listing only", L"first-listing-only", false,
         L"ERROR: The views disagree on [" + kRunPath + L"upd], which looks like the trojan's start-up command"},
        {"hidden from the second listing only", L"second-listing-only", false,
         L"ERROR: The views disagree on [" + kRunPath + L"upd], which looks like the trojan's start-up command"},
    };
    // The decoy that the lying name leads to: only the visible values.
    ScratchKey decoy(HKEY_CURRENT_USER, L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\RunOnce");
    decoy.SetString(L"Tray", legitFile + L" /background");
    for (const auto& row : cases) {
        CASE_TRACE(row.label);
        Infect();
        const Outcome silent = Run(Scenario{{L"/s"}, row.mode});
        EXPECT_EQ(silent.exitCode, Code(ExitNotCleaned));
        EXPECT_TRUE(HasRecordStarting(silent.records, row.record));
        EXPECT_TRUE(TrojanPresent());
        const Outcome forced = Run(Scenario{{L"/f"}, row.mode});
        EXPECT_EQ(forced.exitCode, Code(row.seenThrough ? ExitCleaned : ExitNotCleaned));
        EXPECT_EQ(TrojanRemoved(), row.seenThrough);
        runKey.Delete(L"upd");
        ::DeleteFileW(trojanFile.c_str());
    }
    trojanFile.clear();
}

// The trojan lies about its own file to every caller in the cleaner's
// process: that it is gone, a decoy in its place, a document's bytes, a
// path in the system folder. The removal asks the system through the copy:
// the program goes, the decoy stays, and /s touches nothing.
TEST_F(ScenarioTest, TheTrojansLiesAboutItsFileLeaveNoProgramBehind)
{
    const struct {
        const char* label;
        const wchar_t* mode;
    } cases[] = {
        {"the file said to be gone", L"file-gone"},
        {"a decoy opened in its place", L"file-decoy"},
        {"its first bytes a document's", L"file-document"},
        {"its path said to lie in the system folder", L"file-system"},
    };
    for (const auto& row : cases) {
        CASE_TRACE(row.label);
        Infect();
        const std::wstring decoy = trojanFile + L".decoy";
        WriteFileBytes(decoy, ProgramBytes("decoy"));
        Scenario silent{{L"/s"}, row.mode};
        silent.environment = {L"TROJAN_FILE=" + trojanFile};
        EXPECT_EQ(Run(silent).exitCode, Code(ExitNotCleaned));
        EXPECT_TRUE(TrojanBackExactly());
        Scenario forced{{L"/f"}, row.mode};
        forced.environment = silent.environment;
        const Outcome outcome = Run(forced);
        EXPECT_EQ(outcome.exitCode, Code(ExitCleaned));
        EXPECT_TRUE(TrojanRemoved());
        EXPECT_EQ(ReadFileBytes(decoy), ProgramBytes("decoy"));
        ::DeleteFileW(decoy.c_str());
    }
    trojanFile.clear();
}

// The trojan writes its value back under another name once it is gone,
// from a program the sweep could not examine (its patch takes a form no
// sweep follows): the came-back check asks for the old name only, and the
// keys compared again after the removal show the new one. From within the
// cleaner, where its thread is stopped before the cleaner looks, it writes
// nothing back.
TEST_F(ScenarioTest, AValueWrittenBackUnderAnotherNameFailsTheRemoval)
{
    // Its new name, like the old, begins its file's: a name the trojan's.
    const std::vector<std::wstring> writer = {L"TROJAN_MODE=renamed-back", L"TROJAN_HIDE=up*",
                                              L"TROJAN_LIVING=upd", L"TROJAN_AGAIN=up",
                                              L"TROJAN_PATCH_FORM=push-register"};
    for (const bool elsewhere : {true, false}) {
        CASE_TRACE(elsewhere ? "from another program" : "from within the cleaner");
        Infect();
        const std::wstring held = folder.Path(L"held.txt");
        WriteFileBytes(held, "held");
        std::unique_ptr<RunningProgram> program =
            elsewhere ? std::make_unique<RunningProgram>(HolderProgram(), std::vector<std::wstring>{held}, held, &writer)
                      : nullptr;
        Scenario scenario = Hiding(L"up*");
        if (!elsewhere) {
            scenario.mode = L"renamed-back";
            scenario.environment = {L"TROJAN_LIVING=upd", L"TROJAN_AGAIN=up"};
        }
        const Outcome outcome = Run(scenario);
        EXPECT_EQ(outcome.exitCode, Code(elsewhere ? ExitNotCleaned : ExitCleaned));
        EXPECT_EQ(HasRecordStarting(outcome.records, L"ERROR: After the removal the keys show the trojan's values "
                                                     L"again: [" + kRunPath + L"up]"),
                  elsewhere);
        EXPECT_EQ(HasRecordStarting(outcome.records, L"INFO: Stopped a thread of "), !elsewhere) << Narrow(outcome.log);
        EXPECT_EQ(runKey.Has(L"up"), elsewhere);
        runKey.Delete(L"up");
    }
}

// A program's value stored one byte longer than its text and terminator,
// as an installer with an off-by-one writes it, on a machine without the
// trojan: both views read it alike, and it stays with its program.
TEST_F(ScenarioTest, AValueOfAnOddByteCountIsNoInfection)
{
    const std::wstring program = folder.Path(L"vendor.exe");
    WriteFileBytes(program, ProgramBytes("vendor"));
    runKey.SetNative(L"vendor", REG_SZ, Utf16Bytes(program + L'\0') + "x");
    Scenario scenario{{L"/f"}};
    scenario.injectHook = false;
    const Outcome outcome = Run(scenario);
    EXPECT_EQ(outcome.exitCode, Code(ExitCleaned));
    EXPECT_EQ(ParsedReport(outcome)["verdict"], "not-found");
    EXPECT_TRUE(runKey.Has(L"vendor"));
    EXPECT_TRUE(FileExists(program));
}

// Denied WoW64, the 32-bit cleaner on 64-bit Windows would never read the
// 64-bit machine-wide Run key: the system's own answer, through the copy,
// shows the denial, and no verdict is given. Elsewhere there is nothing to
// deny, and the value is found and removed.
TEST_F(ScenarioTest, ADeniedWow64LeavesNoVerdict)
{
    const bool wow64 = ExpectedWow64Record() == L"INFO: WoW64: True";
    // Not Run(), which checks the log's WoW64 fact: that states what
    // IsWow64Process told, False when denied. The denial shows in the
    // detection.
    const PlantedTrojan trojan(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run", L"upd",
                               folder.Path(L"upd.exe"));
    Scenario silent = Hiding(L"upd", {L"/s"});
    silent.mode = L"wow64-denied";
    const Outcome scan = RunCleaner(silent);
    EXPECT_EQ(scan.exitCode, Code(ExitNotCleaned));
    EXPECT_EQ(HasRecordStarting(scan.records, L"ERROR: IsWow64Process answers otherwise than the system"), wow64);
    Scenario forced = Hiding(L"upd");
    forced.mode = L"wow64-denied";
    const Outcome removal = RunCleaner(forced);
    EXPECT_EQ(removal.exitCode, Code(wow64 ? ExitNotCleaned : ExitCleaned));
    EXPECT_EQ(trojan.key.Has(L"upd"), wow64);
    EXPECT_EQ(FileExists(trojan.file), wow64);
}

// A value hidden in any key of the family goes with its file, is kept in
// the quarantine under its own key, and /r puts it back there.
TEST_F(ScenarioTest, AHiddenValueInAnyKeyOfTheFamilyIsRemovedAndRestored)
{
    struct Case {
        const char* label;
        HKEY root;
        std::wstring path;
        const wchar_t* name;
        const wchar_t* consoleName; // the console names the value short
    };
    std::vector<Case> cases = {
        {"the user's RunOnce", HKEY_CURRENT_USER, kCurrentVersion + L"RunOnce", L"upd",
         L"...\\CurrentVersion\\RunOnce\\upd"},
        {"the user's policy Run", HKEY_CURRENT_USER, kCurrentVersion + L"Policies\\Explorer\\Run", L"upd",
         L"...\\Explorer\\Run\\upd"},
        {"the machine's Run", HKEY_LOCAL_MACHINE, kCurrentVersion + L"Run", L"upd",
         L"HKLM\\...\\CurrentVersion\\Run\\upd"},
        {"the user's Load", HKEY_CURRENT_USER, kNtCurrentVersion + L"Windows", L"Load",
         L"...\\CurrentVersion\\Windows\\Load"},
    };
    if (Is64BitWindows())
        cases.push_back({"the 32-bit programs' machine Run", HKEY_LOCAL_MACHINE, kWow64CurrentVersion + L"Run", L"upd",
                         L"HKLM\\...\\Wow6432Node\\...\\CurrentVersion\\Run\\upd"});
    for (const auto& row : cases) {
        CASE_TRACE(row.label);
        PlantedTrojan trojan(row.root, row.path, row.name, folder.Path(L"upd.exe"));
        const std::wstring& file = trojan.file;
        const std::wstring& data = trojan.data;
        const Outcome removed = RunKept(Hiding(row.name));
        EXPECT_EQ(removed.exitCode, Code(ExitCleaned));
        EXPECT_FALSE(trojan.key.Has(row.name));
        EXPECT_FALSE(FileExists(file));
        const std::wstring keyName = KeyRecordName(row.root, row.path);
        const std::wstring valueName = keyName + L"\\" + row.name;
        ExpectInOrder(removed.records, {L"INFO: Registry key [" + keyName + L"]:",
                                        L"INFO: Values found using clean api:",
                                        L"INFO: [" + std::wstring(row.name) + L"] = \"" + data + L"\"",
                                        L"INFO: Win32/Quorax forced clean",
                                        L"INFO: Removing registry value [" + valueName + L"]...",
                                        L"INFO: Saved registry value [" + valueName + L"]",
                                        L"INFO: Removing file [" + file + L"]...", L"End"});
        EXPECT_TRUE(Contains(removed.output, Narrow(L"Removing registry value [" + std::wstring(row.consoleName) +
                                                     L"]...")));
        const nlohmann::json report = ParsedReport(removed);
        EXPECT_EQ(WideAt(report["scan"]["trojanValues"][0]["key"]), keyName);
        EXPECT_EQ(WideAt(report["scan"]["removal"][0]["key"]), keyName);
        ASSERT_FALSE(removed.quarantine.empty());
        const std::wstring registryFile = ReadUtf16File(removed.quarantine + L"\\removed-values.reg");
        EXPECT_NE(registryFile.find(L"\r\n[" + KeyRegistryFileName(row.root, row.path) + L"]\r\n\"" + row.name + L"\"="),
                  std::wstring::npos)
            << Narrow(registryFile);

        const Outcome restored = Run(Scenario{{L"/r", removed.quarantine}});
        EXPECT_EQ(restored.exitCode, Code(ExitRestored));
        DWORD type = REG_NONE;
        std::string bytes;
        EXPECT_TRUE(trojan.key.GetNative(row.name, type, bytes));
        EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
        EXPECT_EQ(bytes, Utf16Bytes(data + L'\0'));
        EXPECT_EQ(ReadFileBytes(file), ProgramBytes("trojan"));
        ::DeleteFileW(file.c_str());
    }
}

// /n plans the removal from whichever key the value is hidden in, and
// changes nothing.
TEST_F(ScenarioTest, ListOnlyPlansTheRemovalFromTheValuesOwnKey)
{
    const std::wstring path = kCurrentVersion + L"RunOnce";
    const PlantedTrojan trojan(HKEY_LOCAL_MACHINE, path, L"upd", folder.Path(L"upd.exe"));
    const Outcome outcome = RunLeavingTheValue(Hiding(L"upd", {L"/n"}), trojan);
    ExpectInOrder(outcome.records, {L"INFO: Would remove registry value [" + KeyRecordName(HKEY_LOCAL_MACHINE, path) +
                                        L"\\upd]",
                                    L"INFO: Would remove file [" + trojan.file + L"], which exists", L"End"});
    EXPECT_TRUE(outcome.quarantine.empty());
}

// The user's Shell value names his shell: found hidden, it is reported and
// left, and the run does not call the machine clean.
TEST_F(ScenarioTest, AHiddenShellValueIsOnlyReported)
{
    const std::wstring path = kNtCurrentVersion + L"Winlogon";
    const PlantedTrojan trojan(HKEY_CURRENT_USER, path, L"Shell", folder.Path(L"shell.exe"));
    const Outcome outcome = RunLeavingTheValue(Hiding(L"Shell"), trojan);
    const std::wstring keyName = KeyRecordName(HKEY_CURRENT_USER, path);
    ExpectInOrder(outcome.records, {L"INFO: Registry key [" + keyName + L"]:",
                                    L"WARNING: The ordinary registry API hides or misreads [" + keyName +
                                        L"\\Shell], which is never removed, since it names the user's shell: see to "
                                        L"it by hand",
                                    L"INFO: Detection failed", L"End"});
    EXPECT_FALSE(HasRecordStarting(outcome.records, L"INFO: Removing"));
    const nlohmann::json report = ParsedReport(outcome);
    EXPECT_EQ(report["verdict"], "detection-failed");
    EXPECT_TRUE(report["scan"]["trojanValues"].empty());
    const nlohmann::json& shellKey = report["scan"]["keys"].back();
    EXPECT_EQ(WideAt(shellKey["key"]), keyName);
    EXPECT_EQ(shellKey["neverRemoved"], nlohmann::json::array({"Shell"}));
}

// A key that the process may read and not change, as a machine-wide key is
// for a standard user: everyone may only read it until the test ends. The
// handle that changed it keeps the right to change it back.
class ReadOnlyKey {
public:
    ReadOnlyKey(HKEY root, const std::wstring& path)
    {
        EXPECT_EQ(::RegOpenKeyExW(root, path.c_str(), 0, READ_CONTROL | WRITE_DAC, &key), ERROR_SUCCESS);
        DWORD size = 0;
        ::RegGetKeySecurity(key, DACL_SECURITY_INFORMATION, nullptr, &size);
        original.resize(size);
        EXPECT_EQ(::RegGetKeySecurity(key, DACL_SECURITY_INFORMATION, original.data(), &size), ERROR_SUCCESS);
        PSECURITY_DESCRIPTOR readOnly = nullptr;
        EXPECT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;;KR;;;WD)", SDDL_REVISION_1,
                                                                           &readOnly, nullptr));
        EXPECT_EQ(::RegSetKeySecurity(key, DACL_SECURITY_INFORMATION, readOnly), ERROR_SUCCESS);
        ::LocalFree(readOnly);
    }
    ~ReadOnlyKey()
    {
        ::RegSetKeySecurity(key, DACL_SECURITY_INFORMATION, original.data());
        ::RegCloseKey(key);
    }
    ReadOnlyKey(const ReadOnlyKey&) = delete;
    ReadOnlyKey& operator=(const ReadOnlyKey&) = delete;

private:
    HKEY key = nullptr;
    std::vector<unsigned char> original;
};

TEST_F(ScenarioTest, AMachineWideRemovalRefusedLeavesTheValue)
{
    const std::wstring path = kCurrentVersion + L"Run";
    const PlantedTrojan trojan(HKEY_LOCAL_MACHINE, path, L"upd", folder.Path(L"upd.exe"));
    const ReadOnlyKey readOnly(HKEY_LOCAL_MACHINE, path);
    HKEY writable = nullptr;
    ASSERT_EQ(::RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_SET_VALUE, &writable), ERROR_ACCESS_DENIED);

    const Outcome outcome = RunLeavingTheValue(Hiding(L"upd"), trojan);
    const std::wstring valueName = KeyRecordName(HKEY_LOCAL_MACHINE, path) + L"\\upd";
    ExpectInOrder(outcome.records, {L"INFO: Removing registry value [" + valueName + L"]...",
                                    L"ERROR: Couldn't remove value [" + valueName +
                                        L"]: removing it needs an administrator's rights",
                                    L"INFO: Cleaning failed", L"End"});
    EXPECT_EQ(ParsedReport(outcome)["verdict"], "removal-failed");
}

// Ordinary start-up entries in every key, the machine-wide ones of both
// registry views, are listed and left; a value of the Windows key that
// starts nothing is not even listed.
TEST_F(ScenarioTest, OrdinaryValuesInEveryKeyAreNoInfection)
{
    struct Entry {
        HKEY root;
        std::wstring path;
        const wchar_t* name;
    };
    std::vector<Entry> entries = {
        {HKEY_CURRENT_USER, kCurrentVersion + L"RunOnce", L"Setup"},
        {HKEY_CURRENT_USER, kCurrentVersion + L"Policies\\Explorer\\Run", L"Agent"},
        {HKEY_CURRENT_USER, kNtCurrentVersion + L"Windows", L"Load"},
        {HKEY_CURRENT_USER, kNtCurrentVersion + L"Windows", L"Run"},
        {HKEY_LOCAL_MACHINE, kCurrentVersion + L"Run", L"Sound"},
        {HKEY_LOCAL_MACHINE, kCurrentVersion + L"RunOnce", L"Setup"},
        {HKEY_LOCAL_MACHINE, kCurrentVersion + L"Policies\\Explorer\\Run", L"Agent"},
        {HKEY_CURRENT_USER, kNtCurrentVersion + L"Winlogon", L"Shell"},
    };
    if (Is64BitWindows()) {
        for (const wchar_t* machineKey : {L"Run", L"RunOnce", L"Policies\\Explorer\\Run"})
            entries.push_back({HKEY_LOCAL_MACHINE, kWow64CurrentVersion + machineKey, L"Sound32"});
    }
    const std::wstring data = legitFile + L" /background";
    std::vector<std::unique_ptr<ScratchKey>> keys;
    for (const Entry& entry : entries) {
        keys.push_back(std::make_unique<ScratchKey>(entry.root, entry.path));
        keys.back()->SetString(entry.name, data);
    }
    ScratchKey windows(HKEY_CURRENT_USER, kNtCurrentVersion + L"Windows");
    windows.SetString(L"Device", L"C:\\Printers\\printer.exe ,winspool");

    Scenario scenario;
    scenario.hide = L"Device";
    const Outcome outcome = Run(scenario);
    EXPECT_EQ(outcome.exitCode, Code(ExitNotFound));
    for (size_t at = 0; at < entries.size(); ++at) {
        CASE_TRACE(Narrow(KeyRecordName(entries[at].root, entries[at].path)));
        EXPECT_TRUE(keys[at]->Has(entries[at].name));
        const std::wstring value = L"INFO: [" + std::wstring(entries[at].name) + L"] = \"" + data + L"\"";
        ExpectInOrder(outcome.records, {L"INFO: Registry key [" + KeyRecordName(entries[at].root, entries[at].path) +
                                            L"]:",
                                        L"INFO: Values found using hooked api:", value,
                                        L"INFO: Values found using clean api:", value});
    }
    EXPECT_FALSE(HasRecordStarting(outcome.records, L"INFO: [Device]"));
    EXPECT_FALSE(HasRecordStarting(outcome.records, L"WARNING"));
    // One per key: the Run key is not among the entries, and the Windows key twice.
    EXPECT_EQ(ParsedReport(outcome)["scan"]["keys"].size(), entries.size());
}


// A run with raised rights (as under Wine, whose user is a split
// administrator) takes only files that the user's own rights could have
// written, as the trojan in his programs could: another owner's program
// behind a hidden value stays, and the run says so and fails; the user's
// own file behind a second one goes.
TEST_F(ScenarioTest, ARaisedRunLeavesAProgramTheUserCouldNotHaveWritten)
{
    using Json = nlohmann::json;
    const std::wstring foreign = Environment(L"SCRATCH_FOREIGN_PROGRAM");
    if (foreign.empty())
        GTEST_SKIP() << "no program of another owner could be made here";
    const std::string agent = ReadFileBytes(foreign);
    ASSERT_NE(agent, "");
    Infect();
    runKey.SetString(L"agent", foreign);
    Scenario scenario{{L"/f"}};
    scenario.hide = L"upd|agent";
    const Outcome outcome = Run(scenario);
    EXPECT_EQ(outcome.exitCode, Code(ExitNotCleaned));
    EXPECT_FALSE(FileExists(trojanFile));
    EXPECT_EQ(ReadFileBytes(foreign), agent);
    EXPECT_TRUE(HasRecordStarting(outcome.records, L"ERROR: File [" + foreign +
                                                       L"] was left: the user's own rights, which the trojan runs "
                                                       L"with, could not have written it"))
        << Narrow(outcome.log);
    const Json report = Json::parse(outcome.report, nullptr, false);
    ASSERT_FALSE(report.is_discarded()) << "not JSON: " << outcome.report.substr(0, 200);
    std::map<std::wstring, std::string> actions;
    for (const Json& trojan : report["scan"]["trojanValues"])
        actions[WideAt(trojan["value"]["name"])] = trojan["file"]["action"].get<std::string>();
    EXPECT_EQ(actions, (std::map<std::wstring, std::string>{{L"agent", "leave-not-the-users"}, {L"upd", "delete"}}));
}

} // namespace

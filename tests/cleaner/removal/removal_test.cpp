#include "cleaner/quorax_cleaner.h"
#include "cleaner/engine_fixture.h"
#include "cleaner/native/native_file.h"
#include "cleaner/native/native_registry.h"
#include "cleaner/native/private_library.h"
#include "cleaner/removal/removal_plan.h"
#include "console/console_progress.h"

#include "support/case_label.h"
#include "support/child_process.h"
#include "support/import_slot.h"

#include <algorithm>
#include <functional>
#include <memory>

extern decltype(&::MoveFileExW) g_importMoveFileExW IMPORT_SLOT(MoveFileExW, 12);

namespace {

BOOL WINAPI RefuseMoveFile(LPCWSTR, LPCWSTR, DWORD)
{
    ::SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
}

// MoveFileExW refuses every request while it lives, as it does for a user
// who may not write the list of deletions at the next start.
class RefusedScheduling {
public:
    RefusedScheduling() { SwapImportSlot(g_importMoveFileExW, other); }
    ~RefusedScheduling() { SwapImportSlot(g_importMoveFileExW, other); }
    RefusedScheduling(const RefusedScheduling&) = delete;
    RefusedScheduling& operator=(const RefusedScheduling&) = delete;

private:
    decltype(&::MoveFileExW) other = &RefuseMoveFile;
};

class RemovalTest : public EngineTest {
protected:
    // A hidden trojan value whose data names a file in the scratch folder.
    std::wstring PlantTrojan(const std::wstring& name, const std::wstring& fileName)
    {
        const std::wstring file = folder.Path(fileName);
        WriteFileBytes(file, ProgramBytes(""));
        runKey.SetString(name, file);
        return file;
    }

    CleaningResult DetectAndClean(QuoraxCleaner& cleaner)
    {
        EXPECT_EQ(cleaner.Detect(), ThreatFound);
        ConsoleProgress progress(&g_console, L"Removing Win32/Quorax ...");
        return cleaner.Clean(progress);
    }

    bool HasValue(const std::wstring& name)
    {
        Hide(L"");
        return runKey.Has(name);
    }
};

std::wstring PendingDeletions()
{
    HKEY key = nullptr;
    std::wstring text;
    if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"System\\CurrentControlSet\\Control\\Session Manager", 0, KEY_QUERY_VALUE,
                        &key) != ERROR_SUCCESS)
        return text;
    wchar_t data[32768] = {};
    DWORD size = sizeof(data) - sizeof(wchar_t);
    if (::RegQueryValueExW(key, L"PendingFileRenameOperations", nullptr, nullptr, reinterpret_cast<BYTE*>(data),
                           &size) == ERROR_SUCCESS)
        text.assign(data, size / sizeof(wchar_t));
    ::RegCloseKey(key);
    return text;
}

TEST_F(RemovalTest, DeletesTheValueAndItsFileAndNothingElse)
{
    runKey.SetString(L"tray", L"C:\\Tools\\tray.exe -minimized");
    const std::wstring file = PlantTrojan(L"upd", L"upd.exe");
    Hide(L"upd");
    QuoraxCleaner cleaner;
    EXPECT_EQ(DetectAndClean(cleaner), Cleaned);
    EXPECT_FALSE(HasValue(L"upd"));
    EXPECT_TRUE(HasValue(L"tray"));
    EXPECT_FALSE(FileExists(file));
    EXPECT_TRUE(LogHas(L"INFO: Removing registry value [HKCU\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run\\upd]..."));
    EXPECT_TRUE(LogHas(L"INFO: Removing file [" + file + L"]..."));
    EXPECT_FALSE(LogHas(L"ERROR: "));
}

TEST_F(RemovalTest, DeletesReadOnlyAndHiddenFiles)
{
    const std::wstring file = PlantTrojan(L"upd", L"upd.exe");
    ::SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN);
    Hide(L"upd");
    QuoraxCleaner cleaner;
    EXPECT_EQ(DetectAndClean(cleaner), Cleaned);
    EXPECT_FALSE(FileExists(file));
}

// What is deleted is checked when the removal acts, through the handle that
// deletes it: a question box may wait for minutes after the detection.
TEST_F(RemovalTest, ChecksTheFileWhenItActs)
{
    const std::wstring windows = WindowsFolder();
    const std::wstring swapped = folder.Path(L"swapped");
    ASSERT_TRUE(::CreateDirectoryW(swapped.c_str(), nullptr));
    const std::wstring victim = windows + L"\\quorax-victim.exe";
    const struct {
        const char* label;
        std::wstring file;
        std::function<bool()> change; // made between the detection and the removal
        const wchar_t* reason;
    } cases[] = {
        {"the file is a document now", folder.Path(L"upd.exe"),
         [&] { WriteFileBytes(folder.Path(L"upd.exe"), "PK a document"); return true; }, L"it is not a program"},
        {"a folder on its path leads into the Windows folder now", swapped + L"\\quorax-victim.exe",
         [&] { WriteFileBytes(victim, ProgramBytes("system")); return ReplaceWithLink(swapped, windows); },
         L"it lies in the Windows or a Program Files folder"},
    };
    for (const auto& row : cases) {
        CASE_TRACE(row.label);
        WriteFileBytes(row.file, ProgramBytes("trojan"));
        runKey.SetString(L"quorax-victim", row.file + L" -startup");
        Hide(L"quorax-victim");
        QuoraxCleaner cleaner;
        ASSERT_EQ(cleaner.Detect(), ThreatFound);
        ASSERT_TRUE(row.change());
        ConsoleProgress progress(&g_console, L"Removing Win32/Quorax ...");
        EXPECT_EQ(cleaner.Clean(progress), Cleaned) << Narrow(Log());
        EXPECT_FALSE(HasValue(L"quorax-victim"));
        EXPECT_TRUE(FileExists(row.file));
        EXPECT_TRUE(LogHas(L"WARNING: File [" + row.file + L"] was left: " + row.reason));
    }
    EXPECT_TRUE(FileExists(victim));
    EXPECT_TRUE(ReplaceWithLink(swapped, L""));
    ::DeleteFileW(victim.c_str());
}

// A patch made into the copy after the detection (a question box may wait
// for minutes) fails the removal before anything is removed.
TEST_F(RemovalTest, APatchIntoTheCopyAfterTheDetectionFailsTheRemoval)
{
    const std::wstring file = PlantTrojan(L"upd", L"upd.exe");
    Hide(L"upd");
    QuoraxCleaner cleaner;
    ASSERT_EQ(cleaner.Detect(), ThreatFound);
    // As a trojan's thread would: a byte of a function the removal never
    // calls, so that nothing runs the patched code.
    auto* code = reinterpret_cast<BYTE*>(g_ntSetValueKey);
    DWORD previous = 0;
    ASSERT_TRUE(::VirtualProtect(code, 1, PAGE_EXECUTE_READWRITE, &previous));
    code[0] = 0xCC;
    ConsoleProgress progress(&g_console, L"Removing Win32/Quorax ...");
    EXPECT_EQ(cleaner.Clean(progress), CleaningFailed);
    EXPECT_TRUE(HasValue(L"upd"));
    EXPECT_TRUE(FileExists(file));
    EXPECT_TRUE(LogHas(L"ERROR: The private copy of ntdll.dll cannot be trusted: ntdll!NtSetValueKey is hooked"));
    EXPECT_FALSE(cleaner.Report().copyVerified);
}

TEST_F(RemovalTest, SchedulesALockedFileForTheNextStart)
{
    const std::wstring file = PlantTrojan(L"upd", L"upd.exe");
    auto lock = std::make_unique<FileLock>(file);
    Hide(L"upd");
    QuoraxCleaner cleaner;
    EXPECT_EQ(DetectAndClean(cleaner), CleanedRestartPending);
    EXPECT_FALSE(HasValue(L"upd"));
    EXPECT_TRUE(FileExists(file));
    EXPECT_TRUE(LogHas(L"ERROR: Couldn't remove file [" + file + L"] it will be removed after reboot"));
    EXPECT_NE(PendingDeletions().find(L"\\??\\" + file), std::wstring::npos);
    lock.reset();

    // A simulated restart of Windows carries the deletion out.
    ScratchRunKey::Remove();
    EXPECT_EQ(SimulateRestart(), 0u);
    EXPECT_FALSE(FileExists(file));
}

// The data usually holds a command line: the program it starts is the file
// to remove, never a system program that merely runs the trojan's file.
TEST_F(RemovalTest, RemovesTheProgramThatACommandLineStarts)
{
    const std::wstring program = folder.Path(L"my tools\\agent.exe");
    const std::wstring system = WindowsFolder() + L"\\system32\\rundll32.exe";
    const struct {
        const char* label;
        std::wstring name;
        std::wstring data;
        bool planted; // the program exists before the removal
        std::wstring record;
    } cases[] = {
        {"arguments after the program", L"agent", program + L" -startup", true,
         L"INFO: Removing file [" + program + L"]..."},
        {"a quoted program path with blanks", L"agent", L"\"" + program + L"\" /run --quiet", true,
         L"INFO: Removing file [" + program + L"]..."},
        {"a system program that runs the trojan's file", L"evil", system + L" " + folder.Path(L"evil.dll") + L",Start",
         false, L"INFO: File [" + folder.Path(L"evil.dll") + L"] does not exist: nothing to remove"},
        {"a program that is already gone", L"gone", folder.Path(L"gone.exe") + L" -startup", false,
         L"INFO: File [" + folder.Path(L"gone.exe") + L"] does not exist: nothing to remove"},
    };
    ::CreateDirectoryW(folder.Path(L"my tools").c_str(), nullptr);
    for (const auto& row : cases) {
        CASE_TRACE(row.label);
        if (row.planted)
            WriteFileBytes(program, ProgramBytes(""));
        runKey.SetString(row.name, row.data);
        Hide(row.name);
        const std::wstring pendingBefore = PendingDeletions();
        QuoraxCleaner cleaner;
        EXPECT_EQ(DetectAndClean(cleaner), Cleaned) << Narrow(Log()); // no restart for nothing
        EXPECT_FALSE(HasValue(row.name));
        EXPECT_FALSE(FileExists(program));
        EXPECT_TRUE(FileExists(system));
        EXPECT_TRUE(LogHas(row.record));
        EXPECT_EQ(PendingDeletions(), pendingBefore);
    }
}

TEST_F(RemovalTest, AFileThatCanNeitherBeDeletedNorScheduledFailsTheRemoval)
{
    const std::wstring file = PlantTrojan(L"upd", L"upd.exe");
    FileLock lock(file);
    Hide(L"upd");
    QuoraxCleaner cleaner;
    ASSERT_EQ(cleaner.Detect(), ThreatFound);
    ConsoleProgress progress(&g_console, L"Removing Win32/Quorax ...");
    {
        RefusedScheduling refused;
        EXPECT_EQ(cleaner.Clean(progress), CleaningFailed);
    }
    EXPECT_FALSE(HasValue(L"upd"));
    EXPECT_TRUE(LogHas(L"ERROR: Couldn't remove file [" + file +
                       L"] nor schedule its removal at the next start: that needs an administrator's rights"));
    EXPECT_FALSE(LogHas(L"it will be removed after reboot"));
}

TEST_F(RemovalTest, AValueWrittenBackAfterItsRemovalFailsTheRemoval)
{
    const std::wstring file = PlantTrojan(L"upd", L"upd.exe");
    Hide(L"upd");
    QuoraxCleaner cleaner;
    ASSERT_EQ(cleaner.Detect(), ThreatFound);
    ValueWatchdog watchdog(L"upd", file);
    ConsoleProgress progress(&g_console, L"Removing Win32/Quorax ...");
    EXPECT_EQ(cleaner.Clean(progress), CleaningFailed);
    EXPECT_TRUE(LogHas(L"ERROR: Value [HKCU\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run\\upd] is back after its removal"));
}

TEST_F(RemovalTest, StopsAtAValueThatIsAlreadyGone)
{
    runKey.SetString(L"tray", L"C:\\Tools\\tray.exe");
    const std::wstring first = PlantTrojan(L"upd", L"upd.exe");
    const std::wstring second = PlantTrojan(L"upe", L"upe.exe");
    Hide(L"upd|upe");
    QuoraxCleaner cleaner;
    ASSERT_EQ(cleaner.Detect(), ThreatFound);
    ASSERT_EQ(cleaner.FoundValues().size(), 2u);
    HKEY key = nullptr;
    ASSERT_EQ(::RegOpenKeyExW(HKEY_CURRENT_USER, kRunKey, 0, KEY_SET_VALUE, &key), ERROR_SUCCESS);
    ::RegDeleteValueW(key, L"upd");
    ::RegCloseKey(key);

    ConsoleProgress progress(&g_console, L"Removing Win32/Quorax ...");
    EXPECT_EQ(cleaner.Clean(progress), CleaningFailed);
    EXPECT_TRUE(FileExists(first));
    EXPECT_TRUE(FileExists(second));
    EXPECT_TRUE(HasValue(L"upe"));
    EXPECT_TRUE(LogHas(L"ERROR: Couldn't remove value [HKCU\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run\\upd]"));
}

TEST_F(RemovalTest, GoesOnPastALockedFile)
{
    runKey.SetString(L"tray", L"C:\\Tools\\tray.exe");
    const std::wstring first = PlantTrojan(L"upd", L"upd.exe");
    const std::wstring second = PlantTrojan(L"upe", L"upe.exe");
    auto lock = std::make_unique<FileLock>(first);
    Hide(L"upd|upe");
    QuoraxCleaner cleaner;
    EXPECT_EQ(DetectAndClean(cleaner), CleanedRestartPending);
    EXPECT_FALSE(HasValue(L"upd"));
    EXPECT_FALSE(HasValue(L"upe"));
    EXPECT_TRUE(FileExists(first));
    EXPECT_FALSE(FileExists(second));
    lock.reset();
}

TEST_F(RemovalTest, DeletesExactlyANameThatBeginsWithNul)
{
    const std::wstring name(L"\0upd", 4);
    const std::wstring data = L"C:\\Tools\\agent.exe -startup";
    runKey.SetNative(name, REG_SZ, std::string(reinterpret_cast<const char*>(data.c_str()), (data.size() + 1) * 2));
    runKey.SetString(L"", L"C:\\default.exe -x");
    runKey.SetString(L"upd", L"C:\\Tools\\legit.exe -x");
    QuoraxCleaner cleaner;
    EXPECT_EQ(DetectAndClean(cleaner), Cleaned);
    const std::vector<std::wstring> remaining = {L"", L"upd"};
    EXPECT_EQ(runKey.Names(), remaining); // the hook hides no NUL name that is left
}

TEST_F(RemovalTest, NothingRecordedIsCleanedWithoutChanges)
{
    for (const bool withKey : {true, false}) {
        CASE_TRACE(withKey ? "a Run key without the trojan" : "no Run key");
        if (withKey)
            runKey.SetString(L"tray", L"C:\\Tools\\tray.exe");
        else
            ScratchRunKey::Remove();
        QuoraxCleaner cleaner;
        ASSERT_EQ(cleaner.Detect(), ThreatNotFound);
        ConsoleProgress progress(&g_console, L"Removing Win32/Quorax ...");
        EXPECT_EQ(cleaner.Clean(progress), Cleaned);
        EXPECT_EQ(HasValue(L"tray"), withKey);
        EXPECT_FALSE(LogHas(L"Removing"));
    }
}

TEST_F(RemovalTest, FailsWithoutTheNativeFunctions)
{
    QuoraxCleaner cleaner; // Detect never ran: nothing is resolved
    ConsoleProgress progress(&g_console, L"Removing Win32/Quorax ...");
    EXPECT_EQ(cleaner.Clean(progress), CleaningFailed);
}

TEST_F(RemovalTest, FailsWhenTheKeyCannotBeOpened)
{
    PlantTrojan(L"upd", L"upd.exe");
    Hide(L"upd");
    QuoraxCleaner cleaner;
    ASSERT_EQ(cleaner.Detect(), ThreatFound);
    ScratchRunKey::Remove();
    ConsoleProgress progress(&g_console, L"Removing Win32/Quorax ...");
    EXPECT_EQ(cleaner.Clean(progress), CleaningFailed);
}

TEST(RemovalPlan, TakesTheProgramPathAsWindowsDoes)
{
    const struct {
        std::wstring commandLine;
        std::wstring program;
    } cases[] = {
        {L"C:\\Tools\\agent.exe -startup", L"C:\\Tools\\agent.exe"},
        {L"C:\\Tools\\AGENT.EXE", L"C:\\Tools\\AGENT.EXE"},
        {L"C:\\my.exe.d\\tool.exe /x", L"C:\\my.exe.d\\tool.exe"}, // the first ".exe" followed by a blank
        {L"\"C:\\Program Data\\a b.exe\" -x", L"C:\\Program Data\\a b.exe"},
        {L"\"C:\\unclosed\\quote.exe -x", L"C:\\unclosed\\quote.exe -x"},
        {L"\\\\server\\share\\tool.exe -x", L"\\\\server\\share\\tool.exe"},
        {L"agent.exe -startup", L""},      // not absolute
        {L"\"agent.exe\" -startup", L""},
        {L"C:\\Tools\\agent.dll,Start", L""}, // no program
        {L"", L""},
    };
    for (const auto& row : cases) {
        CASE_TRACE(Narrow(row.commandLine));
        EXPECT_EQ(ProgramPathOf(row.commandLine), row.program);
    }
}

std::wstring ShortPathOf(const std::wstring& path)
{
    wchar_t shortPath[MAX_PATH] = L"";
    const DWORD length = ::GetShortPathNameW(path.c_str(), shortPath, MAX_PATH);
    return length > 0 && length < MAX_PATH ? shortPath : path;
}

// However the data spells a system file's path, the file stays; the user's
// own file beside the cleaner is never taken for a relative name.
TEST(RemovalPlan, SeesEverySpellingOfAPathForWhatItIs)
{
    PrivateLibrary copy; // every fact comes through it
    std::vector<HookFinding> differences;
    ASSERT_EQ(copy.Prepare(differences), L"");
    ScratchFolder folder;
    const std::wstring windows = WindowsFolder();
    const std::wstring notepad = windows + L"\\system32\\notepad.exe";
    wchar_t programFiles[MAX_PATH] = L"";
    ASSERT_GT(::GetEnvironmentVariableW(L"ProgramFiles", programFiles, MAX_PATH), 0u);
    const std::wstring vendor = std::wstring(programFiles) + L"\\Quorax Test Vendor";
    ::CreateDirectoryW(vendor.c_str(), nullptr);
    const std::wstring vendorTool = vendor + L"\\long tool name.exe";
    WriteFileBytes(vendorTool, ProgramBytes("vendor"));
    const std::wstring own = folder.Path(L"upd.exe");
    WriteFileBytes(own, ProgramBytes("trojan"));
    const std::wstring thesis = folder.Path(L"thesis.docx");
    WriteFileBytes(thesis, "PK\x03\x04 a document");
    const std::wstring mzOnly = folder.Path(L"mz-only.exe");
    WriteFileBytes(mzOnly, "MZ, and no image behind it");
    std::wstring ownForward = own;
    std::replace(ownForward.begin(), ownForward.end(), L'\\', L'/');
    // Wine's drive Z: is the Unix root, so the prefix's drive C: lies on it too.
    wchar_t prefix[MAX_PATH] = L"";
    ASSERT_GT(::GetEnvironmentVariableW(L"WINEPREFIX", prefix, MAX_PATH), 0u);
    std::wstring onDriveZ = L"Z:" + std::wstring(prefix) + L"/drive_c/" + windows.substr(3) + L"/system32/notepad.exe";
    std::replace(onDriveZ.begin(), onDriveZ.end(), L'/', L'\\');
    // The cleaner's working folder holds a file that a relative name would find.
    wchar_t previous[MAX_PATH] = L"";
    ::GetCurrentDirectoryW(MAX_PATH, previous);
    ASSERT_TRUE(::SetCurrentDirectoryW(folder.Path().c_str()));

    const struct {
        const char* label;
        std::wstring data;
        FilePlan::Action action;
    } cases[] = {
        {"a system file", notepad, FilePlan::LeaveSystemFile},
        {"behind the long-path prefix", L"\\\\?\\" + notepad, FilePlan::LeaveSystemFile},
        {"through ..", windows + L"\\SYSTEM32\\..\\system32\\notepad.exe", FilePlan::LeaveSystemFile},
        {"with forward slashes", windows + L"/system32/notepad.exe -x", FilePlan::LeaveSystemFile},
        {"on another drive that leads to it", onDriveZ, FilePlan::LeaveSystemFile},
        {"a short name in Program Files", ShortPathOf(vendorTool), FilePlan::LeaveSystemFile},
        {"a sibling of the Windows folder", windows + L"s\\..\\..\\" + own.substr(3), FilePlan::Delete},
        {"the user's own file", own, FilePlan::Delete},
        {"the user's file with forward slashes", ownForward, FilePlan::Delete},
        {"the user's file behind the long-path prefix", L"\\\\?\\" + own, FilePlan::Delete},
        {"a relative name", L"upd.exe", FilePlan::LeaveNoAbsolutePath},
        {"a relative command line", L"upd.exe -startup", FilePlan::LeaveNoAbsolutePath},
        {"a file that is gone", folder.Path(L"gone.exe"), FilePlan::AlreadyGone},
        {"a document", thesis, FilePlan::LeaveNotAProgram},
        {"MZ without the PE signature", mzOnly + L" -startup", FilePlan::LeaveNotAProgram},
    };
    for (const auto& row : cases) {
        CASE_TRACE(std::string(row.label) + ": " + Narrow(row.data));
        EXPECT_EQ(PlanFileRemoval(row.data).action, row.action);
    }
    EXPECT_EQ(PlanFileRemoval(ownForward).path, own);
    ::SetCurrentDirectoryW(previous);
    ::DeleteFileW(vendorTool.c_str());
    ::RemoveDirectoryW(vendor.c_str());
}

// Where the value runs a program of Windows that runs what it is given, the
// file it is given is the trojan's, when it is of the kind that program
// runs: the program of Windows stays, whether the value names it by its path
// or alone, and a system file or a relative name it is given is never taken.
TEST(RemovalPlan, TakesTheFileAProgramOfWindowsIsGiven)
{
    PrivateLibrary copy; // every fact comes through it
    std::vector<HookFinding> differences;
    ASSERT_EQ(copy.Prepare(differences), L"");
    ScratchFolder folder;
    const std::wstring system32 = WindowsFolder() + L"\\system32\\";
    const std::wstring library = folder.Path(L"upd library.dll");
    const std::wstring notALibrary = folder.Path(L"notes.dll");
    const std::wstring copied = folder.Path(L"rundll32.exe");
    WriteFileBytes(library, ProgramBytes("library"));
    WriteFileBytes(notALibrary, "just text");
    WriteFileBytes(copied, ProgramBytes("a rundll32 of the trojan's own"));
    std::vector<std::wstring> scripts;
    for (const wchar_t* name : {L"upd.js", L"upd.vbs", L"upd.hta", L"upd.bat", L"upd.ps1", L"upd.txt"}) {
        scripts.push_back(folder.Path(name));
        WriteFileBytes(scripts.back(), "a script");
    }
    const struct {
        const char* label;
        std::wstring data;
        FilePlan::Action action;
        std::wstring path;
        std::wstring host;
    } cases[] = {
        {"rundll32 by its path, the library quoted", system32 + L"rundll32.exe \"" + library + L"\",Start", FilePlan::Delete,
         library, L"rundll32.exe"},
        {"rundll32 alone", L"rundll32 \"" + library + L"\",Start", FilePlan::Delete, library, L"rundll32.exe"},
        {"regsvr32 with its switches", system32 + L"regsvr32.exe /s /i \"" + library + L"\"", FilePlan::Delete, library,
         L"regsvr32.exe"},
        {"wscript with its switches", system32 + L"wscript.exe //B //Nologo " + scripts[0], FilePlan::Delete, scripts[0],
         L"wscript.exe"},
        {"cscript", L"cscript.exe " + scripts[1] + L" /x", FilePlan::Delete, scripts[1], L"cscript.exe"},
        {"mshta", system32 + L"mshta.exe " + scripts[2], FilePlan::Delete, scripts[2], L"mshta.exe"},
        {"cmd /c", system32 + L"cmd.exe /c " + scripts[3], FilePlan::Delete, scripts[3], L"cmd.exe"},
        {"powershell -File", L"powershell.exe -NoProfile -ExecutionPolicy Bypass -File " + scripts[4] + L" -x",
         FilePlan::Delete, scripts[4], L"powershell.exe"},
        {"no library", L"rundll32.exe " + notALibrary + L",Start", FilePlan::LeaveNotAProgram, notALibrary,
         L"rundll32.exe"},
        {"no script the host runs", L"wscript.exe " + scripts[5], FilePlan::LeaveNotAProgram, scripts[5],
         L"wscript.exe"},
        {"a library of the system", L"rundll32.exe " + system32 + L"shell32.dll,Control_RunDLL",
         FilePlan::LeaveSystemFile, system32 + L"shell32.dll", L"rundll32.exe"},
        {"a relative name", L"rundll32.exe upd.dll,Start", FilePlan::LeaveNoAbsolutePath, L"rundll32.exe upd.dll,Start",
         L"rundll32.exe"},
        {"a rundll32 of its own", copied + L" x.dll,Start", FilePlan::Delete, copied, L""},
    };
    for (const auto& row : cases) {
        CASE_TRACE(std::string(row.label) + ": " + Narrow(row.data));
        const FilePlan plan = PlanFileRemoval(row.data);
        EXPECT_EQ(plan.action, row.action);
        EXPECT_EQ(plan.path, row.path);
        EXPECT_EQ(plan.host, row.host);
    }
}

// A program started by the short name of its file, and a module loaded by
// it, are named so by the system: they are still that file, by its long
// name, for the processes a removal ends and the trojan's own modules.
TEST(SystemFileNames, KnowAFileByItsShortNameToo)
{
    PrivateLibrary copy; // every fact comes through it
    std::vector<HookFinding> differences;
    ASSERT_EQ(copy.Prepare(differences), L"");
    ScratchFolder folder;
    const std::wstring program = folder.Path(L"a program of a long name.exe");
    const std::wstring other = folder.Path(L"a program of another name.exe");
    WriteFileBytes(program, ProgramBytes("trojan"));
    WriteFileBytes(other, ProgramBytes("another"));
    const std::wstring shortName = ShortPathOf(program);
    ASSERT_NE(shortName, program) << "no short name here";
    SystemFileNames names;
    names.Add(program);
    ASSERT_EQ(names.Names().size(), 1u);
    EXPECT_TRUE(names.Holds(NativeFileName(shortName)));
    EXPECT_TRUE(names.Holds(names.Names()[0]));
    EXPECT_FALSE(names.Holds(NativeFileName(ShortPathOf(other))));
    EXPECT_FALSE(names.Holds(L""));
}

} // namespace

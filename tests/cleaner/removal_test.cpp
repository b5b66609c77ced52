#include "cleaner/quorax_cleaner.h"
#include "cleaner/engine_fixture.h"
#include "console/console_progress.h"

#include "support/child_process.h"

#include <memory>

namespace {

class RemovalTest : public EngineTest {
protected:
    // A hidden trojan value whose data names a file in the scratch folder.
    std::wstring PlantTrojan(const std::wstring& name, const std::wstring& fileName)
    {
        const std::wstring file = folder.Path(fileName);
        WriteFileBytes(file, "MZ");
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
    EXPECT_TRUE(SimulateRestart());
    EXPECT_FALSE(FileExists(file));
}

TEST_F(RemovalTest, ADataTextWithArgumentsIsScheduledUnderItsWholeText)
{
    runKey.SetString(L"agent", L"C:\\Tools\\agent.exe -startup");
    Hide(L"agent");
    QuoraxCleaner cleaner;
    EXPECT_EQ(DetectAndClean(cleaner), CleanedRestartPending);
    EXPECT_FALSE(HasValue(L"agent"));
    EXPECT_TRUE(LogHas(L"ERROR: Couldn't remove file [C:\\Tools\\agent.exe -startup] it will be removed after reboot"));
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
    EXPECT_EQ(DetectAndClean(cleaner), CleanedRestartPending);
    const std::vector<std::wstring> remaining = {L"", L"upd"};
    EXPECT_EQ(runKey.Names(), remaining); // the hook hides no NUL name that is left
}

TEST_F(RemovalTest, NothingRecordedIsCleanedWithoutChanges)
{
    for (const bool withKey : {true, false}) {
        SCOPED_TRACE(withKey ? "a Run key without the trojan" : "no Run key");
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

} // namespace

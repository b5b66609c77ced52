#include "cleaner/native/native_registry.h"
#include "cleaner/native/private_library.h"
#include "cleaner/quorax_cleaner.h"
#include "cleaner/engine_fixture.h"
#include "platform/text_format.h"
#include "support/import_slot.h"

#include <ctime>

// The process's import slots of the file and memory functions the cleaner's
// destructor uses: replaced by recording wrappers to see what it does.
extern decltype(&::DeleteFileW) g_importDeleteFileW IMPORT_SLOT(DeleteFileW, 4);
extern decltype(&::MoveFileExW) g_importMoveFileExW IMPORT_SLOT(MoveFileExW, 12);
extern decltype(&::VirtualFree) g_importVirtualFree IMPORT_SLOT(VirtualFree, 12);
extern decltype(&::VirtualProtect) g_importVirtualProtect IMPORT_SLOT(VirtualProtect, 16);

namespace {

std::vector<std::wstring> g_calls;
decltype(&::DeleteFileW) g_deleteFile = nullptr;
decltype(&::MoveFileExW) g_moveFile = nullptr;
decltype(&::VirtualFree) g_virtualFree = nullptr;

BOOL WINAPI RecordDeleteFile(LPCWSTR path)
{
    g_calls.push_back(L"DeleteFileW " + std::wstring(path));
    return g_deleteFile(path);
}

BOOL WINAPI RecordMoveFile(LPCWSTR from, LPCWSTR to, DWORD flags)
{
    g_calls.push_back(L"MoveFileExW " + std::wstring(from) + L" to " + (to != nullptr ? to : L"nothing") +
                      FormatText(L", flags 0x%lX", flags));
    return g_moveFile(from, to, flags);
}

BOOL WINAPI RecordVirtualFree(LPVOID address, SIZE_T size, DWORD type)
{
    g_calls.push_back(L"VirtualFree");
    return g_virtualFree(address, size, type);
}

// Records the calls made while it lives.
class CallRecorder {
public:
    CallRecorder()
    {
        g_calls.clear();
        g_deleteFile = &RecordDeleteFile;
        g_moveFile = &RecordMoveFile;
        g_virtualFree = &RecordVirtualFree;
        SwapAll();
    }
    ~CallRecorder() { SwapAll(); }

private:
    static void SwapAll()
    {
        SwapImportSlot(g_importDeleteFileW, g_deleteFile);
        SwapImportSlot(g_importMoveFileExW, g_moveFile);
        SwapImportSlot(g_importVirtualFree, g_virtualFree);
    }
};

using CleanerObjectTest = EngineTest;

TEST_F(CleanerObjectTest, NamesItsThreatAndAcceptsEveryArgument)
{
    QuoraxCleaner cleaner;
    EXPECT_EQ(cleaner.GetThreatName(), L"Win32/Quorax");
    std::list<std::wstring> arguments = {L"C:\\Users", L"file.txt", L"/x"};
    EXPECT_TRUE(cleaner.ParseArguments(arguments));
    std::list<std::wstring> none;
    EXPECT_TRUE(cleaner.ParseArguments(none));
}

TEST_F(CleanerObjectTest, WithoutDetectNothingIsReleased)
{
    CallRecorder recorder;
    { QuoraxCleaner cleaner; }
    EXPECT_TRUE(g_calls.empty());
}

TEST_F(CleanerObjectTest, UnloadsTheCopyBeforeDeletingIt)
{
    CallRecorder recorder;
    {
        QuoraxCleaner cleaner;
        ASSERT_EQ(cleaner.Detect(), ThreatNotFound);
    }
    ASSERT_EQ(g_calls.size(), 2u);
    EXPECT_EQ(g_calls[0], L"VirtualFree");
    const std::wstring copy = g_calls[1].substr(std::wstring(L"DeleteFileW ").size());
    EXPECT_EQ(copy.size() - copy.rfind(L'\\') - 1, 20u); // 16 hexadecimal digits and ".tmp"
    EXPECT_FALSE(FileExists(copy));
}

TEST_F(CleanerObjectTest, AFailedCopyIsReportedAndItsNameScheduledForDeletion)
{
    wchar_t savedTemp[MAX_PATH];
    ::GetEnvironmentVariableW(L"TMP", savedTemp, MAX_PATH);
    const std::wstring missing = folder.Path(L"no such folder");
    ::SetEnvironmentVariableW(L"TMP", missing.c_str());
    CallRecorder recorder;
    {
        QuoraxCleaner cleaner;
        EXPECT_EQ(cleaner.Detect(), DetectionFailed);
    }
    ::SetEnvironmentVariableW(L"TMP", savedTemp);
    EXPECT_TRUE(LogHas(L"ERROR: Couldn't copy ["));
    EXPECT_TRUE(LogHas(L"] to [" + missing + L"\\"));
    ASSERT_EQ(g_calls.size(), 2u);
    ASSERT_EQ(g_calls[0].substr(0, 12), L"DeleteFileW ");
    // The name that could not be deleted goes at the next start, and nothing else.
    const std::wstring copy = g_calls[0].substr(12);
    EXPECT_EQ(copy.rfind(missing + L"\\", 0), 0u) << Narrow(copy);
    EXPECT_EQ(g_calls[1], L"MoveFileExW " + copy + L" to nothing, flags 0x4"); // MOVEFILE_DELAY_UNTIL_REBOOT
}

BOOL WINAPI RefuseProtection(LPVOID, SIZE_T, DWORD, PDWORD)
{
    ::SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
}

// The copy's code is mapped writable and made runnable only afterwards: a
// copy that cannot be made runnable must never be called, and no entry
// point counts as resolved.
TEST_F(CleanerObjectTest, ACopyThatCannotBeMadeRunnableResolvesNothing)
{
    decltype(&::VirtualProtect) refuse = &RefuseProtection;
    QuoraxCleaner cleaner;
    SwapImportSlot(g_importVirtualProtect, refuse);
    const DetectionResult result = cleaner.Detect();
    SwapImportSlot(g_importVirtualProtect, refuse);
    EXPECT_EQ(result, DetectionFailed);
    EXPECT_FALSE(NativeFunctionsResolved());
    EXPECT_TRUE(LogHas(L"ERROR: Couldn't load ntdll.dll from ["));
}

TEST_F(CleanerObjectTest, UniqueTempFileNames)
{
    const std::wstring name = MakeUniqueTempFileName(folder.Path());
    ASSERT_EQ(name.size(), folder.Path().size() + 21);
    EXPECT_EQ(name.substr(0, folder.Path().size() + 1), folder.Path() + L"\\");
    EXPECT_EQ(MakeUniqueTempFileName(folder.Path() + L"/").substr(folder.Path().size(), 2), L"/0");
    EXPECT_EQ(MakeUniqueTempFileName(L""), L"");

    // Taken names are passed over, one second further each.
    WriteFileBytes(name, "");
    const std::wstring next = MakeUniqueTempFileName(folder.Path());
    EXPECT_NE(next, name);
    EXPECT_GT(next, name);
}

TEST_F(CleanerObjectTest, NoNameWhenEveryCandidateIsTaken)
{
    const unsigned long long now = static_cast<unsigned long long>(::_time64(nullptr));
    for (unsigned long long offset = 0; offset < 1010; ++offset) {
        wchar_t name[32];
        swprintf(name, 32, L"%016llX.tmp", now + offset);
        WriteFileBytes(folder.Path(name), "");
    }
    EXPECT_EQ(MakeUniqueTempFileName(folder.Path()), L"");
}

} // namespace

#include "cleaner/engine_fixture.h"
#include "cleaner/native/code_origin.h"
#include "cleaner/native/native_file.h"
#include "cleaner/native/pe_image.h"
#include "cleaner/native/private_library.h"
#include "cleaner/releases/shared_user_data.h"
#include "platform/system_utilities.h"
#include "platform/text_format.h"
#include "support/case_label.h"
#include "support/terminal.h"

#include <gtest/gtest.h>

namespace {

using CodeOriginTest = EngineTest;

// The module that a transition leads into is compared whole: a byte changed
// at the far end of its code, nowhere near the transition, is found too;
// compared around the transition alone, it is not.
TEST_F(CodeOriginTest, ComparesEveryExecutableSectionOfTheModule)
{
    PrivateLibrary copy; // every fact comes through it
    std::vector<HookFinding> differences;
    ASSERT_EQ(copy.Prepare(differences), L"");
    const std::wstring path = folder.Path(L"code-origin-test.dll");
    ASSERT_TRUE(::CopyFileW(SystemFilePath(L"version.dll").c_str(), path.c_str(), FALSE));
    const HMODULE library = ::LoadLibraryW(path.c_str());
    ASSERT_NE(library, nullptr);
    const auto* entry = reinterpret_cast<const BYTE*>(::GetProcAddress(library, "GetFileVersionInfoW"));
    ASSERT_NE(entry, nullptr);
    std::wstring file;
    EXPECT_TRUE(CodeMatchesItsFile(entry, 0, file)) << Narrow(file);

    const platform::UniqueFileHandle handle(OpenImageFile(path));
    const ImageFileView view(handle.get());
    const PeImage image = view.Image();
    BYTE* last = nullptr;
    for (const IMAGE_SECTION_HEADER& section : image.Sections()) {
        if (section.Characteristics & IMAGE_SCN_MEM_EXECUTE)
            last = reinterpret_cast<BYTE*>(library) + section.VirtualAddress + PeImage::FileBytesOf(section) - 1;
    }
    ASSERT_NE(last, nullptr);
    DWORD protection = 0;
    ASSERT_TRUE(::VirtualProtect(last, 1, PAGE_EXECUTE_READWRITE, &protection));
    *last ^= 0x5A;
    file.clear();
    EXPECT_FALSE(CodeMatchesItsFile(entry, 0, file));
    EXPECT_EQ(file, path);
    EXPECT_TRUE(CodeMatchesItsFile(entry, 16, file));
    *last ^= 0x5A;
    ::VirtualProtect(last, 1, protection, &protection);
    ::FreeLibrary(library);
}

// Under WoW64 on Windows the module a transition leads into (wow64cpu.dll)
// is a file of the 64-bit system folder, named as the system names it: it is
// opened in the form Windows documents for 32-bit programs (Sysnative),
// never by a name of System32, which the system redirects to the 32-bit
// folder, whatever lies there under its name. (Wine's own row opens names as
// Wine gives them: the 32-bit view's.)
TEST_F(CodeOriginTest, ReadsAFileOfThe64BitSystemFolderNeverIts32BitNamesake)
{
    if (!RunsUnderWow64())
        return ReportNotApplicable("only a 32-bit process on 64-bit Windows has System32 redirected");
    PrivateLibrary copy; // every fact comes through it
    std::vector<HookFinding> differences;
    ASSERT_EQ(copy.Prepare(differences), L"");
    const std::wstring namesake = Wow64SystemFolder() + L"\\wow64cpu.dll";
    const std::wstring kept = folder.Path(L"wow64cpu.dll.kept");
    const bool held = ::MoveFileW(namesake.c_str(), kept.c_str()) != FALSE;
    ASSERT_TRUE(::CopyFileW(SystemFilePath(L"version.dll").c_str(), namesake.c_str(), FALSE));
    const std::wstring names[] = {WindowsFolderNative() + L"\\System32\\wow64cpu.dll",
                                  L"\\??\\" + SharedSystemRoot() + L"\\system32\\wow64cpu.dll"};
    for (const std::wstring& name : names) {
        CASE_TRACE(Narrow(name));
        const OpenedName opened =
            NameToOpen(name, SystemFolderForm::Sysnative, SharedSystemRoot(), &WindowsFolderNative);
        std::vector<unsigned char> bytes;
        ASSERT_TRUE(ReadImageFileNative(opened.name, kLargestModuleFile, bytes));
        EXPECT_EQ(PeImage(bytes.data(), bytes.size(), PeImage::FileLayout).Machine(), IMAGE_FILE_MACHINE_AMD64);
    }
    ::DeleteFileW(namesake.c_str());
    if (held)
        ::MoveFileW(kept.c_str(), namesake.c_str());
}

// Where a transition may lead: on Windows, only into an image of its own
// module in the system's folders; under Wine, into the host side or a file
// of the system's folders that Wine maps.
TEST(TransitionTest, CountsOnlyTheModuleItBelongsTo)
{
    const std::wstring wow64cpu = L"C:\\Windows\\System32\\wow64cpu.dll";
    const struct {
        const char* label;
        DWORD state;
        DWORD type;
        bool systemFile;
        std::wstring file;
        bool wine;
        bool counts;
    } cases[] = {
        {"an image of its module", MEM_COMMIT, MEM_IMAGE, true, wow64cpu, false, true},
        {"a mapped view of its module's file", MEM_COMMIT, MEM_MAPPED, true, wow64cpu, false, false},
        {"an image of another system module", MEM_COMMIT, MEM_IMAGE, true, L"C:\\Windows\\System32\\kernel32.dll",
         false, false},
        {"an image of that name outside the system's folders", MEM_COMMIT, MEM_IMAGE, false,
         L"C:\\Users\\Public\\wow64cpu.dll", false, false},
        {"private memory", MEM_COMMIT, MEM_PRIVATE, false, L"", false, false},
        {"memory Windows does not show, on Windows", MEM_RESERVE, 0, false, L"", false, false},
        {"Wine's host side", MEM_RESERVE, 0, false, L"", true, true},
        {"a system file Wine maps", MEM_COMMIT, MEM_MAPPED, true, wow64cpu, true, true},
        {"private memory under Wine", MEM_COMMIT, MEM_PRIVATE, false, L"", true, false},
        // Windows on ARM runs x86 programs through its emulator, whose code this program cannot prove.
        {"the emulator of Windows on ARM", MEM_COMMIT, MEM_IMAGE, true, L"C:\\Windows\\System32\\xtajit.dll", false,
         false},
    };
    for (const auto& row : cases) {
        CASE_TRACE(row.label);
        EXPECT_EQ(TransitionRegionCounts(row.state, row.type, row.systemFile, row.file, L"wow64cpu.dll", row.wine),
                  row.counts);
    }
}

} // namespace

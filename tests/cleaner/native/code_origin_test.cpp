#include "cleaner/engine_fixture.h"
#include "cleaner/native/code_origin.h"
#include "cleaner/native/pe_image.h"
#include "platform/system_utilities.h"
#include "platform/text_format.h"

#include <gtest/gtest.h>

namespace {

using CodeOriginTest = EngineTest;

// The module that a transition leads into is compared whole: a byte changed
// at the far end of its code, nowhere near the transition, is found too.
TEST_F(CodeOriginTest, ComparesEveryExecutableSectionOfTheModule)
{
    const std::wstring path = folder.Path(L"code-origin-test.dll");
    ASSERT_TRUE(::CopyFileW(SystemFilePath(L"version.dll").c_str(), path.c_str(), FALSE));
    const HMODULE library = ::LoadLibraryW(path.c_str());
    ASSERT_NE(library, nullptr);
    const auto* entry = reinterpret_cast<const BYTE*>(::GetProcAddress(library, "GetFileVersionInfoW"));
    ASSERT_NE(entry, nullptr);
    std::wstring file;
    EXPECT_TRUE(CodeMatchesItsFile(entry, file)) << Narrow(file);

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
    EXPECT_FALSE(CodeMatchesItsFile(entry, file));
    EXPECT_EQ(file, path);
    *last ^= 0x5A;
    ::VirtualProtect(last, 1, protection, &protection);
    ::FreeLibrary(library);
}

} // namespace

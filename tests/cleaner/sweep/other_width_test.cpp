// What the 32-bit cleaner asks of the copy to start, check, ask and end its
// 64-bit helper holds on the 32-bit ntdll.dll of every 64-bit Windows
// release known by its bytes (the facts in windows-stubs): each function is
// exported code there that the copy serves, the optional NtResumeProcess
// too. The build known only from sources (10240) fails the copy's proof
// before any sweep (check_ntdll_test.sh), so no helper starts there.
#include "cleaner/engine_fixture.h"
#include "cleaner/native/copy_proof.h"
#include "cleaner/native/pe_image.h"
#include "cleaner/sweep/other_width.h"
#include "support/case_label.h"
#include "support/child_process.h"
#include "support/scratch.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

using OtherWidthTest = EngineTest;

} // namespace

TEST_F(OtherWidthTest, EveryReleaseOf64BitWindowsServesWhatTheHelperNeeds)
{
    const char* const builds[] = {"10.0.19041.2965-x86-wow64"};
    ChildOptions maker;
    maker.program = WindowsPath(NTDLL_FIXTURE_EXE);
    maker.arguments = {folder.Path()};
    for (const char* build : builds)
        maker.arguments.push_back(WindowsPath((std::string(WINDOWS_STUBS_DIR) + "/" + build + ".txt").c_str()));
    ASSERT_EQ(RunProcess(maker).exitCode, 0u);
    for (const char* build : builds) {
        CASE_TRACE(build);
        const std::string bytes = ReadFileBytes(folder.Path(std::wstring(build, build + std::strlen(build)) + L".dll"));
        const PeImage file(reinterpret_cast<const BYTE*>(bytes.data()), bytes.size(), PeImage::FileLayout);
        ASSERT_TRUE(file.Valid());
        EXPECT_EQ(file.Machine(), IMAGE_FILE_MACHINE_I386);
        const platform::UniqueVirtualMemory mapping = MapImageCopy(file);
        const auto* copy = static_cast<const BYTE*>(mapping.get());
        ASSERT_NE(copy, nullptr);
        const StubPlaces places = PlacesOf(file, copy);
        for (const char* name : kHelperFunctions) {
            CASE_TRACE(name);
            EXPECT_NE(file.ExportRva(name), 0u);
            EXPECT_EQ(StaticProblem(file, copy, places, name), L"");
        }
    }
}

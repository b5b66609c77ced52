/*
 * Checks the version table, the single-instance test, the restart request and the folder helpers.
 * Questions that need a second process are put to a child, which prints its answer for the parent
 * to compare. Restart requests are recorded, and the folder cases work on real files in a scratch
 * folder.
 */
#include "platform/system_utilities.h"

#include "support/case_label.h"
#include "support/child_process.h"
#include "support/restart_requests.h"
#include "support/scratch.h"

#include <gtest/gtest.h>

#include <cstdio>

TEST_CHILD(ReportAnotherInstance)
{
    std::printf("%d", IsAnotherInstanceRunning(GetProgramFileName()) ? 1 : 0);
    return 0;
}

namespace {

TEST(WindowsVersion, ClassifiesTheSupportedReleases)
{
    // The product type separates releases that share a number: 6.1 is Win7 on a workstation and
    // WinServer2008R2 on a server. A domain controller counts as a server. Versions outside the
    // table, such as 4.0, 6.3 and 10.0, give 0.
    const struct {
        DWORD major;
        DWORD minor;
        BYTE productType;
        DWORD flags;
    } cases[] = {
        {5, 0, VER_NT_WORKSTATION, WindowsVersion::Win2000}, {5, 0, VER_NT_SERVER, WindowsVersion::Win2000},
        {5, 1, VER_NT_WORKSTATION, WindowsVersion::WinXP},   {5, 2, VER_NT_SERVER, WindowsVersion::WinServer2003},
        {6, 0, VER_NT_WORKSTATION, WindowsVersion::WinVista},
        {6, 0, VER_NT_DOMAIN_CONTROLLER, WindowsVersion::WinServer2008},
        {6, 1, VER_NT_WORKSTATION, WindowsVersion::Win7},    {6, 1, VER_NT_SERVER, WindowsVersion::WinServer2008R2},
        {6, 2, VER_NT_WORKSTATION, WindowsVersion::Win8},    {6, 2, VER_NT_SERVER, WindowsVersion::WinServer2012},
        {4, 0, VER_NT_WORKSTATION, 0},                       {6, 3, VER_NT_WORKSTATION, 0},
        {10, 0, VER_NT_WORKSTATION, 0},                      {0, 0, 0, 0},
    };
    for (const auto& row : cases) {
        CASE_TRACE(testing::Message() << row.major << "." << row.minor << " type " << int(row.productType));
        WindowsVersion version = {};
        version.versionInfo.dwMajorVersion = row.major;
        version.versionInfo.dwMinorVersion = row.minor;
        version.versionInfo.wProductType = row.productType;
        // Every low bit is set beforehand, so Classify has to replace the flags, not add to them;
        // a version it does not know must end at 0.
        version.versionFlags = 0xFFFF;
        version.Classify();
        EXPECT_EQ(version.versionFlags, row.flags);
    }
}

TEST(SystemUtilities, ProgramFileNameIsTheLastPathComponent)
{
    // Ties the test to the name its executable is built under.
    EXPECT_EQ(GetProgramFileName(), L"platform_tests.exe");
}

TEST(SystemUtilities, OneInstancePerProgramFileName)
{
    // If another copy of the test program is already running, the later answers mean nothing, so
    // the test stops here.
    ASSERT_FALSE(IsAnotherInstanceRunning(GetProgramFileName()));
    EXPECT_EQ(RunChildOf(L"ReportAnotherInstance").output, "1");

    ScratchFolder folder;
    const std::wstring renamed = folder.Path(L"renamed_tests.exe");
    // The same code under another file name must not count as an instance of this program,
    // although this one is still running.
    ASSERT_TRUE(::CopyFileW(ThisProgram().c_str(), renamed.c_str(), FALSE));
    ChildOptions options;
    options.program = renamed;
    // Spelled out by hand because the child runs from the renamed copy, not from this program.
    options.arguments = {kChildSwitch, L"ReportAnotherInstance"};
    EXPECT_EQ(RunProcess(options).output, "0");
}

// A restart, not a power-off, at once, without forcing programs closed, for
// a planned security fix; a refusal is the caller's to report.
TEST(SystemUtilities, ShutdownPrivilegeAndRestartRequest)
{
    HANDLE token = nullptr;
    ASSERT_TRUE(::OpenProcessToken(::GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token));
    EXPECT_TRUE(SetShutdownPrivilege(token));
    ::CloseHandle(token);
    EXPECT_TRUE(EnableShutdownPrivilege());
    const std::vector<std::string> restart = {
        "InitiateSystemShutdownExW machine=null message=null timeout=0 force=0 reboot=1 reason=0x80020012"};
    {
        // Its scope ends before the refusing recorder is made; each then holds a single request.
        const RecordedRestarts taken;
        EXPECT_TRUE(RestartSystem());
        EXPECT_EQ(RecordedRestarts::Requests(), restart);
    }
    const RecordedRestarts refused(FALSE);
    EXPECT_FALSE(RestartSystem());
    // The caller learns the reason from the last error, so RestartSystem must not overwrite it on
    // its way out.
    EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    // A refused request is recorded too, and the single entry shows it is not tried again.
    EXPECT_EQ(RecordedRestarts::Requests(), restart);
}

} // namespace

// An output folder may be given with a trailing backslash, as a drive's root,
// or several levels below what exists; a file of its name is no folder.
TEST(SystemUtilities, CreateFolderTreeMakesEachMissingLevel)
{
    ScratchFolder folder;
    WriteFileBytes(folder.Path(L"taken"), "a file");
    // The drive's root with its backslash, such as "C:\"; this relies on the scratch path starting
    // with a drive letter.
    const std::wstring drive = folder.Path().substr(0, 3);
    // Trailing backslashes are dropped, even two of them, except in a drive's root, where the
    // backslash is part of the name. A file standing in the way gives ERROR_DIRECTORY, whether it
    // is the last level or one above it.
    const struct {
        std::wstring name;
        std::wstring fullPath;
        bool made;
        DWORD error;
    } cases[] = {
        {folder.Path() + L"\\", folder.Path(), true, 0},
        {folder.Path(L"a\\b\\c\\\\"), folder.Path(L"a\\b\\c"), true, 0},
        {drive, drive, true, 0},
        {folder.Path(L"taken"), folder.Path(L"taken"), false, ERROR_DIRECTORY},
        {folder.Path(L"taken\\below"), folder.Path(L"taken\\below"), false, ERROR_DIRECTORY},
    };
    for (const auto& row : cases) {
        CASE_TRACE(Narrow(row.name));
        const std::wstring fullPath = FullPathOf(row.name);
        EXPECT_EQ(fullPath, row.fullPath);
        ::SetLastError(0);
        EXPECT_EQ(CreateFolderTree(fullPath), row.made);
        if (!row.made) {
            EXPECT_EQ(::GetLastError(), row.error);
        }
        const DWORD attributes = ::GetFileAttributesW(fullPath.c_str());
        // Asks the file system itself: "taken" exists but is no directory, so it counts as not
        // made.
        EXPECT_EQ(attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0, row.made);
    }
    // The root already ends in a backslash and gets no second one: "C:\" gives "C:\x.log".
    EXPECT_EQ(PathInFolder(drive, L"x.log"), drive + L"x.log");
    EXPECT_EQ(PathInFolder(folder.Path(), L"x.log"), folder.Path(L"x.log"));
}

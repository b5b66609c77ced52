#include "console/banner.h"

#include "log/log_file.h"
#include "support/case_label.h"
#include "support/child_process.h"
#include "support/scratch.h"
#include "support/log_records.h"

#include <gtest/gtest.h>

#include <sstream>

TEST_CHILD(ShowBannerAndFacts)
{
    if (argc < 1 || !g_logFile.Open(argv[0]))
        return 2;
    WindowsVersion version = {};
    version.versionInfo.dwOSVersionInfoSize = sizeof(version.versionInfo);
    ::GetVersionExW(reinterpret_cast<OSVERSIONINFOW*>(&version.versionInfo));
    ShowBanner(L"Win32/Quorax", L"1.1.0.0", L"Dec 15 2026");
    ShowSystemInfo(version);
    return 0;
}

namespace {

struct Shown {
    std::vector<std::wstring> output;
    std::vector<std::wstring> log;
};

Shown ShowIn(const std::wstring& program)
{
    ScratchFolder folder;
    ChildOptions options;
    options.program = program;
    options.arguments = {kChildSwitch, L"ShowBannerAndFacts", folder.Path(L"facts.log")};
    const ChildResult child = RunProcess(options);
    EXPECT_EQ(child.exitCode, 0u);
    return Shown{SplitLines(Widen(child.output)), WholeLogMessages(ReadUtf16File(folder.Path(L"facts.log")))};
}

TEST(Banner, LogoTitleAndFactsOnStandardOutputAndInTheLog)
{
    const Shown shown = ShowIn(ThisProgram());
    ASSERT_EQ(shown.output.size(), 14u);
    const std::vector<std::wstring> logo(shown.log.begin(), shown.log.begin() + 10);
    EXPECT_EQ(std::vector<std::wstring>(shown.output.begin(), shown.output.begin() + 10), logo);

    EXPECT_EQ(logo[0], L"");
    EXPECT_EQ(logo[1], L"    " + std::wstring(36, L'.'));
    EXPECT_EQ(logo[2], L"  .." + std::wstring(18, L':') + std::wstring(20, L'.'));
    EXPECT_EQ(logo[9], logo[1]);
    EXPECT_EQ(logo[8].substr(0, 42), logo[2]);
    const struct {
        size_t row;
        std::wstring text;
    } texts[] = {{3, L"Win32/Quorax cleaner"}, {4, L"Version: 1.1.0.0"}, {5, L"Built: "}};
    for (const auto& row : texts) {
        CASE_TRACE(row.row);
        EXPECT_EQ(logo[row.row].substr(46, row.text.size()), row.text);
    }
    for (size_t row = 3; row <= 7; ++row) {
        CASE_TRACE(row);
        const std::wstring part = logo[row].substr(0, row == 3 || row == 7 ? 42 : 43);
        EXPECT_EQ(part.find_first_not_of(L' '), row == 3 || row == 7 ? 2u : 1u);
        EXPECT_EQ(part.back(), L'.');
    }
    EXPECT_EQ(logo[5].size(), 46 + 7 + 11u); // "Built: " and a date like "Dec 15 2026"

    const std::vector<std::wstring> facts(shown.output.begin() + 10, shown.output.end());
    ASSERT_EQ(shown.log.size(), 14u);
    for (size_t line = 0; line < 4; ++line)
        EXPECT_EQ(L"INFO: " + facts[line], shown.log[10 + line]);
    EXPECT_EQ(facts[0].substr(0, 4), L"OS: ");
    EXPECT_EQ(facts[2], L"WoW64: False"); // a 64-bit process
    const std::wstring guid = facts[3].substr(std::wstring(L"Machine guid: ").size());
    EXPECT_EQ(guid.size(), 36u); // no NUL after it
    EXPECT_EQ(guid.find_first_of(L"abcdef\0", 0, 7), std::wstring::npos);
    EXPECT_EQ(guid, ReadMachineGuid());
}

TEST(SystemInfo, ReleasesAsWindowsReportsThem)
{
    const struct {
        const wchar_t* setting;
        std::wstring os;
        std::wstring productType;
    } cases[] = {
        {L"winxp", L"OS: 5.1.", L"Product Type: Workstation"},
        {L"win2003", L"OS: 5.2.", L"Product Type: Server"},
        {L"vista", L"OS: 6.0.", L"Product Type: Workstation"},
        {L"win2008", L"OS: 6.0.", L"Product Type: Server"},
        {L"win10", L"OS: 6.2.9200 SP0", L"Product Type: Workstation"},
    };
    ScratchFolder folder;
    for (const auto& row : cases) {
        CASE_TRACE(Narrow(row.setting));
        const std::wstring name = std::wstring(L"facts_") + row.setting + L".exe";
        const std::wstring program = folder.Path(name);
        ASSERT_TRUE(::CopyFileW(ThisProgram().c_str(), program.c_str(), FALSE));
        const std::wstring key = L"Software\\Wine\\AppDefaults\\" + name;
        HKEY settings = nullptr;
        ASSERT_EQ(::RegCreateKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &settings,
                                    nullptr),
                  ERROR_SUCCESS);
        ::RegSetValueExW(settings, L"Version", 0, REG_SZ, reinterpret_cast<const BYTE*>(row.setting),
                         static_cast<DWORD>((wcslen(row.setting) + 1) * sizeof(wchar_t)));
        ::RegCloseKey(settings);

        const Shown shown = ShowIn(program);
        ::RegDeleteKeyW(HKEY_CURRENT_USER, key.c_str());
        ASSERT_EQ(shown.output.size(), 14u);
        EXPECT_EQ(shown.output[10].substr(0, row.os.size()), row.os);
        EXPECT_EQ(shown.output[11], row.productType);
    }
}

} // namespace

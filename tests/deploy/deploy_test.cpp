#include "app/usage_text.h"
#include "support/case_label.h"
#include "support/scratch.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <map>
#include <regex>
#include <string>
#include <vector>

namespace {

// Every exit code the program names in its usage text ("  11   the threat...").
std::vector<int> ProgramExitCodes()
{
    std::vector<int> codes;
    for (const wchar_t* line : kExitCodeLines) {
        wchar_t* end = nullptr;
        const long code = std::wcstol(line, &end, 10);
        if (end != line)
            codes.push_back(static_cast<int>(code));
    }
    return codes;
}

// What a deployment tool must get for each of the cleaner's codes: success,
// a restart needed (also where the trojan's hooks were live, which a
// restart ends), a restart started, retry later; any other code fails.
int ToolCode(int cleaner, bool restartAdvised)
{
    switch (cleaner) {
    case 0:
        return restartAdvised ? 3010 : 0;
    case 2:
        return 0;
    case 3:
        return 3010;
    case 5:
        return 1641;
    case 6:
        return 1618;
    default:
        return cleaner;
    }
}

std::wstring DeployFile(const wchar_t* name)
{
    return WindowsPath(DEPLOY_DIR) + L"\\" + name;
}

// The logon script, run by cmd with the cleaner beside it answering each of
// its codes, with and without a removal that advises a restart: its exit
// code is the tool's.
TEST(DeployTest, TheLogonScriptGivesTheToolItsCodeForEveryCodeOfTheCleaner)
{
    ScratchFolder folder;
    const std::wstring output = folder.Path(L"logs");
    std::string script = ReadFileBytes(DeployFile(L"Logon.cmd"));
    const std::string outputLine = "set \"OUTPUT=\\\\server\\cleaner-logs\"";
    const size_t at = script.find(outputLine);
    ASSERT_NE(at, std::string::npos) << "the script sets no output folder";
    script.replace(at, outputLine.size(), "set \"OUTPUT=" + Narrow(output) + "\"");
    WriteFileBytes(folder.Path(L"Logon.cmd"), script);
    ASSERT_TRUE(::CopyFileW(WindowsPath(FAKE_CLEANER_EXE).c_str(), folder.Path(L"cleaner.exe").c_str(), FALSE));
    for (const int code : ProgramExitCodes()) {
        for (const bool advised : {false, true}) {
            CASE_TRACE(std::to_string(code) + (advised ? ", restart advised" : ""));
            ::SetEnvironmentVariableW(L"FAKE_CLEANER_CODE", std::to_wstring(code).c_str());
            ::SetEnvironmentVariableW(L"FAKE_CLEANER_ADVISED", advised ? L"true" : L"false");
            std::wstring commandLine = L"cmd.exe /c \"" + folder.Path(L"Logon.cmd") + L"\"";
            STARTUPINFOW startup = {};
            startup.cb = sizeof(startup);
            PROCESS_INFORMATION started = {};
            ASSERT_TRUE(::CreateProcessW(nullptr, &commandLine[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                                         &startup, &started));
            ::WaitForSingleObject(started.hProcess, INFINITE);
            DWORD exitCode = 0;
            ::GetExitCodeProcess(started.hProcess, &exitCode);
            ::CloseHandle(started.hThread);
            ::CloseHandle(started.hProcess);
            EXPECT_EQ(static_cast<int>(exitCode), ToolCode(code, advised));
        }
    }
}

// The mapping a PowerShell script holds ($ToolCode = @{ 0 = 0; 2 = 0 }),
// read from its text: nothing here runs PowerShell.
std::map<int, std::string> ToolCodesOf(const wchar_t* script)
{
    const std::string text = ReadFileBytes(DeployFile(script));
    std::smatch table;
    std::map<int, std::string> codes;
    if (!std::regex_search(text, table, std::regex(R"(\$ToolCode = @\{([^}]*)\})")))
        return codes;
    const std::string pairs = table[1];
    const std::regex pair(R"((\d+) = ('?[\w]+'?))");
    for (auto found = std::sregex_iterator(pairs.begin(), pairs.end(), pair); found != std::sregex_iterator(); ++found)
        codes[std::stoi((*found)[1])] = (*found)[2];
    return codes;
}

// Each PowerShell script's table against every code of the cleaner: what
// its tool reads for each, and what a code that is not in it comes to.
TEST(DeployTest, ThePowerShellScriptsMapEveryCodeOfTheCleaner)
{
    const struct {
        const wchar_t* script;
        std::string otherwise; // the script's last line: what a code outside the table comes to
        // What the tool must read for a code of the cleaner: a code, or what the table says.
        std::string (*expected)(int code);
    } cases[] = {
        {L"App-Install.ps1", "exit $code",
         [](int code) { return ToolCode(code, false) == code && code != 0 ? std::string() : std::to_string(ToolCode(code, false)); }},
        {L"App-Detect.ps1", "exit 0", [](int code) { return code == 2 ? std::string("'installed'") : std::string(); }},
        {L"Remediation-Detect.ps1", "exit 1", [](int code) { return code == 2 ? std::string("0") : std::string(); }},
        {L"Remediation-Fix.ps1", "exit 1",
         [](int code) { return code == 0 || code == 2 || code == 3 || code == 5 ? std::string("0") : std::string(); }},
    };
    for (const auto& row : cases) {
        CASE_TRACE(Narrow(row.script));
        const std::map<int, std::string> table = ToolCodesOf(row.script);
        ASSERT_FALSE(table.empty()) << "no table";
        for (const int code : ProgramExitCodes()) {
            CASE_TRACE(code);
            const auto found = table.find(code);
            EXPECT_EQ(found != table.end() ? found->second : std::string(), row.expected(code));
        }
        // No code in the table that the program does not have.
        for (const auto& entry : table) {
            const std::vector<int> codes = ProgramExitCodes();
            EXPECT_NE(std::find(codes.begin(), codes.end(), entry.first), codes.end()) << entry.first;
        }
        const std::string text = ReadFileBytes(DeployFile(row.script));
        EXPECT_EQ(text.substr(text.find_last_not_of("\r\n", text.size() - 1) - row.otherwise.size() + 1,
                              row.otherwise.size()),
                  row.otherwise);
    }
    // The install program, like the logon script, reads the report's
    // restartAdvised for a removal that needs no restart of its own.
    EXPECT_NE(ReadFileBytes(DeployFile(L"App-Install.ps1")).find("if ($code -eq 0 -and $advised) { exit 3010 }"),
              std::string::npos);
}

} // namespace

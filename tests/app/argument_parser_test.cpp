#include "app/argument_parser.h"

#include "app/lifecycle.h"
#include "log/log_file.h"
#include "support/case_label.h"
#include "support/scratch.h"
#include "support/log_records.h"

#include <gtest/gtest.h>

namespace {

class AcceptingCleaner : public ICustomArgumentParser {
public:
    bool ParseArguments(std::list<std::wstring>& arguments) override
    {
        seen = arguments;
        ++calls;
        return true;
    }
    void PrintUsage() override {}

    std::list<std::wstring> seen;
    int calls = 0;
};

class ArgumentParserTest : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(g_logFile.Open(folder.Path(L"parser.log"))); }

    bool Parse(std::vector<std::wstring> arguments)
    {
        arguments.insert(arguments.begin(), L"C:\\cleaner.exe");
        std::vector<wchar_t*> argv;
        for (std::wstring& argument : arguments)
            argv.push_back(&argument[0]);
        ArgumentParser::Instance().arguments.clear();
        const bool goOn = ArgumentParser::Instance().Parse(static_cast<int>(argv.size()), argv.data(), cleaner);
        // The log opens before the options are parsed: its folder must be read alike.
        EXPECT_EQ(OutputFolderOf(static_cast<int>(argv.size()), argv.data()), ArgumentParser::Instance().outputFolder);
        return goOn;
    }

    // The log's records of a severity, in order.
    std::wstring Records(const std::wstring& severity) const
    {
        std::wstring found;
        for (const std::wstring& message : WholeLogMessages(ReadUtf16File(folder.Path(L"parser.log")))) {
            if (message.compare(0, severity.size(), severity) == 0)
                found += message.substr(severity.size()) + L";";
        }
        return found;
    }
    std::wstring Announced() const { return Records(L"WARNING: "); }

    ScratchFolder folder;
    AcceptingCleaner cleaner;
};

// A switch is a lower-case letter after "/" or "-"; anything else written
// as one (as a script mistypes it) ends the run with the usage, naming it,
// before any mode is announced.
TEST_F(ArgumentParserTest, SwitchesModesAndFreeArguments)
{
    const std::wstring no = L"] is no switch of this program: its switches are /s, /f, /d, /n, /l, /r, /o, /h and /?, "
                            L"in lower case;";
    const struct {
        std::vector<std::wstring> arguments;
        uint32_t flags;
        bool goOn;
        std::list<std::wstring> free;
        std::wstring announced;
        std::wstring errors;
    } cases[] = {
        {{}, 0, true, {}, L"", L""},
        {{L"-s"}, 0x1, true, {}, L"SilentMode Enabled;", L""},
        {{L"/silent"}, 0x1, true, {}, L"SilentMode Enabled;", L""},
        {{L"/sf"}, 0x1, true, {}, L"SilentMode Enabled;", L""},
        {{L"/s", L"/s"}, 0x1, true, {}, L"SilentMode Enabled;", L""},
        {{L"/n", L"/d", L"-f", L"/s"}, 0xF, true, {},
         L"SilentMode Enabled;ForcedMode Enabled;DebugMode Enabled;NoCleaningMode Enabled;", L""},
        {{L"/?"}, 0, false, {L"/?"}, L"", L""},
        {{L"/f", L"-h"}, 0x2, false, {L"-h"}, L"ForcedMode Enabled;", L""},
        {{L"", L"C:\\Users", L"file.txt"}, 0, true, {L"", L"C:\\Users", L"file.txt"}, L"", L""},
        {{L"/S"}, 0, false, {L"/S"}, L"", L"[/S" + no},
        {{L"/F", L"/L"}, 0, false, {L"/F", L"/L"}, L"", L"[/F" + no + L"[/L" + no},
        {{L"/f", L"/x"}, 0x2, false, {L"/x"}, L"", L"[/x" + no},
        {{L"/", L"-"}, 0, false, {L"/", L"-"}, L"", L"[/" + no + L"[-" + no},
    };
    for (const auto& row : cases) {
        std::wstring label;
        for (const std::wstring& argument : row.arguments)
            label += L"[" + argument + L"]";
        CASE_TRACE(Narrow(label));
        ASSERT_TRUE(g_logFile.Open(folder.Path(L"parser.log")));
        cleaner.calls = 0;
        EXPECT_EQ(Parse(row.arguments), row.goOn);
        EXPECT_EQ(ArgumentParser::Instance().flags, row.flags);
        EXPECT_EQ(ArgumentParser::Instance().arguments, row.free);
        EXPECT_EQ(cleaner.calls, row.goOn ? 1 : 0);
        EXPECT_EQ(Announced(), row.announced);
        EXPECT_EQ(Records(L"ERROR: "), row.errors);
    }
}

// The argument after /r or /o is its folder, whatever it looks like; without
// one, the usage text.
TEST_F(ArgumentParserTest, RestoreAndOutputTakeTheNextArgumentAsTheirFolder)
{
    const struct {
        std::vector<std::wstring> arguments;
        uint32_t flags;
        bool goOn;
        std::wstring restoreFolder;
        std::wstring outputFolder;
    } cases[] = {
        {{L"/n", L"/r", L"C:\\q dir", L"x"}, 0x28, true, L"C:\\q dir", L""},
        {{L"-restore", L"/f"}, 0x20, true, L"/f", L""},
        {{L"/r"}, 0x20, false, L"", L""},
        {{L"/o", L"\\\\server\\share", L"/s"}, 0x41, true, L"", L"\\\\server\\share"},
        {{L"/r", L"/o", L"-output", L"/r"}, 0x60, true, L"/o", L"/r"},
        {{L"/s", L"/o"}, 0x41, false, L"", L""},
    };
    for (const auto& row : cases) {
        CASE_TRACE(Narrow(row.restoreFolder + L"|" + row.outputFolder));
        EXPECT_EQ(Parse(row.arguments), row.goOn);
        EXPECT_EQ(ArgumentParser::Instance().flags, row.flags);
        EXPECT_EQ(ArgumentParser::Instance().restoreFolder, row.restoreFolder);
        EXPECT_EQ(ArgumentParser::Instance().outputFolder, row.outputFolder);
    }
    EXPECT_EQ(ArgumentParser::Instance().arguments, std::list<std::wstring>{});
}

TEST_F(ArgumentParserTest, UsageNamesTheProgram)
{
    ShowUsage(cleaner);
    const std::vector<std::wstring> messages = WholeLogMessages(ReadUtf16File(folder.Path(L"parser.log")));
    EXPECT_TRUE(HasMessage(messages, L"app_tests.exe [options] <filename(s) or directory name(s)>"));
    EXPECT_TRUE(HasMessage(messages, L"  /n - Only list files for cleaning (don't clean)."));
    EXPECT_TRUE(HasMessage(messages, L"  /r <folder> - Restore what a run removed from its quarantine folder."));
    EXPECT_TRUE(HasMessage(messages, L"  /o <folder> - Write the log, the report and the quarantine into this folder."));
}

TEST(LogTimestamp, DateTimeAndProcess)
{
    const std::wstring stamp = GetLogTimestamp();
    const std::wstring pid = std::to_wstring(::GetCurrentProcessId());
    ASSERT_EQ(stamp.size(), 16 + pid.size());
    EXPECT_EQ(stamp[8], L'.');
    EXPECT_EQ(stamp[15], L'.');
    EXPECT_EQ(stamp.substr(16), pid);
    SYSTEMTIME now;
    ::GetLocalTime(&now);
    EXPECT_EQ(std::stoi(stamp.substr(0, 4)), now.wYear);
}

} // namespace

#include "console/console_fixture.h"

#include "support/case_label.h"
#include "support/child_process.h"

#include <cstdio>
#include <thread>

TEST_CHILD(AskWithoutConsoleInput)
{
    return g_console.ShowMessageBox(L"Question", L"Remove it ?", ConsoleHandler::ButtonsYesNo, ConsoleHandler::BoxWarning) ? 1 : 0;
}

TEST_CHILD(ShowBoxesRedirected)
{
    const bool yes = g_console.ShowMessageBox(L"Title", L"Question ?", ConsoleHandler::ButtonsYesNo,
                                              ConsoleHandler::BoxWarning, L"A note.");
    const bool ok = g_console.ShowMessageBox(L"Done", L"Message.", ConsoleHandler::ButtonsAcknowledge, ConsoleHandler::BoxSuccess);
    return (yes ? 1 : 0) + (ok ? 2 : 0);
}

namespace {

struct BoxRows {
    std::wstring title;
    std::wstring text;
    WORD titleAttribute = 0;
    WORD textAttribute = 0;
    WORD barAttribute = 0;
};

struct Answered {
    bool answer = false;
    BoxRows shown; // how the box looked while it waited
};

BoxRows ReadBox(SHORT titleRow)
{
    const HANDLE screen = g_console.output;
    const SHORT textRow = static_cast<SHORT>(titleRow + 1);
    return BoxRows{ReadScreenRow(screen, titleRow), ReadScreenRow(screen, textRow),
                   ReadScreenAttribute(screen, COORD{0, titleRow}), ReadScreenAttribute(screen, COORD{0, textRow}),
                   ReadScreenAttribute(screen, COORD{40, titleRow})};
}

// Shows a box and answers it from another thread: once the prompt shows,
// the box is read back and the terminal types the keys.
Answered ShowAndAnswer(const std::wstring& prompt, const std::string& keys, SHORT titleRow,
                       ConsoleHandler::BoxButtons buttons, ConsoleHandler::BoxKind kind)
{
    Answered result;
    std::thread typist([&] {
        if (!WaitForScreenText(prompt)) {
            ADD_FAILURE() << "the prompt did not show";
            return;
        }
        result.shown = ReadBox(titleRow);
        TypeKeys(keys);
    });
    result.answer = g_console.ShowMessageBox(L"The title", L"The text", buttons, kind);
    typist.join();
    return result;
}

using MessageBoxTest = ConsoleTest;

TEST_F(MessageBoxTest, ColoursByKindAnsweredByRealKeys)
{
    const struct {
        const char* label;
        ConsoleHandler::BoxKind kind;
        ConsoleHandler::BoxButtons buttons;
        std::string keys;
        bool answer;
        WORD bar;
        WORD title;
        WORD text;
        std::wstring prompt;
        std::wstring mark;
        WORD markAttribute;
    } cases[] = {
        {"information, any key", ConsoleHandler::BoxInformation, ConsoleHandler::ButtonsAcknowledge, "a", false, 17, 27, 31, L" [Press Any Key] ", L" [Ok] ", 7},
        {"success, an arrow acknowledges", ConsoleHandler::BoxSuccess, ConsoleHandler::ButtonsAcknowledge, "Left", false, 17, 26, 31, L" [Press Any Key] ", L" [Ok] ", 7},
        {"warning, yes", ConsoleHandler::BoxWarning, ConsoleHandler::ButtonsYesNo, "y", true, 17, 30, 31, L" [Yes / No] ", L" [Yes] ", 10},
        {"error, no", ConsoleHandler::BoxError, ConsoleHandler::ButtonsYesNo, "n", false, 68, 78, 79, L" [Yes / No] ", L" [No] ", 12},
        {"unknown kind, Shift+Y", static_cast<ConsoleHandler::BoxKind>(9), ConsoleHandler::ButtonsYesNo, "Y", true, 17, 27, 31, L" [Yes / No] ", L" [Yes] ", 10},
        {"other keys, Ctrl+C and arrows wait", ConsoleHandler::BoxWarning, ConsoleHandler::ButtonsYesNo, "x q C-c Left n", false, 17, 30, 31, L" [Yes / No] ", L" [No] ", 12},
    };
    for (const auto& row : cases) {
        CASE_TRACE(row.label);
        Clear();
        const Answered answered = ShowAndAnswer(row.prompt, row.keys, 0, row.buttons, row.kind);
        EXPECT_EQ(answered.answer, row.answer);

        EXPECT_EQ(answered.shown.title.substr(0, 9), L"The title");
        EXPECT_EQ(answered.shown.titleAttribute, row.title);
        EXPECT_EQ(answered.shown.barAttribute, row.bar);
        EXPECT_EQ(answered.shown.text, L"The text" + std::wstring(80 - 8 - row.prompt.size(), L'_') + row.prompt);
        EXPECT_EQ(answered.shown.textAttribute, row.text);

        const BoxRows after = ReadBox(0);
        EXPECT_EQ(Text(0), L"The title");
        EXPECT_EQ(after.titleAttribute, 7);
        EXPECT_EQ(after.text, L"The text" + std::wstring(80 - 8 - row.mark.size(), L' ') + row.mark);
        EXPECT_EQ(after.textAttribute, row.markAttribute);
        EXPECT_EQ(Attribute(79, 1), row.markAttribute);
        EXPECT_EQ(g_console.attribute, 7);
        EXPECT_EQ(Text(2), L"");
        EXPECT_EQ(g_console.cursor.Y, 3);
        EXPECT_EQ(g_console.cursor.X, 0);
    }
}

TEST_F(MessageBoxTest, StartsBelowAPartlyWrittenRow)
{
    g_console << L"partly";
    const Answered answered = ShowAndAnswer(L" [Press Any Key] ", "a", 1, ConsoleHandler::ButtonsAcknowledge,
                                            ConsoleHandler::BoxInformation);
    EXPECT_EQ(Text(0), L"partly");
    EXPECT_EQ(Text(1), L"The title");
    EXPECT_EQ(Text(3), L"");
    EXPECT_EQ(g_console.cursor.Y, 4);
}

// A note is one more line of the box, between its title and its text, and
// stays with it once answered.
TEST_F(MessageBoxTest, ANoteIsALineOfItsOwn)
{
    std::thread typist([] {
        if (!WaitForScreenText(L" [Yes / No] ")) {
            ADD_FAILURE() << "the prompt did not show";
            return;
        }
        TypeKeys("y");
    });
    const bool answer = g_console.ShowMessageBox(L"The title", L"The text", ConsoleHandler::ButtonsYesNo,
                                                 ConsoleHandler::BoxWarning, L"The note");
    typist.join();
    EXPECT_TRUE(answer);
    EXPECT_EQ(Text(0), L"The title");
    EXPECT_EQ(Text(1), L"The note");
    EXPECT_EQ(Text(2), L"The text" + std::wstring(80 - 8 - 7, L' ') + L" [Yes]");
    EXPECT_EQ(Text(3), L"");
    EXPECT_EQ(g_console.cursor.Y, 4);
}

TEST_F(MessageBoxTest, ForcedAndSilentModesAnswerWithoutDrawing)
{
    const struct {
        bool forced;
        bool silent;
        ConsoleHandler::BoxButtons buttons;
        bool answer;
    } cases[] = {
        {true, false, ConsoleHandler::ButtonsYesNo, true},
        {true, true, ConsoleHandler::ButtonsYesNo, true},
        {false, true, ConsoleHandler::ButtonsYesNo, false},
        {false, true, ConsoleHandler::ButtonsAcknowledge, false},
    };
    for (const auto& row : cases) {
        CASE_TRACE(testing::Message() << "forced " << row.forced << " silent " << row.silent);
        Clear();
        g_console.forcedMode = row.forced;
        g_console.silentMode = row.silent;
        EXPECT_EQ(g_console.ShowMessageBox(L"Title", L"Text", row.buttons, ConsoleHandler::BoxWarning), row.answer);
        EXPECT_EQ(Text(0), L"");
        EXPECT_EQ(g_console.cursor.Y, 0);
    }
}

TEST_F(MessageBoxTest, WithoutReadableInputAQuestionAnswersNo)
{
    ChildOptions options;
    options.arguments = {kChildSwitch, L"AskWithoutConsoleInput"};
    options.inputFromNothing = true;
    options.outputToConsole = true;
    EXPECT_EQ(RunProcess(options).exitCode, 0u);
}

TEST(RedirectedMessageBox, PrintsTitleAndTextAndAnswersYes)
{
    const ChildResult child = RunChildOf(L"ShowBoxesRedirected");
    EXPECT_EQ(child.exitCode, 3u);
    EXPECT_EQ(child.output, "Title\r\nA note.\r\nQuestion ? [YES]\r\nDone\r\nMessage. [YES]\r\n");
}

} // namespace

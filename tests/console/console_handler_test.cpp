#include "console/console_fixture.h"
#include "support/case_label.h"

namespace {

using ConsoleHandlerTest = ConsoleTest;

// The handler takes the terminal's 80 x 25 and wraps at its last column.
TEST_F(ConsoleHandlerTest, WrapsAtTheLastColumnOfTheConsole)
{
    EXPECT_EQ(Width(), 80);
    EXPECT_EQ(Height(), 25);
    EXPECT_FALSE(g_console.outputRedirected);
    g_console << std::wstring(80, L'a');
    EXPECT_EQ(g_console.cursor.X, 0);
    EXPECT_EQ(g_console.cursor.Y, 1);
    g_console << std::wstring(85, L'b');
    EXPECT_EQ(Text(1), std::wstring(80, L'b'));
    EXPECT_EQ(Text(2), L"bbbbb");
    EXPECT_EQ(g_console.cursor.X, 5);
}

TEST_F(ConsoleHandlerTest, ControlCharacters)
{
    const struct {
        const char* label;
        std::wstring text;
        std::wstring row;
        SHORT column;
    } cases[] = {
        {"carriage return overwrites the start", L"abcdef\rXY", L"XYcdef", 2},
        {"backspace moves left without erasing", L"abc\b\bX", L"aXc", 2},
        {"backspace at column 0 does nothing", L"\b\bY", L"Y", 1},
        {"tab is one cell", L"a\tb", L"a\tb", 3},
    };
    for (const auto& row : cases) {
        CASE_TRACE(row.label);
        Clear();
        g_console << row.text;
        EXPECT_EQ(Text(0), row.row);
        EXPECT_EQ(g_console.cursor.X, row.column);
        EXPECT_EQ(g_console.cursor.Y, 0);
    }
}

TEST_F(ConsoleHandlerTest, ColoursFrameTheText)
{
    g_console << ConsoleColor(12) << L"red" << ConsoleColor(0) << L"!" << ConsoleColor(7) << L"\r\n";
    EXPECT_EQ(Text(0), L"red!");
    EXPECT_EQ(Attribute(0, 0), 12);
    EXPECT_EQ(Attribute(3, 0), 12);
    EXPECT_EQ(Attribute(4, 0), 7);
    EXPECT_EQ(g_console.attribute, 7);
    EXPECT_EQ(g_console.cursor.Y, 1);
}

TEST_F(ConsoleHandlerTest, ScrollsOnTheLastRow)
{
    g_console << L"top\r\nsecond";
    const int32_t scrolled = g_console.scrolledLines;
    MoveTo(0, static_cast<SHORT>(Height() - 1));
    g_console.attribute = 0x1F;
    g_console << L"last\n";
    EXPECT_EQ(g_console.scrolledLines, scrolled + 1);
    EXPECT_EQ(Text(0), L"second");
    EXPECT_EQ(Text(static_cast<SHORT>(Height() - 2)), L"last");
    EXPECT_EQ(Text(static_cast<SHORT>(Height() - 1)), L"");
    EXPECT_EQ(Attribute(0, static_cast<SHORT>(Height() - 1)), 0x1F); // the new row is filled in the attribute
    EXPECT_EQ(g_console.cursor.Y, Height() - 1);
}

TEST_F(ConsoleHandlerTest, ReservingMidRowOnTheLastRowScrollsTwice)
{
    MoveTo(0, static_cast<SHORT>(Height() - 1));
    g_console << L"half";
    const int32_t scrolled = g_console.scrolledLines;
    const ConsoleLine line = g_console.ReserveLine();
    EXPECT_EQ(g_console.scrolledLines, scrolled + 2);
    EXPECT_EQ(line.row - g_console.scrolledLines, Height() - 2);
    EXPECT_EQ(Text(static_cast<SHORT>(Height() - 3)), L"half");
    line.Write(L"reserved");
    EXPECT_EQ(Text(static_cast<SHORT>(Height() - 2)), L"reserved");
    EXPECT_EQ(g_console.cursor.Y, Height() - 1);
}

TEST_F(ConsoleHandlerTest, AReservedRowStaysInPlaceAndScrollsAway)
{
    const ConsoleLine line = g_console.ReserveLine();
    g_console << L"below\r\n";
    line.Fill(L'.');
    line.Write(L"mine");
    EXPECT_EQ(Text(0), L"mine" + std::wstring(76, L'.'));
    EXPECT_EQ(Text(1), L"below");
    EXPECT_EQ(g_console.cursor.Y, 2);

    for (SHORT row = 0; row < Height(); ++row)
        g_console << L"\r\n";
    const std::wstring before = Text(0);
    line.Fill(L'#');
    line.Write(L"gone");
    line.WriteRight(L"gone");
    EXPECT_EQ(Text(0), before);
}

TEST_F(ConsoleHandlerTest, WriteRightEndsAtTheLastColumn)
{
    const ConsoleLine line = g_console.ReserveLine();
    line.WriteRight(L" [Done] ");
    EXPECT_EQ(Row(0).substr(72), L" [Done] ");
    EXPECT_EQ(Text(0).size(), 79u);

    std::wstring longText;
    for (int index = 0; index < 90; ++index)
        longText += static_cast<wchar_t>(L'a' + index % 26);
    line.WriteRight(longText);
    EXPECT_EQ(Row(0), longText.substr(10));
}

TEST_F(ConsoleHandlerTest, ANulEndsTheTextButNotOnAReservedRow)
{
    const ConsoleLine line = g_console.ReserveLine();
    g_console << std::wstring(L"ab\0cd", 5);
    EXPECT_EQ(Text(1), L"ab");
    line.Write(std::wstring(L"ab\0cd", 5));
    EXPECT_EQ(Row(0).substr(0, 5), std::wstring(L"ab\0cd", 5));
}

} // namespace

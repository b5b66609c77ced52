#pragma once
// Drawing tests run against the real console of the test terminal: they
// start from a cleared screen and read back characters and attributes.
#include "console/console_handler.h"
#include "support/terminal.h"

#include <gtest/gtest.h>

class ConsoleTest : public testing::Test {
protected:
    void SetUp() override
    {
        if (!InTerminal() || g_console.outputRedirected)
            GTEST_SKIP() << "needs the test terminal";
        Clear();
    }

    static void Clear()
    {
        g_console.RefreshBufferInfo();
        const DWORD cells = static_cast<DWORD>(Width() * Height());
        DWORD written = 0;
        ::FillConsoleOutputCharacterW(g_console.output, L' ', cells, COORD{0, 0}, &written);
        ::FillConsoleOutputAttribute(g_console.output, 7, cells, COORD{0, 0}, &written);
        g_console.cursor = COORD{0, 0};
        g_console.attribute = 7;
        g_console.silentMode = false;
        g_console.forcedMode = false;
    }

    static SHORT Width() { return g_console.bufferSize.X; }
    static SHORT Height() { return g_console.bufferSize.Y; }
    static std::wstring Row(SHORT row) { return ReadScreenRow(g_console.output, row); }
    // The row's text without the blanks at its end.
    static std::wstring Text(SHORT row)
    {
        std::wstring text = Row(row);
        text.erase(text.find_last_not_of(L' ') + 1);
        return text;
    }
    static WORD Attribute(SHORT column, SHORT row) { return ReadScreenAttribute(g_console.output, COORD{column, row}); }
    static void MoveTo(SHORT column, SHORT row) { g_console.cursor = COORD{column, row}; }
};

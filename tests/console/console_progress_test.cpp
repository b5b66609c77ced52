#include "console/console_progress.h"

#include "console/console_fixture.h"
#include "support/child_process.h"

TEST_CHILD(ShowProgressRedirected)
{
    ConsoleProgress progress(&g_console, L"Removing Win32/Quorax ...");
    progress.Start();
    g_console << L"next";
    progress.Done();
    progress.Error();
    return 0;
}

namespace {

using ProgressTest = ConsoleTest;

TEST_F(ProgressTest, ShowsTitleAndStatusInPlace)
{
    ConsoleProgress progress(&g_console, L"Removing Win32/Quorax ...");
    progress.Start();
    EXPECT_EQ(Row(0), L"Removing Win32/Quorax ..." + std::wstring(80 - 25 - 6, L' ') + L" [0%] ");
    g_console << L"Removing file [C:\\upd.exe]...\r\n";

    progress.Done();
    EXPECT_EQ(Row(0).substr(0, 25), L"Removing Win32/Quorax ...");
    EXPECT_EQ(Row(0).substr(72), L" [Done] ");
    EXPECT_EQ(Attribute(72, 0), 10);
    EXPECT_EQ(Attribute(0, 0), 7);
    EXPECT_EQ(Text(1), L"Removing file [C:\\upd.exe]...");
    EXPECT_EQ(g_console.attribute, 7);

    progress.Error();
    EXPECT_EQ(Row(0).substr(71), L" [Error] ");
    EXPECT_EQ(Attribute(72, 0), 12);
    EXPECT_EQ(g_console.attribute, 7);
}

TEST(RedirectedProgress, WritesTheTitleOnceAsALineOfItsOwn)
{
    const ChildResult child = RunChildOf(L"ShowProgressRedirected");
    EXPECT_EQ(child.output, "Removing Win32/Quorax ...\r\nnext");
}

} // namespace

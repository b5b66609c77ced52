/*
 * Exercises the log file against real files in scratch folders and reads back what reached the
 * disk, mostly while the log is still open. The fixture opens a fresh log per test. One test needs
 * a process that ends, so it runs a child that opens the program's own log, then reads what the
 * child wrote during its exit.
 */
#include "log/log_file.h"

#include "support/child_process.h"
#include "support/scratch.h"

#include <gtest/gtest.h>

namespace {

const std::string kByteOrderMark = "\xFF\xFE";

// Constructed before every ordinary static object, destroyed after them all:
// writes to the program's log once the process is on its way out.
struct LastWordAtExit {
    ~LastWordAtExit()
    {
        // Inserting into a log that is not open throws, and an exception leaving a destructor ends
        // the process, so only the child that opened the log arms this.
        if (armed)
            g_logFile << L"written at exit";
    }
    bool armed = false;
};
__attribute__((init_priority(101))) LastWordAtExit g_lastWord;

TEST_CHILD(WriteToTheLogAtExit)
{
    if (argc < 1 || !g_logFile.Open(argv[0]))
        return 1;
    g_lastWord.armed = true;
    return 0;
}

// A log opened in a scratch folder; a file of that name may exist before.
class OpenLogTest : public testing::Test {
protected:
    // The assertion leaves only this helper on failure; the calling test runs on.
    void OpenLog() { ASSERT_TRUE(log.Open(path)); }

    ScratchFolder folder;
    // Built from folder, so it must stay declared after it.
    const std::wstring path = folder.Path(L"cleaner.log");
    LogFile log;
};

TEST_F(OpenLogTest, OpenLeavesOnlyTheByteOrderMarkInAnExistingFile)
{
    WriteFileBytes(path, "old content of an earlier run");
    OpenLog();
    EXPECT_EQ(ReadFileBytes(path), kByteOrderMark);
}

TEST_F(OpenLogTest, ARecordLandsAsUtf16AtOnce)
{
    OpenLog();
    log << L"[" << g_logDateTime << L"] - " << L"Begin" << L"\r\n";
    const std::wstring text = ReadUtf16File(path); // read while the log is still open
    // "[", the date and time, "] - ", "Begin" and the line end: 35 characters. The check from
    // index 24 (1 + 23) skips the changing time.
    ASSERT_EQ(text.size(), 1 + 23 + 4 + 5 + 2u);
    EXPECT_EQ(text.substr(0, 1), L"[");
    EXPECT_EQ(text.substr(24), L"] - Begin\r\n");
    // "[" is stored as 5B 00; the explicit length 2 keeps the zero byte in the string.
    EXPECT_EQ(ReadFileBytes(path).substr(0, 4), kByteOrderMark + std::string("[\0", 2));
}

TEST_F(OpenLogTest, ItemsAndEmptyTexts)
{
    OpenLog();
    EXPECT_TRUE(log.Write(L""));
    log << ConsoleColor(12) << LogHorizontalLine(80) << LogBoolean(false);
    EXPECT_EQ(ReadUtf16File(path), std::wstring(80, L'-') + L"False");
}

TEST_F(OpenLogTest, LongTextsArriveWhole)
{
    OpenLog();
    const std::wstring text(3000, L'\x263A');
    EXPECT_TRUE(log.Write(text));
    EXPECT_EQ(ReadUtf16File(path), text);
}

TEST(LogFile, WritesFailBeforeOpenAndAfterAFailedOpen)
{
    ScratchFolder folder;
    LogFile closed;
    EXPECT_FALSE(closed.Write(L"x"));
    EXPECT_THROW(closed << L"", LoggerException);

    LogFile failed;
    EXPECT_FALSE(failed.Open(folder.Path(L"missing\\cleaner.log")));
    EXPECT_FALSE(failed.Write(L"x"));
    EXPECT_THROW(failed << LogBoolean(true), LoggerException);
}

TEST(LogFile, AFailedReopenLeavesEveryWriteFailing)
{
    ScratchFolder folder;
    LogFile log;
    ASSERT_TRUE(log.Open(folder.Path(L"first.log")));
    // The failed second Open also gives up the first file, so writes do not fall back to it.
    EXPECT_FALSE(log.Open(folder.Path(L"missing\\second.log")));
    EXPECT_FALSE(log.Write(L"x"));
}

TEST(LogFile, TheProgramsLogStaysOpenUntilTheProcessEnds)
{
    ScratchFolder folder;
    const std::wstring path = folder.Path(L"cleaner.log");
    EXPECT_EQ(RunChildOf(L"WriteToTheLogAtExit", {path}).exitCode, 0u);
    EXPECT_EQ(ReadUtf16File(path), L"written at exit");
}

TEST_F(OpenLogTest, OthersMayReadWriteAndDeleteWhileItIsOpen)
{
    OpenLog();
    // Asking for DELETE access succeeds only if the log's own handle shares deletion.
    const HANDLE other = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                       FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_NE(other, INVALID_HANDLE_VALUE);
    ::CloseHandle(other);
}

} // namespace

/*
 * Checks the text and color of the loggable items, then the chain of insertions, using a logger
 * that keeps each text in memory. Strings and numbers go through the operators inherited from
 * ILogger, items through WriteItemText; both end in Write, whose false answer must surface as a
 * LoggerException.
 */
#include "log/logger.h"

#include "support/case_label.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

namespace {

// A logger that keeps what reaches Write, and can be told to refuse.
class RecordingLogger : public ILogger {
public:
    bool Open(const std::wstring&) override { return true; }
    bool Write(const std::wstring& text) override
    {
        // Stored before the answer is given, so refused writes are counted too.
        writes.push_back(text);
        return accept;
    }
    ILogger& operator<<(const ILoggable& item) override
    {
        WriteItemText(item);
        return *this;
    }
    using ILogger::operator<<;

    std::vector<std::wstring> writes;
    bool accept = true;
};

TEST(LoggableItems, TextsAndColors)
{
    // The table below holds references, so the items are named objects that outlive it.
    const LogBoolean yes(true), no(false);
    const LogHorizontalLine rule(80), emptyRule(0), negativeRule(-5);
    const ConsoleColor red(12), none(0);
    const struct {
        const char* label;
        const ILoggable& item;
        std::wstring text;
        WORD color;
    } cases[] = {
        {"true", yes, L"True", 0},          {"false", no, L"False", 0},
        {"rule", rule, std::wstring(80, L'-'), 0}, {"empty rule", emptyRule, L"", 0},
        {"negative rule", negativeRule, L"", 0},   {"red", red, L"", 12},
        {"no color", none, L"", 0},
    };
    for (const auto& row : cases) {
        CASE_TRACE(row.label);
        EXPECT_EQ(row.item.ToString(), row.text);
        EXPECT_EQ(row.item.GetColor(), row.color);
    }
}

TEST(LoggableItems, DateTimeIsZeroPaddedLocalTime)
{
    const std::wstring text = g_logDateTime.ToString();
    ASSERT_EQ(text.size(), 23u);
    // Read after the text was made; only the year is compared, as the finer fields may have moved
    // on.
    SYSTEMTIME now;
    ::GetLocalTime(&now);
    EXPECT_EQ(std::stoi(text.substr(0, 4)), now.wYear);
    const std::wstring shape = L"####.##.## ##:##:##.###";
    for (size_t index = 0; index < shape.size(); ++index) {
        if (shape[index] == L'#')
            EXPECT_TRUE(iswdigit(text[index])) << index;
        else
            EXPECT_EQ(text[index], shape[index]) << index;
    }
}

TEST(LoggerInsertions, WriteEachPieceOnItsOwn)
{
    RecordingLogger logger;
    // INT_MIN has no positive counterpart in int, so formatting by negating first would overflow.
    const int smallest = INT_MIN;
    logger << L"a" << std::wstring(L"bc") << smallest << ConsoleColor(12) << LogHorizontalLine(0) << L""
           << LogBoolean(true);
    // Seven insertions give five writes: the color and the rule of length 0 have no text.
    const std::vector<std::wstring> expected = {L"a", L"bc", L"-2147483648", L"", L"True"};
    EXPECT_EQ(logger.writes, expected); // empty items write nothing, "" still calls Write
}

TEST(LoggerInsertions, ARefusedWriteThrowsAndLeavesTheChain)
{
    RecordingLogger logger;
    logger.accept = false;
    EXPECT_THROW(logger << L"x" << L"never", LoggerException);
    // The exception for "x" ends the expression, so "never" is not written.
    EXPECT_EQ(logger.writes.size(), 1u);
    EXPECT_THROW(logger << LogBoolean(false), LoggerException);
    EXPECT_THROW(logger << 7, LoggerException);
    EXPECT_NO_THROW(logger << ConsoleColor(7)); // no text, no write
}

} // namespace

#include "support/log_records.h"

#include "support/scratch.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

constexpr size_t kPrefixLength = 28; // "[2024.01.31 09:05:07.042] - "

bool IsDated(const std::wstring& line)
{
    return line.size() >= kPrefixLength && line[0] == L'[' && line[5] == L'.' && line[8] == L'.' &&
           line[11] == L' ' && line[14] == L':' && line[17] == L':' && line[20] == L'.' &&
           line.compare(24, 4, L"] - ") == 0;
}

} // namespace

std::vector<std::wstring> SplitLines(const std::wstring& text)
{
    std::vector<std::wstring> lines;
    size_t start = 0;
    for (size_t end; (end = text.find(L"\r\n", start)) != std::wstring::npos; start = end + 2)
        lines.push_back(text.substr(start, end - start));
    return lines;
}

ParsedLog ParseLog(const std::wstring& text)
{
    ParsedLog log;
    for (const std::wstring& line : SplitLines(text)) {
        const bool dated = IsDated(line);
        log.messages.push_back(dated ? line.substr(kPrefixLength) : line);
        if (!dated)
            log.undated.push_back(line);
    }
    const size_t lastEnd = text.rfind(L"\r\n");
    log.rest = lastEnd == std::wstring::npos ? text : text.substr(lastEnd + 2);
    return log;
}

std::vector<std::wstring> WholeLogMessages(const std::wstring& text)
{
    const ParsedLog log = ParseLog(text);
    for (const std::wstring& line : log.undated)
        ADD_FAILURE() << "not a record: " << Narrow(line);
    EXPECT_TRUE(log.rest.empty()) << "the log ends inside a record";
    return log.messages;
}

bool HasMessage(const std::vector<std::wstring>& messages, const std::wstring& message)
{
    return std::find(messages.begin(), messages.end(), message) != messages.end();
}

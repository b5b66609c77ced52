#pragma once
// The one reader of the program's log for the tests: records are
// "[yyyy.mm.dd hh:mm:ss.mmm] - " and a message, each ended by "\r\n".
#include <string>
#include <vector>

struct ParsedLog {
    std::vector<std::wstring> messages; // every line, without its date prefix
    std::vector<std::wstring> undated;  // the lines that had none
    std::wstring rest;                  // text after the last "\r\n"
};

ParsedLog ParseLog(const std::wstring& text);
// Text split at "\r\n"; what follows the last one is left out.
std::vector<std::wstring> SplitLines(const std::wstring& text);
// The messages of a log that must be whole: an undated line or a record
// broken off fails the calling test.
std::vector<std::wstring> WholeLogMessages(const std::wstring& text);
bool HasMessage(const std::vector<std::wstring>& messages, const std::wstring& message);

#pragma once
// Everything the program reports goes out twice: to the console as plain text
// framed by colour changes, and to the log file as one dated record.
#include "console/console_handler.h"
#include "log/log_file.h"
#include "platform/text_format.h"

#include <string>
#include <vector>

namespace report {

constexpr const wchar_t* NoSeverity = L"";
constexpr const wchar_t* Info = L"INFO: ";
constexpr const wchar_t* Warning = L"WARNING: ";
constexpr const wchar_t* Error = L"ERROR: ";

// The width of a rule in the log file; on the console a rule spans the buffer.
constexpr int kLogRuleLength = 80;

// One record: "[date time] - ", the severity, what write inserts, "\r\n".
template <typename Pieces>
void RecordPieces(const wchar_t* severity, Pieces&& write)
{
    g_logFile << L"[" << g_logDateTime << L"] - ";
    if (*severity != L'\0')
        g_logFile << severity;
    write(static_cast<ILogger&>(g_logFile));
    g_logFile << L"\r\n";
}

// The same pieces as a console line and as a record. color::Unchanged leaves
// the console's colour alone; otherwise the line is framed by it and normal.
template <typename Pieces>
void LinePieces(WORD lineColor, const wchar_t* severity, Pieces&& write)
{
    if (lineColor != color::Unchanged)
        g_console << ConsoleColor(lineColor);
    write(static_cast<ILogger&>(g_console));
    if (lineColor != color::Unchanged)
        g_console << ConsoleColor(color::Normal);
    g_console << L"\r\n";
    RecordPieces(severity, write);
}

// The texts of the run's ERROR and WARNING records, in their order, for the
// report file.
struct Journal {
    std::vector<std::wstring> errors;
    std::vector<std::wstring> warnings;
};
const Journal& RunJournal();
// Keeps the record's text when its severity is one the journal keeps.
void Note(const wchar_t* severity, const std::wstring& text);

// A message may carry names, data and paths of the adversary's choosing: its
// control characters are escaped, so that it stays one record and one line.
inline void Record(const wchar_t* severity, const std::wstring& message)
{
    const std::wstring text = EscapeControls(message);
    RecordPieces(severity, [&](ILogger& out) { out << text; });
    Note(severity, text);
}

inline void Line(WORD lineColor, const wchar_t* severity, const std::wstring& message)
{
    const std::wstring text = EscapeControls(message);
    LinePieces(lineColor, severity, [&](ILogger& out) { out << text; });
    Note(severity, text);
}

inline void BlankLine()
{
    Line(color::Unchanged, NoSeverity, std::wstring());
}

inline void Rule()
{
    g_console << LogHorizontalLine(g_console.bufferSize.X - 1) << L"\r\n";
    RecordPieces(NoSeverity, [](ILogger& out) { out << LogHorizontalLine(kLogRuleLength); });
}

} // namespace report

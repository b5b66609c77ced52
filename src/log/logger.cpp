/*
 * Turns text, numbers and loggable items into strings for a logger's Write. The plain insertions
 * and WriteItemText meet in Deliver, which turns a false from Write into a LoggerException, so a
 * chain of insertions stops at its first failed write.
 */
#include "log/logger.h"
#include "platform/text_format.h"

#include <cwchar>

LogDateTime g_logDateTime;

namespace {

ILogger& Deliver(ILogger& logger, const std::wstring& text)
{
    if (!logger.Write(text))
        throw LoggerException();
    return logger;
}

} // namespace

ILogger& ILogger::operator<<(const wchar_t* text)
{
    return Deliver(*this, text);
}

ILogger& ILogger::operator<<(const std::wstring& text)
{
    return Deliver(*this, text);
}

ILogger& ILogger::operator<<(const int& value)
{
    return Deliver(*this, FormatText(L"%d", value));
}

void ILogger::WriteItemText(const ILoggable& item)
{
    if (!item.ToString().empty())
        Deliver(*this, item.ToString());
}

std::wstring LogDateTime::ToString() const
{
    SYSTEMTIME now;
    ::GetLocalTime(&now);
    return FormatText(L"%04d.%02d.%02d %02d:%02d:%02d.%03d", now.wYear, now.wMonth, now.wDay, now.wHour, now.wMinute,
                      now.wSecond, now.wMilliseconds);
}

std::wstring LogBoolean::ToString() const
{
    return value ? L"True" : L"False";
}

// The clamp comes before the cast: -1 as size_t would ask for an enormous string.
LogHorizontalLine::LogHorizontalLine(int length) : line(length > 0 ? static_cast<size_t>(length) : 0, L'-') {}

std::wstring LogHorizontalLine::ToString() const
{
    return line;
}

// The empty text makes WriteItemText skip Write, so a colour item adds nothing to the output.
std::wstring ConsoleColor::ToString() const
{
    return std::wstring();
}

WORD ConsoleColor::GetColor() const
{
    return attribute;
}

#include "console/console_handler.h"
#include "platform/text_format.h"

#include <algorithm>
#include <new>
#include <stdexcept>

// The first object of ours to live and the last to go: everything else may
// write to the console, also from static constructors and exit handlers.
ConsoleHandler g_console __attribute__((init_priority(101)));

namespace {

constexpr DWORD kLineAndEcho = ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT;

bool IsLineControl(wchar_t character)
{
    return character == L'\r' || character == L'\n' || character == L'\b';
}

// Ctrl+C and Ctrl+Break would end the run halfway through a removal, and
// Wine then reports exit code 0, "removed": no key ends the program.
BOOL WINAPI IgnoreInterruptKeys(DWORD event)
{
    return event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT;
}

// Redirected output is UTF-8: it holds every character that a name or a path
// may carry, where the console's code page would end the line at the first
// one it lacks.
std::string Utf8(const std::wstring& text)
{
    if (text.empty())
        return std::string();
    const int size = static_cast<int>(text.size());
    const int bytes = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
    std::string converted(static_cast<size_t>(std::max(bytes, 0)), '\0');
    if (bytes > 0)
        ::WideCharToMultiByte(CP_UTF8, 0, text.data(), size, &converted[0], bytes, nullptr, nullptr);
    return converted;
}

} // namespace

ConsoleHandler::ConsoleHandler()
{
    input = ::GetStdHandle(STD_INPUT_HANDLE);
    output = ::GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD inputMode = 0;
    DWORD outputMode = 0;
    ::GetConsoleMode(input, &inputMode);
    // Also a run whose output goes to a file or a pipe, where every question
    // answers yes, may be in the middle of a removal.
    ::SetConsoleCtrlHandler(&IgnoreInterruptKeys, TRUE);
    outputRedirected = !::GetConsoleMode(output, &outputMode);
    if (outputRedirected)
        return;

    ::SetConsoleMode(input, inputMode & ~kLineAndEcho);
    const CONSOLE_CURSOR_INFO hidden = {1, FALSE};
    ::SetConsoleCursorInfo(output, &hidden);
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (::GetConsoleScreenBufferInfo(output, &info)) {
        attribute = info.wAttributes;
        cursor = info.dwCursorPosition;
    }
    RefreshBufferInfo();
}

bool ConsoleHandler::Open(const std::wstring&)
{
    return true;
}

bool ConsoleHandler::Write(const std::wstring& text)
{
    if (!outputRedirected)
        RefreshBufferInfo();
    if (!PutText(TextBeforeNul(text)))
        return false;
    if (!outputRedirected)
        ::SetConsoleCursorPosition(output, cursor);
    return true;
}

ILogger& ConsoleHandler::operator<<(const ILoggable& item)
{
    if (item.GetColor() != 0)
        attribute = item.GetColor();
    WriteItemText(item);
    return *this;
}

void ConsoleHandler::RefreshBufferInfo()
{
    const SHORT width = bufferSize.X;
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (::GetConsoleScreenBufferInfo(output, &info))
        bufferSize = info.dwSize;
    if (!rowBuffer.empty() && width == bufferSize.X)
        return;
    try {
        rowBuffer.resize(static_cast<size_t>(std::max<SHORT>(bufferSize.X, 0)));
    } catch (const std::bad_alloc&) {
        rowBuffer.clear();
        throw std::runtime_error("Not enough space for helper buffers");
    }
}

bool ConsoleHandler::PutText(const std::wstring& text)
{
    if (outputRedirected)
        return WriteRedirected(text);
    if (rowBuffer.empty())
        return false;

    const SHORT width = bufferSize.X;
    COORD position = cursor;
    if (position.X >= width) {
        position.X = 0;
        position = AdvanceLines(position, 1);
    }
    const size_t colored = std::min(text.size(), static_cast<size_t>(width));
    for (size_t cell = 0; cell < colored; ++cell)
        rowBuffer[cell].Attributes = attribute;

    for (size_t next = 0; next < text.size();) {
        const wchar_t character = text[next];
        if (character == L'\r') {
            position.X = 0;
            ++next;
            continue;
        }
        if (character == L'\n') {
            position.X = 0;
            position = AdvanceLines(position, 1);
            ++next;
            continue;
        }
        if (character == L'\b') {
            if (position.X > 0)
                --position.X;
            ++next;
            continue;
        }
        const size_t room = std::min(static_cast<size_t>(width - position.X), text.size() - next);
        size_t run = 0;
        while (run < room && !IsLineControl(text[next + run])) {
            rowBuffer[run].Char.UnicodeChar = text[next + run];
            ++run;
        }
        SMALL_RECT target = {position.X, position.Y, static_cast<SHORT>(position.X + run - 1), position.Y};
        ::WriteConsoleOutputW(output, rowBuffer.data(), COORD{static_cast<SHORT>(run), 1}, COORD{0, 0}, &target);
        position.X = static_cast<SHORT>(position.X + run);
        next += run;
        if (position.X == width) {
            position.X = 0;
            position = AdvanceLines(position, 1);
        }
    }
    cursor = position;
    return true;
}

bool ConsoleHandler::WriteRedirected(const std::wstring& text)
{
    const std::string bytes = Utf8(text);
    DWORD written = 0;
    // A file or pipe that takes no more is no reason to end the run: the log
    // holds everything.
    ::WriteFile(output, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    return true;
}

COORD ConsoleHandler::AdvanceLines(COORD position, int count)
{
    const SHORT height = bufferSize.Y;
    if (height <= 0)
        return COORD{0, -1};

    int row = position.Y + count;
    if (row >= height) {
        const int scroll = row - height + 1;
        // Moving rows scroll..H-1 up onto row 0 does what a negative
        // destination row would, and Wine accepts only this form.
        const SMALL_RECT moved = {0, static_cast<SHORT>(scroll), static_cast<SHORT>(bufferSize.X - 1),
                                  static_cast<SHORT>(height - 1)};
        CHAR_INFO fill;
        fill.Char.UnicodeChar = L' ';
        fill.Attributes = attribute;
        ::ScrollConsoleScreenBufferW(output, &moved, nullptr, COORD{0, 0}, &fill);
        scrolledLines += scroll;
        row = height - 1;
    }
    const COORD result = {position.X, static_cast<SHORT>(row)};
    ::SetConsoleCursorPosition(output, result);
    return result;
}

ConsoleLine ConsoleHandler::ReserveLine()
{
    int count = 1;
    if (cursor.X != 0) {
        cursor.X = 0;
        count = 2;
    }
    cursor = AdvanceLines(cursor, count);
    return ConsoleLine{this, scrolledLines + cursor.Y - 1};
}

void ConsoleHandler::DrawOnLine(int32_t row, SHORT column, const std::wstring& text)
{
    if (outputRedirected)
        return;
    RefreshBufferInfo();
    if (!RowVisible(row))
        return;
    const COORD savedCursor = cursor;
    const WORD savedAttribute = attribute;
    cursor = COORD{column, static_cast<SHORT>(row - scrolledLines)};
    if (PutText(text)) {
        cursor = savedCursor;
        attribute = savedAttribute;
    }
}

void ConsoleLine::Fill(wchar_t character) const
{
    if (!console->RowVisible(row))
        return;
    const COORD start = {0, static_cast<SHORT>(row - console->scrolledLines)};
    const DWORD width = static_cast<DWORD>(std::max<SHORT>(console->bufferSize.X, 0));
    DWORD written = 0;
    ::FillConsoleOutputCharacterW(console->output, character, width, start, &written);
    ::FillConsoleOutputAttribute(console->output, console->attribute, width, start, &written);
}

void ConsoleLine::Write(const std::wstring& text) const
{
    console->DrawOnLine(row, 0, text);
}

void ConsoleLine::WriteRight(const std::wstring& text) const
{
    const size_t width = static_cast<size_t>(std::max<SHORT>(console->bufferSize.X, 0));
    if (text.size() <= width)
        console->DrawOnLine(row, static_cast<SHORT>(width - text.size()), text);
    else
        console->DrawOnLine(row, 0, text.substr(text.size() - width));
}

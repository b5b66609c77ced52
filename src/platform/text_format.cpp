#include "platform/text_format.h"

#include <cstdarg>
#include <cstdio>

std::wstring FormatText(const wchar_t* format, ...)
{
    wchar_t text[256];
    va_list arguments;
    va_start(arguments, format);
    const int length = ::_vsnwprintf(text, 255, format, arguments);
    va_end(arguments);
    // msvcrt leaves a cut text without its terminator and answers -1.
    text[length < 0 ? 255 : length] = L'\0';
    return text;
}

std::wstring TextBeforeNul(const std::wstring& text)
{
    return text.substr(0, text.find(L'\0'));
}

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

namespace {

bool IsControl(wchar_t character)
{
    return character < 0x20 || character == 0x7F || character == 0x85 || character == 0x2028 || character == 0x2029;
}

} // namespace

std::wstring EscapeControls(const std::wstring& text)
{
    std::wstring escaped;
    escaped.reserve(text.size());
    for (const wchar_t character : text) {
        if (IsControl(character))
            escaped += FormatText(L"<U+%04X>", static_cast<unsigned>(character));
        else
            escaped += character;
    }
    return escaped;
}

namespace {

const wchar_t kHexDigits[] = L"0123456789abcdef";

} // namespace

void AppendHex(std::wstring& text, unsigned value, int digits)
{
    for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4)
        text += kHexDigits[(value >> shift) & 0xF];
}

std::wstring HexOfBytes(const std::vector<unsigned char>& bytes)
{
    std::wstring text;
    for (const unsigned char byte : bytes)
        AppendHex(text, byte, 2);
    return text;
}

#include "platform/text_format.h"

#include <cstdarg>
#include <cstdio>
#include <cwctype>

std::wstring FormatText(const wchar_t* format, ...)
{
    // msvcrt answers -1 for a text that does not fit, and says nothing of
    // its length (older releases lack _vscwprintf): try again with twice
    // the room, up to what no record comes near.
    constexpr size_t kMostCharacters = 1 << 24;
    std::wstring text(256, L'\0');
    va_list arguments;
    va_start(arguments, format);
    for (;;) {
        va_list attempt;
        va_copy(attempt, arguments);
        const int length = ::_vsnwprintf(&text[0], text.size(), format, attempt);
        va_end(attempt);
        if (length >= 0 && static_cast<size_t>(length) < text.size()) {
            text.resize(static_cast<size_t>(length));
            break;
        }
        if (text.size() >= kMostCharacters) {
            text.resize(TextBeforeNul(text).size());
            break;
        }
        text.assign(text.size() * 2, L'\0');
    }
    va_end(arguments);
    return text;
}

std::wstring LowerCase(std::wstring text)
{
    for (wchar_t& character : text)
        character = static_cast<wchar_t>(std::towlower(character));
    return text;
}

std::wstring WidenedAscii(const std::string& text)
{
    return std::wstring(text.begin(), text.end());
}

std::wstring TextBeforeNul(const std::wstring& text)
{
    return text.substr(0, text.find(L'\0'));
}

namespace {

// Characters that move the cursor, end a line, or change how the text
// around them reads in an editor: the C0 and C1 controls with DEL, the line
// and paragraph separators, and the invisible and bidirectional formats.
bool NeedsEscape(wchar_t character)
{
    const struct {
        wchar_t first;
        wchar_t last;
    } ranges[] = {
        {0x0000, 0x001F}, {0x007F, 0x009F}, {0x200B, 0x200F}, {0x2028, 0x202E}, {0x2060, 0x2069}, {0xFEFF, 0xFEFF},
    };
    for (const auto& range : ranges) {
        if (character >= range.first && character <= range.last)
            return true;
    }
    return false;
}

// A "<" that begins the text of an escape: a name that holds "<U+000A>"
// must not read as an escaped line feed.
bool BeginsEscapeText(const std::wstring& text, size_t at)
{
    return text.compare(at, 3, L"<U+") == 0;
}

} // namespace

std::wstring EscapeControls(const std::wstring& text)
{
    std::wstring escaped;
    escaped.reserve(text.size());
    for (size_t at = 0; at < text.size(); ++at) {
        const wchar_t character = text[at];
        if (NeedsEscape(character) || BeginsEscapeText(text, at))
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

#include "platform/text_format.h"

#include "support/case_label.h"
#include "support/scratch.h"

#include <gtest/gtest.h>

namespace {

// Whatever a name holds, its escaped form is one line that moves no cursor,
// and text without control characters is left as it is.
TEST(EscapeControls, WritesEveryControlCharacterVisibly)
{
    const struct {
        const char* label;
        std::wstring text;
        std::wstring escaped;
    } cases[] = {
        {"plain path", L"C:\\Users\\Public\\upd.exe", L"C:\\Users\\Public\\upd.exe"},
        {"CR LF", L"a\r\nb", L"a<U+000D><U+000A>b"},
        {"NUL first", std::wstring(L"\0upd", 4), L"<U+0000>upd"},
        {"tab, backspace and escape", L"\t\b\x1b[2J", L"<U+0009><U+0008><U+001B>[2J"},
        {"DEL and NEL", L"\x7f\x85", L"<U+007F><U+0085>"},
        {"the rest of C1", L"\x80\x9b\x9f\xa0", L"<U+0080><U+009B><U+009F>\xa0"},
        {"line and paragraph separators", L"\x2028\x2029", L"<U+2028><U+2029>"},
        {"invisible formats", L"a\x200b\x200f\x2060\x2069\xfeff" L"b", L"a<U+200B><U+200F><U+2060><U+2069><U+FEFF>b"},
        {"bidirectional overrides", L"\x202a\x202e" L"exe.txt", L"<U+202A><U+202E>exe.txt"},
        {"the text of an escape", L"upd<U+000A>", L"upd<U+003C>U+000A>"},
        {"a plain angle bracket", L"<folder> a<b", L"<folder> a<b"},
        {"beside the formats", L"\x200a\x2010\x2027\x202f\x205f\x206a\xfefe", L"\x200a\x2010\x2027\x202f\x205f\x206a\xfefe"},
        {"letters beyond ASCII", L"\x043E\x66F4\xD83D\xDE00", L"\x043E\x66F4\xD83D\xDE00"},
        {"empty", L"", L""},
    };
    for (const auto& row : cases) {
        CASE_TRACE(row.label);
        EXPECT_EQ(EscapeControls(row.text), row.escaped);
    }
}

} // namespace

// Records that carry a long path or name end with their error number.
TEST(TextFormat, KeepsTheWholeTextOfAnyLength)
{
    for (const size_t length : {200u, 255u, 256u, 5000u}) {
        CASE_TRACE(std::to_string(length) + " characters");
        const std::wstring path(length, L'p');
        EXPECT_EQ(FormatText(L"Couldn't restore [%ls] (error %lu)", path.c_str(), 32ul),
                  L"Couldn't restore [" + path + L"] (error 32)");
    }
}

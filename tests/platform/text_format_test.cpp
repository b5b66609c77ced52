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
        {"line and paragraph separators", L"\x2028\x2029", L"<U+2028><U+2029>"},
        {"letters beyond ASCII", L"\x043E\x66F4\xD83D\xDE00", L"\x043E\x66F4\xD83D\xDE00"},
        {"empty", L"", L""},
    };
    for (const auto& row : cases) {
        CASE_TRACE(row.label);
        EXPECT_EQ(EscapeControls(row.text), row.escaped);
    }
}

} // namespace

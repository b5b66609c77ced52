#include "cleaner/undo/registry_file.h"

#include "cleaner/undo/saved_values.h"
#include "support/scratch.h"

#include <gtest/gtest.h>

namespace {

// Only a plain, terminated string without line breaks is written as text;
// everything else as the bytes it holds, so that an import is exact.
TEST(RegistryFile, WritesPlainStringsAsTextAndEverythingElseAsBytes)
{
    const struct {
        SavedValue value;
        const wchar_t* line;
    } cases[] = {
        {Value(L"upd", REG_SZ, Utf16(std::wstring(L"C:\\a b\\upd.exe", 15))), L"\"upd\"=\"C:\\\\a b\\\\upd.exe\""},
        {Value(L"say \"hi\"", REG_SZ, Utf16(std::wstring(L"x", 2))), L"\"say \\\"hi\\\"\"=\"x\""},
        {Value(L"", REG_SZ, Utf16(std::wstring(L"x", 2))), L"@=\"x\""},
        {Value(L"exp", REG_EXPAND_SZ, Utf16(std::wstring(L"%A%", 4))), L"\"exp\"=hex(2):25,00,41,00,25,00,00,00"},
        {Value(L"bin", REG_BINARY, Bytes("\x01\xab")), L"\"bin\"=hex:01,ab"},
        {Value(L"dw", REG_DWORD, Bytes(std::string("\x01\0\0\0", 4))), L"\"dw\"=hex(4):01,00,00,00"},
        {Value(L"qw", REG_QWORD, Bytes(std::string(8, '\x02'))), L"\"qw\"=hex(b):02,02,02,02,02,02,02,02"},
        {Value(L"unterminated", REG_SZ, Utf16(L"ab")), L"\"unterminated\"=hex(1):61,00,62,00"},
        {Value(L"break", REG_SZ, Utf16(std::wstring(L"a\rb", 4))), L"\"break\"=hex(1):61,00,0d,00,62,00,00,00"},
        {Value(L"inner nul", REG_SZ, Utf16(std::wstring(L"a\0b", 4))), L"\"inner nul\"=hex(1):61,00,00,00,62,00,00,00"},
        {Value(L"empty", REG_SZ, {}), L"\"empty\"=hex(1):"},
    };
    for (const auto& testCase : cases)
        EXPECT_EQ(RegistryFileLine(testCase.value), std::wstring(testCase.line) + L"\r\n") << Narrow(testCase.line);

    EXPECT_TRUE(RegistryFileCanHold(L"a \\ \"b\""));
    EXPECT_FALSE(RegistryFileCanHold(std::wstring(L"a\0b", 3)));
    EXPECT_FALSE(RegistryFileCanHold(L"a\nb"));
}

} // namespace

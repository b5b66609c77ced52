#include "platform/file_paths.h"
#include "platform/text_format.h"
#include "support/case_label.h"
#include "support/scratch.h"

#include <gtest/gtest.h>

namespace {

// What Windows starts as a program, by the name's extension alone.
TEST(FilePaths, NamesAProgramByItsExtension)
{
    const struct {
        const wchar_t* path;
        bool program;
    } cases[] = {
        {L"C:\\Users\\me\\upd.exe", true}, {L"C:\\x\\SETUP.COM", true}, {L"C:\\x\\saver.Scr", true},
        {L"C:\\x\\old.pif", true},         {L"C:\\x\\thesis.docx", false}, {L"C:\\x.exe\\readme", false},
        {L"C:\\x\\upd.exe.txt", false},    {L"C:\\x\\exe", false},
    };
    for (const auto& row : cases) {
        CASE_TRACE(Narrow(row.path));
        EXPECT_EQ(NamesAProgram(row.path), row.program);
    }
}

// A system folder reached through an administrative share is the system
// folder: a planted restore list cannot write into it that way.
TEST(FilePaths, AnAdministrativeShareLeadsIntoTheSystemsFolders)
{
    const std::wstring windows = LowerCase(WindowsFolder());
    const std::wstring drive = windows.substr(0, 1);
    const std::wstring rest = windows.substr(2);
    const struct {
        std::wstring path;
        bool inside;
    } cases[] = {
        {L"\\\\localhost\\" + drive + L"$" + rest + L"\\system32\\planted.dll", true},
        {L"\\\\127.0.0.1\\" + drive + L"$" + rest + L"\\planted.dll", true},
        {L"\\\\another-machine\\admin$\\system32\\planted.dll", true},
        {L"\\\\localhost\\" + drive + L"$\\users\\public\\planted.dll", false},
        {L"\\\\server\\share" + rest + L"\\planted.dll", false},
    };
    for (const auto& row : cases) {
        CASE_TRACE(Narrow(row.path));
        EXPECT_EQ(IsInsideSystemFolder(row.path), row.inside);
    }
}

} // namespace

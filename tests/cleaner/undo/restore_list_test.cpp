#include "platform/file_paths.h"
#include "cleaner/undo/restore_list.h"

#include "cleaner/undo/saved_values.h"
#include "support/case_label.h"
#include "support/scratch.h"
#include "support/terminal.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

const std::wstring kDigest = L"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
const std::wstring kRunKeyField = L"HKCU\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";

std::wstring ListOf(const std::vector<std::wstring>& lines)
{
    std::wstring text = std::wstring(kRestoreListHeader) + L"\r\n";
    for (const std::wstring& line : lines)
        text += line + L"\r\n";
    return text;
}

TEST(RestoreList, ReadsBackWhatItWrote)
{
    SavedFile file;
    file.copyName = L"file1.bin";
    file.size = 123456789012ull;
    file.sha256 = kDigest;
    file.path = L"C:\\Users\\Me\\AppData\\upd.exe";
    const SavedValue oddValue = Value(std::wstring(L"\0up\td\r\n", 7), REG_BINARY, Bytes(std::string("\0\xff\t", 3)));
    SavedValue plainValue = Value(L"upd", REG_SZ, Utf16(std::wstring(L"C:\\upd.exe", 11)));
    plainValue.key = FindAutostartKey(L"HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\RunOnce");
    ASSERT_NE(plainValue.key, nullptr);
    SavedFile lone = file;
    lone.copyName = L"file7.bin";
    const std::wstring text = std::wstring(kRestoreListHeader) + L"\r\n" + RestoreListLine(1, oddValue) +
                              RestoreListLine(1, file) + RestoreListLine(2, plainValue) + RestoreListLine(7, lone);

    std::vector<RestoreEntry> entries;
    std::wstring problem;
    std::wstring cutShort;
    ASSERT_TRUE(ParseRestoreList(text, entries, problem, cutShort)) << Narrow(problem);
    EXPECT_TRUE(cutShort.empty());
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].number, 1u);
    EXPECT_TRUE(entries[0].hasValue && entries[0].hasFile);
    EXPECT_EQ(entries[0].value.key, &RunKey());
    EXPECT_EQ(entries[0].value.name, oddValue.name);
    EXPECT_EQ(entries[0].value.type, oddValue.type);
    EXPECT_EQ(entries[0].value.data, oddValue.data);
    EXPECT_EQ(entries[0].file.copyName, file.copyName);
    EXPECT_EQ(entries[0].file.size, file.size);
    EXPECT_EQ(entries[0].file.sha256, file.sha256);
    EXPECT_EQ(entries[0].file.path, file.path);
    EXPECT_TRUE(entries[1].hasValue && !entries[1].hasFile);
    EXPECT_EQ(entries[1].value.key, plainValue.key);
    EXPECT_EQ(entries[1].value.data, plainValue.data);
    // A file whose value could not be saved stands alone.
    EXPECT_TRUE(!entries[2].hasValue && entries[2].hasFile);
    EXPECT_EQ(entries[2].number, 7u);
}

// Anyone may have edited the list: whatever is wrong in it refuses the whole.
TEST(RestoreList, RefusesAListThatIsNotWellFormed)
{
    const std::wstring value = L"value\t1\t" + kRunKeyField + L"\t1\t0061\t6200";
    const std::wstring fileStart = L"file\t1\tfile1.bin\t2\t";
    const struct {
        std::wstring text;
        const wchar_t* problem;
    } cases[] = {
        {L"", L"header"},
        {L"Another list\r\n" + value + L"\r\n", L"header"},
        {ListOf({value, L"value\t1\t" + kRunKeyField + L"\t1\t0061\t62"}), L"line 3"},
        {ListOf({L"program\t1\t1\t0061\t6200"}), L"line 2"},
        {ListOf({L""}), L"line 2"},
        {ListOf({L"value\t0\t" + kRunKeyField + L"\t1\t0061\t6200"}), L"line 2"},
        {ListOf({L"value\t1\t" + kRunKeyField + L"\tone\t0061\t6200"}), L"line 2"},
        {ListOf({L"value\t1\t" + kRunKeyField + L"\t4294967296\t0061\t6200"}), L"line 2"},
        {ListOf({L"value\t1\t" + kRunKeyField + L"\t1\t061\t6200"}), L"line 2"},
        {ListOf({L"value\t1\t" + kRunKeyField + L"\t1\t0061\t62zz"}), L"line 2"},
        {ListOf({L"value\t1\t" + kRunKeyField + L"\t1\t0061"}), L"line 2"},
        {ListOf({L"value\t1\t" + kRunKeyField + L"\t1\t" + std::wstring(4 * 16384, L'a') + L"\t00"}), L"line 2"},
        {ListOf({L"value\t1\t" + kRunKeyField + L"\t1\t0061\t" + std::wstring(2 * 1024 * 1024 + 2, L'0')}), L"line 2"},
        {ListOf({value, fileStart + kDigest + L"\tupd.exe"}), L"line 3"},
        {ListOf({value, L"file\t1\t..\\escape.bin\t2\t" + kDigest + L"\tC:\\upd.exe"}), L"line 3"},
        {ListOf({value, L"file\t1\tCON\t2\t" + kDigest + L"\tC:\\upd.exe"}), L"line 3"},
        {ListOf({value, L"file\t1\tfile2.bin\t2\t" + kDigest + L"\tC:\\upd.exe"}), L"line 3"},
        {ListOf({value, fileStart + kDigest.substr(1) + L"\tC:\\upd.exe"}), L"line 3"},
        {ListOf({value, L"file\t1\tfile1.bin\t99999999999999999999\t" + kDigest + L"\tC:\\upd.exe"}), L"line 3"},
        {ListOf({value, fileStart + kDigest + L"\tC:\\" + std::wstring(MAX_PATH, L'a')}), L"line 3"},
        {ListOf({value, fileStart + kDigest + L"\tC:\\upd.exe\textra"}), L"line 3"},
        // Only a key of the table whose values a run removes.
        {ListOf({L"value\t1\t1\t0061\t6200"}), L"line 2"},
        {ListOf({L"value\t1\tHKCU\\SOFTWARE\\Classes\t1\t0061\t6200"}), L"line 2"},
        {ListOf({L"value\t1\tHKCU\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run\\..\\RunOnce\t1\t0061\t6200"}),
         L"line 2"},
        {ListOf({L"value\t1\tHKCU\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon\t1\t0061\t6200"}),
         L"line 2"},
    };
    // A path that leads anywhere but to a file of a disk.
    const wchar_t* const notFiles[] = {
        L"\\\\.\\PhysicalDrive0", L"\\\\?\\C:\\upd.exe", L"\\\\.\\pipe\\upd", L"C:\\Users\\CON",
        L"C:\\nul.txt",            L"C:\\tools\\Com1.log",  L"C:\\LPT9",             L"C:\\aux .exe\\upd.exe",
        L"C:\\upd.exe:hidden",      L"C:\\upd.exe::$DATA",   L"C:\\up\x01d.exe",        L"\\\\server\\share:x\\upd.exe",
    };
    for (const wchar_t* path : notFiles) {
        std::vector<RestoreEntry> entries;
        std::wstring problem;
        std::wstring cutShort;
        EXPECT_FALSE(ParseRestoreList(ListOf({value, fileStart + kDigest + L"\t" + path}), entries, problem, cutShort))
            << Narrow(path);
        EXPECT_NE(problem.find(L"an ordinary file"), std::wstring::npos) << Narrow(path);
    }
    for (const auto& testCase : cases) {
        std::vector<RestoreEntry> entries;
        std::wstring problem;
        std::wstring cutShort;
        EXPECT_FALSE(ParseRestoreList(testCase.text, entries, problem, cutShort))
            << Narrow(testCase.text.substr(0, 120));
        EXPECT_NE(problem.find(testCase.problem), std::wstring::npos)
            << Narrow(problem) << " for " << Narrow(testCase.text.substr(0, 120));
    }
}

// A list that an earlier version wrote has no key on its value lines: they
// are the Run key's.
TEST(RestoreList, ReadsAListOfTheFirstVersionAsTheRunKeys)
{
    const std::wstring text = L"Win32/Quorax cleaner restore list 1\r\nvalue\t1\t1\t0061\t6200\r\n";
    std::vector<RestoreEntry> entries;
    std::wstring problem;
    std::wstring cutShort;
    ASSERT_TRUE(ParseRestoreList(text, entries, problem, cutShort)) << Narrow(problem);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].value.key, &RunKey());
    EXPECT_EQ(entries[0].value.name, L"a");
    EXPECT_EQ(entries[0].value.data, Bytes(std::string("b\0", 2)));
}

// Names that only begin like a device's, or hold one, are files.
TEST(RestoreList, NamesThatResembleDevicesAreFiles)
{
    for (const wchar_t* path : {L"C:\\COM10.txt", L"C:\\console.exe", L"C:\\nulls\\lpt.exe",
                                L"\\\\server\\share\\upd.exe", L"C:\\Program Files\\con-tools\\upd.exe"}) {
        EXPECT_TRUE(IsOrdinaryFilePath(path)) << Narrow(path);
    }
}

// A failed write cuts the last line: the complete lines before it still count.
TEST(RestoreList, UsesEveryCompleteLineOfAListCutShort)
{
    const std::wstring complete = ListOf({L"value\t1\t" + kRunKeyField + L"\t1\t0061\t6200", L"file\t1\tfile1.bin\t2\t" + kDigest + L"\tC:\\upd.exe",
                                          L"value\t2\t" + kRunKeyField + L"\t1\t0062\t6200"});
    const struct {
        const char* label;
        std::wstring cutLine;
        std::vector<unsigned> numbers; // of the entries that are kept
    } cases[] = {
        {"the file line of an entry", L"file\t2\tfile2.bin\t2\t" + kDigest + L"\tC:\\up", {1}},
        {"the first line of a new entry", L"value\t3\t" + kRunKeyField + L"\t1\t00", {1, 2}},
        {"a line whose number may go on", L"file\t2", {1}},
    };
    for (const auto& row : cases) {
        CASE_TRACE(row.label);
        std::vector<RestoreEntry> entries;
        std::wstring problem;
        std::wstring cutShort;
        ASSERT_TRUE(ParseRestoreList(complete + row.cutLine, entries, problem, cutShort)) << Narrow(problem);
        EXPECT_EQ(cutShort, L"line 5 is cut short");
        std::vector<unsigned> numbers;
        for (const RestoreEntry& entry : entries)
            numbers.push_back(entry.number);
        EXPECT_EQ(numbers, row.numbers);
    }
}

// A line that could not be written whole (the disk filled up inside it) is
// taken back, so that the list ends with its last complete line and the next
// line follows it.
TEST(RestoreList, AFailedWriteLeavesTheListWhole)
{
    wchar_t tiny[MAX_PATH] = L"";
    const DWORD length = ::GetEnvironmentVariableW(L"SCRATCH_TINY_DIR", tiny, MAX_PATH);
    // Only outside the test command, which fails when it cannot mount one.
    if (length == 0 || length >= MAX_PATH)
        return ReportNotApplicable("no tiny filesystem could be mounted here: the test checked nothing");
    const std::wstring path = std::wstring(tiny) + L"\\restore-list.txt";
    RestoreListFile list;
    ASSERT_TRUE(list.Create(path));
    const std::wstring header = ReadUtf16File(path);
    EXPECT_FALSE(list.Append(L"value\t1\t" + kRunKeyField + L"\t3\t0061\t" + std::wstring(100000, L'0') + L"\r\n"));
    EXPECT_EQ(ReadUtf16File(path), header);
    const std::wstring shortLine = L"value\t2\t" + kRunKeyField + L"\t1\t0061\t6200\r\n";
    EXPECT_TRUE(list.Append(shortLine));
    EXPECT_EQ(ReadUtf16File(path), header + shortLine);
    ::DeleteFileW(path.c_str());
}

} // namespace

#include "support/terminal.h"

#include "support/scratch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

namespace {

FILE* g_report = nullptr; // the terminal runner's report file, while it is open

std::wstring EnvironmentValue(const wchar_t* name)
{
    wchar_t value[MAX_PATH * 2] = L"";
    const DWORD length = ::GetEnvironmentVariableW(name, value, MAX_PATH * 2);
    return length > 0 && length < MAX_PATH * 2 ? std::wstring(value, length) : std::wstring();
}

class FileReporter : public testing::EmptyTestEventListener {
public:
    explicit FileReporter(FILE* file) : file(file) {}

    void OnTestStart(const testing::TestInfo& test) override
    {
        std::fprintf(file, "[ RUN      ] %s.%s\n", test.test_suite_name(), test.name());
        std::fflush(file);
    }
    void OnTestPartResult(const testing::TestPartResult& result) override
    {
        if (result.failed())
            std::fprintf(file, "%s:%d: Failure\n%s\n", result.file_name() ? result.file_name() : "?",
                         result.line_number(), result.summary());
        std::fflush(file);
    }
    void OnTestEnd(const testing::TestInfo& test) override
    {
        const testing::TestResult& result = *test.result();
        const char* mark = result.Skipped() ? " SKIPPED" : result.Passed() ? "      OK" : " FAILED ";
        std::fprintf(file, "[ %s ] %s.%s\n", mark, test.test_suite_name(), test.name());
        std::fflush(file);
    }
    void OnTestProgramEnd(const testing::UnitTest& unit) override
    {
        std::fprintf(file, "%d passed, %d failed, %d skipped\n", unit.successful_test_count(),
                     unit.failed_test_count(), unit.skipped_test_count());
        g_report = nullptr;
        std::fclose(file);
    }

private:
    FILE* file;
};

} // namespace

bool InTerminal()
{
    return !EnvironmentValue(L"CLEANER_TERMINAL_REPORT").empty();
}

void ReportToFileWhenInTerminal()
{
    const std::wstring path = EnvironmentValue(L"CLEANER_TERMINAL_REPORT");
    if (path.empty())
        return;
    FILE* file = _wfopen(path.c_str(), L"w");
    if (file == nullptr)
        return;
    testing::TestEventListeners& listeners = testing::UnitTest::GetInstance()->listeners();
    delete listeners.Release(listeners.default_result_printer());
    listeners.Append(new FileReporter(file));
    g_report = file;
}

void ReportLine(const std::string& text)
{
    FILE* const out = g_report != nullptr ? g_report : stdout;
    std::fprintf(out, "%s\n", text.c_str());
    std::fflush(out);
}

void AppendReportLine(const std::string& text)
{
    const std::wstring path = EnvironmentValue(L"CLEANER_TERMINAL_REPORT");
    FILE* const out = path.empty() ? nullptr : _wfopen(path.c_str(), L"a");
    std::fprintf(out != nullptr ? out : stderr, "%s\n", text.c_str());
    if (out != nullptr)
        std::fclose(out);
}

void ReportNotApplicable(const std::string& reason)
{
    const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
    ReportLine(std::string("[ N/A      ] ") + (test != nullptr ? test->test_suite_name() : "?") + "." +
               (test != nullptr ? test->name() : "?") + ": " + reason);
}

void TypeKeys(const std::string& keys)
{
    const std::wstring path = EnvironmentValue(L"CLEANER_TERMINAL_KEYS");
    ASSERT_FALSE(path.empty()) << "not inside the test terminal";
    WriteFileBytes(path + L".new", keys);
    ::MoveFileExW((path + L".new").c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING);
    for (int wait = 0; wait < 400 && FileExists(path); ++wait)
        ::Sleep(25);
    ASSERT_FALSE(FileExists(path)) << "the terminal did not type " << keys;
}

std::wstring ReadScreenRow(HANDLE output, SHORT row)
{
    CONSOLE_SCREEN_BUFFER_INFO info;
    ::GetConsoleScreenBufferInfo(output, &info);
    std::wstring text(static_cast<size_t>(info.dwSize.X), L' ');
    DWORD read = 0;
    ::ReadConsoleOutputCharacterW(output, &text[0], info.dwSize.X, COORD{0, row}, &read);
    text.resize(read);
    return text;
}

WORD ReadScreenAttribute(HANDLE output, COORD cell)
{
    WORD attribute = 0;
    DWORD read = 0;
    ::ReadConsoleOutputAttribute(output, &attribute, 1, cell, &read);
    return attribute;
}

namespace {

// Whether any row of the terminal's screen passes the test.
bool AnyScreenRow(const std::function<bool(const std::wstring&)>& test)
{
    const HANDLE screen = ::CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                        nullptr, OPEN_EXISTING, 0, nullptr);
    CONSOLE_SCREEN_BUFFER_INFO info;
    ::GetConsoleScreenBufferInfo(screen, &info);
    bool found = false;
    for (SHORT row = 0; row < info.dwSize.Y && !found; ++row)
        found = test(ReadScreenRow(screen, row));
    ::CloseHandle(screen);
    return found;
}

} // namespace

bool WaitForScreenText(const std::wstring& text, DWORD timeoutMilliseconds)
{
    const auto holdsText = [&](const std::wstring& row) { return row.find(text) != std::wstring::npos; };
    // Looked at once at least: a timeout of 0 asks whether it stands there now.
    for (DWORD waited = 0;; waited += 50) {
        if (AnyScreenRow(holdsText))
            return true;
        if (waited >= timeoutMilliseconds)
            return false;
        ::Sleep(50);
    }
}

bool ScreenIsBlank()
{
    return !AnyScreenRow([](const std::wstring& row) { return row.find_first_not_of(L' ') != std::wstring::npos; });
}

std::string ScreenText()
{
    std::string text;
    AnyScreenRow([&](const std::wstring& row) {
        const size_t end = row.find_last_not_of(L' ');
        text += Narrow(end == std::wstring::npos ? std::wstring() : row.substr(0, end + 1)) + "\n";
        return false;
    });
    return text;
}

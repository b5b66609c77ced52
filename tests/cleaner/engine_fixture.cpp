#include "cleaner/engine_fixture.h"

void EngineTest::SetUpTestSuite()
{
    static const HMODULE hook = ::LoadLibraryW(WindowsPath(TROJAN_HOOK_DLL).c_str());
    ASSERT_NE(hook, nullptr) << "the trojan's hook did not load";
}

void EngineTest::SetUp()
{
    logPath = folder.Path(L"engine.log");
    ASSERT_TRUE(g_logFile.Open(logPath));
    Hide(L"");
}

void EngineTest::TearDown()
{
    Hide(L"");
    Lie(L"");
}

void EngineTest::Hide(const std::wstring& patterns)
{
    ::SetEnvironmentVariableW(L"TROJAN_HIDE", patterns.c_str());
}

void EngineTest::Lie(const std::wstring& mode)
{
    ::SetEnvironmentVariableW(L"TROJAN_MODE", mode.c_str());
}

std::wstring EngineTest::ListingAfter(const std::wstring& heading) const
{
    const std::wstring log = Log();
    const size_t start = log.find(heading);
    if (start == std::wstring::npos)
        return std::wstring();
    std::wstring listing;
    for (size_t line = log.find(L"\r\n", start); line != std::wstring::npos;) {
        const size_t begin = line + 2;
        const size_t end = log.find(L"\r\n", begin);
        if (end == std::wstring::npos)
            break;
        const std::wstring record = log.substr(begin, end - begin);
        // "[2024.01.31 09:05:07.042] - INFO: [name] = "data""
        const size_t message = record.find(L"] - INFO: [");
        if (message == std::wstring::npos)
            break;
        listing += record.substr(message + 10) + L"\n";
        line = end;
    }
    return listing;
}

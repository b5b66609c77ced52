#include "cleaner/engine_fixture.h"

#include "support/log_records.h"

#include <algorithm>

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
    const std::vector<std::wstring> messages = ParseLog(Log()).messages;
    auto at = std::find(messages.begin(), messages.end(), L"INFO: " + heading);
    if (at == messages.end())
        return std::wstring();
    std::wstring listing;
    // "INFO: [name] = "data"" records, up to the first of another kind.
    for (++at; at != messages.end() && at->compare(0, 7, L"INFO: [") == 0; ++at)
        listing += at->substr(6) + L"\n";
    return listing;
}

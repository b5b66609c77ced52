#include "support/timeouts.h"

#include <cwchar>

namespace {

constexpr DWORD kDefaultSeconds = 240;

DWORD TestProgramSeconds()
{
    wchar_t text[16] = L"";
    const DWORD length = ::GetEnvironmentVariableW(L"CLEANER_TEST_SECONDS", text, 16);
    const unsigned long seconds = length > 0 && length < 16 ? std::wcstoul(text, nullptr, 10) : 0;
    return seconds > 0 ? static_cast<DWORD>(seconds) : kDefaultSeconds;
}

} // namespace

DWORD TestProgramMilliseconds()
{
    return TestProgramSeconds() * 1000;
}

DWORD ChildProcessMilliseconds()
{
    return TestProgramMilliseconds() / 4;
}

// Stands in for cleaner.exe in the deployment scripts' tests: exits with the
// code that FAKE_CLEANER_CODE gives, after writing a report into the folder
// after /o, named as the cleaner names it there, whose "restartAdvised" is
// FAKE_CLEANER_ADVISED ("true" or "false").
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int wmain(int argc, wchar_t** argv)
{
    wchar_t code[16] = L"", advised[16] = L"false", computer[MAX_COMPUTERNAME_LENGTH + 1] = L"";
    ::GetEnvironmentVariableW(L"FAKE_CLEANER_CODE", code, 16);
    ::GetEnvironmentVariableW(L"FAKE_CLEANER_ADVISED", advised, 16);
    DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
    ::GetComputerNameW(computer, &size);
    for (int index = 1; index + 1 < argc; ++index) {
        if (std::wstring(argv[index]) != L"/o")
            continue;
        const std::wstring report = std::wstring(argv[index + 1]) + L"\\cleaner.exe_" + computer + L"_20261218.090000.1.json";
        ::CreateDirectoryW(argv[index + 1], nullptr);
        FILE* file = _wfopen(report.c_str(), L"wb");
        if (file != nullptr) {
            std::fprintf(file, "{\"schemaVersion\":2,\"restartAdvised\":%ls}\n", advised);
            std::fclose(file);
        }
    }
    return std::wcstol(code, nullptr, 10);
}

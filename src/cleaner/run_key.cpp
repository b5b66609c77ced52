#include "cleaner/run_key.h"

#include "console/report.h"

const wchar_t kRunKeyPath[] = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";

std::wstring RunKeyRecordName()
{
    return std::wstring(L"HKCU\\") + kRunKeyPath;
}

std::wstring RunValueRecordName(const std::wstring& name)
{
    return RunKeyRecordName() + L"\\" + name;
}

void RecordRunKeyNotOpened()
{
    report::Record(report::Error, L"Couldn't open [" + RunKeyRecordName() + L"] registry key!");
}

#pragma once
// The key the trojan starts from, and how the records name it and its values.
#include <string>

// The Run key, relative to the user's hive.
extern const wchar_t kRunKeyPath[];
// The Run key as the records name it: HKCU\\SOFTWARE\\...\\Run.
std::wstring RunKeyRecordName();
// One of its values as the records name it: HKCU\\SOFTWARE\\...\\Run\\name.
std::wstring RunValueRecordName(const std::wstring& name);
// The ERROR record of a Run key that cannot be opened.
void RecordRunKeyNotOpened();

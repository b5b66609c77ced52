#pragma once
// The keys whose values Windows starts programs from, and how the records
// name them and their values. Detection, removal, the quarantine, the
// restore and the report all read this one table.
#include <windows.h>
#include <winternl.h>

#include <string>
#include <vector>

struct AutostartKey {
    HKEY root;           // HKEY_CURRENT_USER or HKEY_LOCAL_MACHINE
    const wchar_t* path; // below the root; a 32-bit view's key names its Wow6432Node
    // The values that start programs, by name; none: every value of the key.
    const wchar_t* onlyValues[2];
    // Why a value found hidden here is reported and never removed; null for
    // a key whose values are removed like the Run key's.
    const wchar_t* keptBecause;
    bool only64BitWindows; // the 32-bit programs' view, which only 64-bit Windows has
};

// The per-user keys, the machine-wide ones with the 32-bit programs' view of
// each (listed only on 64-bit Windows), and last the one whose value is only
// reported. The current user's Run key comes first, as it always did.
inline const AutostartKey kAutostartKeys[] = {
    {HKEY_CURRENT_USER, L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run", {}, nullptr, false},
    {HKEY_CURRENT_USER, L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\RunOnce", {}, nullptr, false},
    {HKEY_CURRENT_USER, L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Policies\\Explorer\\Run", {}, nullptr, false},
    {HKEY_CURRENT_USER, L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Windows", {L"Load", L"Run"}, nullptr, false},
    {HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run", {}, nullptr, false},
    {HKEY_LOCAL_MACHINE, L"SOFTWARE\\Wow6432Node\\Microsoft\\Windows\\CurrentVersion\\Run", {}, nullptr, true},
    {HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\RunOnce", {}, nullptr, false},
    {HKEY_LOCAL_MACHINE, L"SOFTWARE\\Wow6432Node\\Microsoft\\Windows\\CurrentVersion\\RunOnce", {}, nullptr, true},
    {HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Policies\\Explorer\\Run", {}, nullptr, false},
    {HKEY_LOCAL_MACHINE, L"SOFTWARE\\Wow6432Node\\Microsoft\\Windows\\CurrentVersion\\Policies\\Explorer\\Run", {},
     nullptr, true},
    {HKEY_CURRENT_USER, L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon", {L"Shell"},
     L"it names the user's shell", false},
};

// The table's keys that this Windows has, in the table's order.
const std::vector<AutostartKey>& AutostartKeys();
const AutostartKey& RunKey();
// The table's key that the records name so (case aside); null for any other.
const AutostartKey* FindAutostartKey(const std::wstring& recordName);

// Whether the key's value of that name is one that starts a program.
bool StartsPrograms(const AutostartKey& key, const std::wstring& valueName);

// As the records name them: HKCU\SOFTWARE\...\Run and HKCU\SOFTWARE\...\Run\name.
std::wstring KeyRecordName(const AutostartKey& key);
std::wstring ValueRecordName(const AutostartKey& key, const std::wstring& name);
// As the console names a value, short: ...\CurrentVersion\Run\name.
std::wstring ValueShortName(const AutostartKey& key, const std::wstring& name);
// As a registry file names the key: HKEY_CURRENT_USER\SOFTWARE\...\Run.
std::wstring KeyRegistryFileName(const AutostartKey& key);

// The ERROR record of a key that cannot be opened.
void RecordKeyNotOpened(const AutostartKey& key);

// \Registry\User\<SID>\... or \Registry\Machine\...; empty when the
// user's SID cannot be read.
std::wstring KeyNativeName(const AutostartKey& key);
// Opens the key through the private copy's native functions with that
// access; null on any failure, with the status in *status when asked for.
HANDLE OpenKeyNative(const AutostartKey& key, ACCESS_MASK access, NTSTATUS* status = nullptr);

#include "cleaner/autostart_keys.h"

#include "cleaner/native_registry.h"
#include "console/report.h"
#include "platform/system_utilities.h"

#include <cwctype>

namespace {

const wchar_t kCurrentVersion[] = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\";
const wchar_t kNtCurrentVersion[] = L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\";
const wchar_t kSoftware[] = L"SOFTWARE\\";
const wchar_t kWow64Node[] = L"Wow6432Node\\";

// The machine-wide keys below SOFTWARE\; on 64-bit Windows the 32-bit
// programs' view of each has its own, below SOFTWARE\Wow6432Node\.
const wchar_t* const kMachineKeys[] = {
    L"Microsoft\\Windows\\CurrentVersion\\Run",
    L"Microsoft\\Windows\\CurrentVersion\\RunOnce",
    L"Microsoft\\Windows\\CurrentVersion\\Policies\\Explorer\\Run",
};

bool Is64BitWindows()
{
    return sizeof(void*) == 8 || RunsUnderWow64();
}

std::vector<AutostartKey> MakeTable()
{
    const std::wstring current = kCurrentVersion;
    const std::wstring nt = kNtCurrentVersion;
    std::vector<AutostartKey> keys = {
        {HKEY_CURRENT_USER, current + L"Run", {}, nullptr},
        {HKEY_CURRENT_USER, current + L"RunOnce", {}, nullptr},
        {HKEY_CURRENT_USER, current + L"Policies\\Explorer\\Run", {}, nullptr},
        {HKEY_CURRENT_USER, nt + L"Windows", {L"Load", L"Run"}, nullptr},
    };
    for (const wchar_t* machineKey : kMachineKeys) {
        keys.push_back({HKEY_LOCAL_MACHINE, kSoftware + std::wstring(machineKey), {}, nullptr});
        if (Is64BitWindows())
            keys.push_back({HKEY_LOCAL_MACHINE, kSoftware + std::wstring(kWow64Node) + machineKey, {}, nullptr});
    }
    keys.push_back({HKEY_CURRENT_USER, nt + L"Winlogon", {L"Shell"}, L"it names the user's shell"});
    return keys;
}

// Registry names compare without regard to case.
bool SameName(const std::wstring& one, const std::wstring& other)
{
    if (one.size() != other.size())
        return false;
    for (size_t at = 0; at < one.size(); ++at) {
        if (std::towlower(one[at]) != std::towlower(other[at]))
            return false;
    }
    return true;
}

bool IsCurrentUser(const AutostartKey& key)
{
    return key.root == HKEY_CURRENT_USER;
}

} // namespace

const std::vector<AutostartKey>& AutostartKeys()
{
    static const std::vector<AutostartKey> keys = MakeTable();
    return keys;
}

const AutostartKey& RunKey()
{
    return AutostartKeys().front();
}

const AutostartKey* FindAutostartKey(const std::wstring& recordName)
{
    for (const AutostartKey& key : AutostartKeys()) {
        if (SameName(KeyRecordName(key), recordName))
            return &key;
    }
    return nullptr;
}

bool StartsPrograms(const AutostartKey& key, const std::wstring& valueName)
{
    if (key.onlyValues.empty())
        return true;
    for (const std::wstring& name : key.onlyValues) {
        if (SameName(name, valueName))
            return true;
    }
    return false;
}

std::wstring KeyRecordName(const AutostartKey& key)
{
    return (IsCurrentUser(key) ? L"HKCU\\" : L"HKLM\\") + key.path;
}

std::wstring ValueRecordName(const AutostartKey& key, const std::wstring& name)
{
    return KeyRecordName(key) + L"\\" + name;
}

// The key's last two parts, and what tells it from another key of that
// ending: the machine's root, and the 32-bit view.
std::wstring ValueShortName(const AutostartKey& key, const std::wstring& name)
{
    const size_t last = key.path.rfind(L'\\');
    const size_t secondLast = key.path.rfind(L'\\', last - 1);
    std::wstring shortName = IsCurrentUser(key) ? L"..." : L"HKLM\\...";
    if (key.path.find(kWow64Node) != std::wstring::npos)
        shortName += L"\\Wow6432Node\\...";
    return shortName + key.path.substr(secondLast) + L"\\" + name;
}

std::wstring KeyRegistryFileName(const AutostartKey& key)
{
    return (IsCurrentUser(key) ? L"HKEY_CURRENT_USER\\" : L"HKEY_LOCAL_MACHINE\\") + key.path;
}

namespace {

// \Registry\User\<SID>\... or \Registry\Machine\...; empty when the
// user's SID cannot be read.
std::wstring KeyNativeName(const AutostartKey& key)
{
    if (!IsCurrentUser(key))
        return L"\\Registry\\Machine\\" + key.path;
    std::wstring sid;
    if (!GetCurrentUserSidString(sid))
        return std::wstring();
    return L"\\Registry\\User\\" + sid + L"\\" + key.path;
}

} // namespace

HANDLE OpenKeyNative(const AutostartKey& key, ACCESS_MASK access, NTSTATUS* status)
{
    return OpenKeyNative(KeyNativeName(key), access, status);
}

void RecordKeyNotOpened(const AutostartKey& key)
{
    report::Record(report::Error, L"Couldn't open [" + KeyRecordName(key) + L"] registry key!");
}

#include "cleaner/native/autostart_keys.h"

#include "cleaner/native/native_registry.h"
#include "console/report.h"
#include "platform/system_utilities.h"

#include <cwctype>

namespace {

bool Is64BitWindows()
{
    return sizeof(void*) == 8 || RunsUnderWow64();
}

std::vector<AutostartKey> KeysOfThisWindows()
{
    std::vector<AutostartKey> keys;
    for (const AutostartKey& key : kAutostartKeys) {
        if (!key.only64BitWindows || Is64BitWindows())
            keys.push_back(key);
    }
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
    static const std::vector<AutostartKey> keys = KeysOfThisWindows();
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
    if (key.onlyValues[0] == nullptr)
        return true;
    for (const wchar_t* name : key.onlyValues) {
        if (name != nullptr && SameName(name, valueName))
            return true;
    }
    return false;
}

std::wstring KeyRecordName(const AutostartKey& key)
{
    return std::wstring(IsCurrentUser(key) ? L"HKCU\\" : L"HKLM\\") + key.path;
}

std::wstring ValueRecordName(const AutostartKey& key, const std::wstring& name)
{
    return KeyRecordName(key) + L"\\" + name;
}

// The key's last two parts, and what tells it from another key of that
// ending: the machine's root, and the 32-bit view.
std::wstring ValueShortName(const AutostartKey& key, const std::wstring& name)
{
    const std::wstring path = key.path;
    const size_t last = path.rfind(L'\\');
    const size_t secondLast = path.rfind(L'\\', last - 1);
    std::wstring shortName = IsCurrentUser(key) ? L"..." : L"HKLM\\...";
    if (key.only64BitWindows)
        shortName += L"\\Wow6432Node\\...";
    return shortName + path.substr(secondLast) + L"\\" + name;
}

std::wstring KeyRegistryFileName(const AutostartKey& key)
{
    return std::wstring(IsCurrentUser(key) ? L"HKEY_CURRENT_USER\\" : L"HKEY_LOCAL_MACHINE\\") + key.path;
}

// \Registry\User\<SID>\... or \Registry\Machine\...; empty when the
// user's SID cannot be read.
std::wstring KeyNativeName(const AutostartKey& key)
{
    if (!IsCurrentUser(key))
        return std::wstring(L"\\Registry\\Machine\\") + key.path;
    const std::wstring& sid = UserSidNative();
    return sid.empty() ? std::wstring() : L"\\Registry\\User\\" + sid + L"\\" + key.path;
}

HANDLE OpenKeyNative(const AutostartKey& key, ACCESS_MASK access, NTSTATUS* status)
{
    return OpenKeyNative(KeyNativeName(key), access, status);
}

void RecordKeyNotOpened(const AutostartKey& key)
{
    report::Record(report::Error, L"Couldn't open [" + KeyRecordName(key) + L"] registry key!");
}

#include "cleaner/native_registry.h"
#include "cleaner/quorax_cleaner.h"
#include "console/report.h"

namespace {

// The console names the key short, the log in full.
void Announce(const std::wstring& consoleText, const std::wstring& logText)
{
    g_console << ConsoleColor(color::Label) << consoleText << ConsoleColor(color::Normal) << L"\r\n";
    report::Record(report::Info, logText);
}

// A counted name of the recorded value's full length: a name may hold NUL
// characters, and stopping at the first one would delete another value.
UNICODE_STRING CountedName(const std::wstring& name)
{
    UNICODE_STRING counted;
    counted.Length = static_cast<USHORT>(name.size() * sizeof(wchar_t));
    counted.MaximumLength = counted.Length;
    counted.Buffer = const_cast<wchar_t*>(name.data());
    return counted;
}

} // namespace

bool QuoraxCleaner::RemoveValue(HANDLE key, const FoundValue& value, bool& pendingRestart)
{
    const std::wstring fullName = L"HKCU\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run\\" + value.name;
    Announce(L"Removing registry value [...\\CurrentVersion\\Run\\" + value.name + L"]...",
             L"Removing registry value [" + fullName + L"]...");
    UNICODE_STRING name = CountedName(value.name);
    if (g_ntDeleteValueKey(key, &name) != kStatusSuccess) {
        report::Record(report::Error, L"Couldn't remove value [" + fullName + L"]");
        return false;
    }

    const std::wstring fileText = L"Removing file [" + value.data + L"]...";
    Announce(fileText, fileText);
    ::SetFileAttributesW(value.data.c_str(), FILE_ATTRIBUTE_NORMAL);
    if (!::DeleteFileW(value.data.c_str())) {
        ::MoveFileExW(value.data.c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT);
        report::Record(report::Error, L"Couldn't remove file [" + value.data + L"] it will be removed after reboot");
        pendingRestart = true;
    }
    return true;
}

CleaningResult QuoraxCleaner::Clean(ConsoleProgress&)
{
    // Without the private copy's entry points nothing can be removed, and
    // nothing may be called through a null pointer.
    if (!NativeFunctionsResolved())
        return CleaningFailed;
    // Nothing recorded, nothing to remove: a machine without a Run key is clean.
    if (foundValues.empty())
        return Cleaned;
    UniqueNativeKey key(OpenCurrentUserKeyNative(kRunKeyPath));
    if (!key)
        return CleaningFailed;

    bool pendingRestart = false;
    for (const FoundValue& value : foundValues) {
        if (!RemoveValue(key.get(), value, pendingRestart))
            return CleaningFailed;
    }
    return pendingRestart ? CleanedRestartPending : Cleaned;
}

#include "cleaner/removal/removal.h"

#include "cleaner/native/native_registry.h"
#include "cleaner/undo/quarantine.h"
#include "console/report.h"
#include "platform/text_format.h"

#include <algorithm>

namespace {

// The console names the key short, the log in full.
void Announce(const std::wstring& consoleText, const std::wstring& logText)
{
    g_console << ConsoleColor(color::Label) << EscapeControls(consoleText) << ConsoleColor(color::Normal) << L"\r\n";
    report::Record(report::Info, logText);
}

// Windows deletes a file at the next start only for an administrator (it
// writes a machine-wide value). At a standard user's rights, a trojan that
// runs from its file keeps it in use: end the processes that run from it,
// and the file can go now.
bool DeleteAfterEndingItsProcesses(const std::wstring& path, RemovalRecord& done)
{
    done.endedProcesses = EndProcessesRunningFrom(path);
    for (const EndedProcess& process : done.endedProcesses)
        report::Record(report::Info, FormatText(L"Ended process %lu [", static_cast<unsigned long>(process.id)) +
                                         process.file + L"], which ran from the file");
    return !done.endedProcesses.empty() && ::DeleteFileW(path.c_str());
}

RemovalRecord::FileOutcome DeleteOrSchedule(const std::wstring& path, RemovalRecord& done)
{
    const std::wstring text = L"Removing file [" + path + L"]...";
    Announce(text, text);
    ::SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
    if (::DeleteFileW(path.c_str()))
        return RemovalRecord::FileDeleted;
    if (::MoveFileExW(path.c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT)) {
        report::Record(report::Error, L"Couldn't remove file [" + path + L"] it will be removed after reboot");
        return RemovalRecord::FileScheduled;
    }
    const bool refused = ::GetLastError() == ERROR_ACCESS_DENIED;
    if (DeleteAfterEndingItsProcesses(path, done))
        return RemovalRecord::FileDeleted;
    report::Record(report::Error, L"Couldn't remove file [" + path + L"] nor schedule its removal at the next start" +
                                      (refused ? L": that needs an administrator's rights" : L""));
    return RemovalRecord::FileNotRemoved;
}

RemovalRecord::FileOutcome RemoveFile(const FilePlan& plan, RemovalRecord& done)
{
    if (plan.action == FilePlan::Delete)
        return DeleteOrSchedule(plan.path, done);
    if (plan.action == FilePlan::AlreadyGone)
        report::Record(report::Info, NothingToRemoveRecord(plan));
    else
        report::Line(color::Warning, report::Warning, FileLeftRecord(plan, L"was"));
    return RemovalRecord::FileLeft;
}

std::vector<std::wstring> NativeValueNames(HANDLE key)
{
    std::vector<std::wstring> names;
    for (ULONG index = 0; index < kValueLimit; ++index) {
        std::wstring name;
        const NativeRead read = EnumerateValueNative(key, index, name, nullptr, nullptr, nullptr);
        if (read == NativeRead::End)
            break;
        if (read == NativeRead::Value)
            names.push_back(name);
    }
    return names;
}

// A key that a standard user may only read (a machine-wide one) refuses
// the removal: that needs an administrator, and the value stays.
UniqueNativeKey OpenForRemoval(const AutostartKey& key, const std::wstring& fullName)
{
    NTSTATUS status = kStatusSuccess;
    UniqueNativeKey opened(OpenKeyNative(key, KEY_QUERY_VALUE | KEY_SET_VALUE, &status));
    if (!opened)
        report::Record(report::Error, L"Couldn't remove value [" + fullName + L"]" +
                                          (status == kStatusAccessDenied
                                               ? L": removing it needs an administrator's rights"
                                               : FormatText(L": its key could not be opened (status 0x%08lX)",
                                                            static_cast<unsigned long>(status))));
    return opened;
}

} // namespace

RemovalRecord RemoveValue(const AutostartKey& key, const std::wstring& valueName, const FilePlan& plan,
                          Quarantine& quarantine)
{
    const std::wstring fullName = ValueRecordName(key, valueName);
    Announce(L"Removing registry value [" + ValueShortName(key, valueName) + L"]...",
             L"Removing registry value [" + fullName + L"]...");
    RemovalRecord done;
    done.key = &key;
    done.name = valueName;
    const UniqueNativeKey opened = OpenForRemoval(key, fullName);
    if (!opened)
        return done;
    quarantine.SaveValue(opened.get(), key, valueName);
    UNICODE_STRING name = CountedName(valueName);
    if (g_ntDeleteValueKey(opened.get(), &name) != kStatusSuccess) {
        report::Record(report::Error, L"Couldn't remove value [" + fullName + L"]");
        return done;
    }
    done.valueRemoved = true;
    if (plan.action == FilePlan::Delete) {
        const SavedFile saved = quarantine.SaveFile(plan.path);
        done.copyName = saved.copyName;
        done.copySha256 = saved.sha256;
    }
    done.file = RemoveFile(plan, done);
    return done;
}

bool IsBack(const AutostartKey& key, const std::wstring& name)
{
    NTSTATUS status = kStatusSuccess;
    const UniqueNativeKey opened(OpenKeyNative(key, KEY_QUERY_VALUE, &status));
    if (!opened && status == kStatusObjectNameNotFound)
        return false;
    const std::wstring fullName = ValueRecordName(key, name);
    if (!opened) {
        report::Record(report::Error, L"Value [" + fullName + L"] cannot be checked after its removal: its key could not be opened");
        return true;
    }
    const std::vector<std::wstring> names = NativeValueNames(opened.get());
    if (std::find(names.begin(), names.end(), name) == names.end())
        return false;
    report::Record(report::Error, L"Value [" + fullName + L"] is back after its removal");
    return true;
}


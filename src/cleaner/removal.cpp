#include "cleaner/native_registry.h"
#include "cleaner/quarantine.h"
#include "cleaner/quorax_cleaner.h"
#include "cleaner/removal_plan.h"
#include "cleaner/run_key.h"
#include "console/report.h"
#include "platform/text_format.h"

#include <algorithm>

namespace {

// A watchdog of the trojan writes its value back within moments of the
// removal: the key is read again after this long.
constexpr DWORD kWatchdogGraceMilliseconds = 1000;

// The console names the key short, the log in full.
void Announce(const std::wstring& consoleText, const std::wstring& logText)
{
    g_console << ConsoleColor(color::Label) << EscapeControls(consoleText) << ConsoleColor(color::Normal) << L"\r\n";
    report::Record(report::Info, logText);
}

enum class FileOutcome { Done, Scheduled, Failed };

FileOutcome DeleteOrSchedule(const std::wstring& path)
{
    const std::wstring text = L"Removing file [" + path + L"]...";
    Announce(text, text);
    ::SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
    if (::DeleteFileW(path.c_str()))
        return FileOutcome::Done;
    if (::MoveFileExW(path.c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT)) {
        report::Record(report::Error, L"Couldn't remove file [" + path + L"] it will be removed after reboot");
        return FileOutcome::Scheduled;
    }
    report::Record(report::Error, L"Couldn't remove file [" + path + L"] nor schedule its removal at the next start");
    return FileOutcome::Failed;
}

// Why a file stays, for a plan that leaves one; empty for any other plan.
std::wstring ReasonToLeave(const FilePlan& plan)
{
    switch (plan.action) {
    case FilePlan::LeaveSystemFile:
        return L"it lies in the Windows or a Program Files folder";
    case FilePlan::LeaveNoAbsolutePath:
        return L"the value's data names no absolute path";
    case FilePlan::LeaveUnresolved:
        return L"where its path leads cannot be told";
    default:
        return std::wstring();
    }
}

std::wstring LeftForGood(const FilePlan& plan, const wchar_t* verb)
{
    return L"File [" + plan.path + L"] " + verb + L" left: " + ReasonToLeave(plan);
}

std::wstring NothingToRemove(const FilePlan& plan)
{
    return L"File [" + plan.path + L"] does not exist: nothing to remove";
}

FileOutcome RemoveFile(const FilePlan& plan)
{
    if (plan.action == FilePlan::Delete)
        return DeleteOrSchedule(plan.path);
    if (plan.action == FilePlan::AlreadyGone)
        report::Record(report::Info, NothingToRemove(plan));
    else
        report::Line(color::Warning, report::Warning, LeftForGood(plan, L"was"));
    return FileOutcome::Done;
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

} // namespace

bool QuoraxCleaner::RemoveValue(HANDLE key, const FoundValue& value, Quarantine& quarantine, bool& pendingRestart,
                                bool& fileFailed)
{
    const std::wstring fullName = RunValueRecordName(value.name);
    Announce(L"Removing registry value [...\\CurrentVersion\\Run\\" + value.name + L"]...",
             L"Removing registry value [" + fullName + L"]...");
    quarantine.SaveValue(key, value.name);
    UNICODE_STRING name = CountedName(value.name);
    if (g_ntDeleteValueKey(key, &name) != kStatusSuccess) {
        report::Record(report::Error, L"Couldn't remove value [" + fullName + L"]");
        return false;
    }
    const FilePlan plan = PlanFileRemoval(value.data);
    if (plan.action == FilePlan::Delete)
        quarantine.SaveFile(plan.path);
    const FileOutcome outcome = RemoveFile(plan);
    pendingRestart = pendingRestart || outcome == FileOutcome::Scheduled;
    fileFailed = fileFailed || outcome == FileOutcome::Failed;
    return true;
}

// A value that is there again after its removal was written back by the
// trojan: the machine is not clean.
bool QuoraxCleaner::ValuesStayRemoved(HANDLE key) const
{
    ::Sleep(kWatchdogGraceMilliseconds);
    const std::vector<std::wstring> names = NativeValueNames(key);
    bool removed = true;
    for (const FoundValue& value : foundValues) {
        if (std::find(names.begin(), names.end(), value.name) == names.end())
            continue;
        report::Record(report::Error, L"Value [" + RunValueRecordName(value.name) + L"] is back after its removal");
        removed = false;
    }
    return removed;
}

void QuoraxCleaner::ListRemoval() const
{
    for (const FoundValue& value : foundValues) {
        report::Line(color::Label, report::Info, L"Would remove registry value [" + RunValueRecordName(value.name) + L"]");
        const FilePlan plan = PlanFileRemoval(value.data);
        if (plan.action == FilePlan::Delete)
            report::Line(color::Label, report::Info, L"Would remove file [" + plan.path + L"], which exists");
        else if (plan.action == FilePlan::AlreadyGone)
            report::Line(color::Label, report::Info, NothingToRemove(plan));
        else
            report::Line(color::Warning, report::Warning, LeftForGood(plan, L"would be"));
    }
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

    Quarantine quarantine(quarantineFolder);
    bool pendingRestart = false;
    bool fileFailed = false;
    for (const FoundValue& value : foundValues) {
        if (!RemoveValue(key.get(), value, quarantine, pendingRestart, fileFailed))
            return CleaningFailed;
    }
    if (!ValuesStayRemoved(key.get()) || fileFailed)
        return CleaningFailed;
    return pendingRestart ? CleanedRestartPending : Cleaned;
}

#include "cleaner/removal/removal.h"

#include "cleaner/native/native_file.h"
#include "cleaner/native/native_listing.h"
#include "cleaner/native/native_registry.h"
#include "cleaner/undo/quarantine.h"
#include "console/report.h"
#include "platform/file_paths.h"
#include "platform/text_format.h"

#include <algorithm>

namespace {

// The console names the key short, the log in full.
void Announce(const std::wstring& consoleText, const std::wstring& logText)
{
    g_console << ConsoleColor(color::Label) << EscapeControls(consoleText) << ConsoleColor(color::Normal) << L"\r\n";
    report::Record(report::Info, logText);
}

// The file as a removal finds it when it acts: opened once through the
// copy, and what it is and where it leads read through that handle, so
// that nothing done to its path since the detection (a folder swapped for a
// junction into the system's) changes what is deleted.
class OpenedFile {
public:
    explicit OpenedFile(const FilePlan& plan)
        : plan(plan),
          path(plan.path),
          // A running trojan may hold its file without delete sharing: then
          // it is opened to be read, and deleted at the next start.
          forDeletion(NativeFileName(path), DELETE | FILE_READ_DATA | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                      FILE_SHARE_READ | FILE_SHARE_DELETE),
          forReading(forDeletion ? std::wstring() : NativeFileName(path), FILE_READ_DATA | FILE_READ_ATTRIBUTES,
                     kShareAll),
          // A lock without read sharing still lets the attributes be read,
          // and where the handle leads.
          located(forDeletion || forReading ? std::wstring() : NativeFileName(path), FILE_READ_ATTRIBUTES, kShareAll)
    {
        if (Opened())
            finalPath = DosPathOfNative(Handle().Name());
    }

    bool Opened() const { return forDeletion || forReading || located; }
    // Its bytes could be read, to tell whether it is a program.
    bool Readable() const { return forDeletion || forReading; }
    // Why it could not be opened at all.
    NTSTATUS OpenStatus() const { return located.Status(); }
    // Where the handle leads: the path by which it is scheduled for the
    // next start, and by which its processes are found.
    const std::wstring& FinalPath() const { return finalPath; }

    // Why the file stays; Delete when it is of its plan's kind outside the
    // system's folders, as its own bytes (where they can be read) and the
    // handle's name tell.
    FilePlan Verdict() const { return PlanForOpenedFile(Handle(), plan, Readable()); }

    // Deletes it through the handle, read-only or not; false when it is in use.
    bool Delete() { return forDeletion && forDeletion.Delete(); }

private:
    const NativeFile& Handle() const { return forDeletion ? forDeletion : forReading ? forReading : located; }

    FilePlan plan;
    std::wstring path;
    NativeFile forDeletion;
    NativeFile forReading;
    NativeFile located;
    std::wstring finalPath;
};

// A file its plan leaves: a WARNING says why, and the removal goes on; an
// ERROR where it may be the trojan's that this run cannot take for it.
RemovalRecord::FileOutcome Leave(const FilePlan& verdict)
{
    if (verdict.action == FilePlan::LeaveNotTheUsers) {
        report::Record(report::Error, FileLeftRecord(verdict, L"was"));
        return RemovalRecord::FileNotRemoved;
    }
    report::Line(color::Warning, report::Warning, FileLeftRecord(verdict, L"was"));
    return RemovalRecord::FileLeft;
}

enum class Attempt {
    Deleted,
    Left,       // not a program, in the system's folders, or not the user's: its record says why
    InUse,      // it could be read, not deleted: finalPath says where it leads
    Unreadable, // locked even against readers: finalPath says where it leads
    NotOpened,  // not even its attributes: openStatus says why
};

// One attempt at the file of a plan; what a file left comes to in left.
Attempt DeleteIfOfItsKind(const FilePlan& plan, std::wstring& finalPath, NTSTATUS& openStatus,
                          RemovalRecord::FileOutcome& left)
{
    OpenedFile file(plan);
    openStatus = file.OpenStatus();
    if (!file.Opened())
        return Attempt::NotOpened;
    finalPath = file.FinalPath();
    const FilePlan verdict = file.Verdict();
    if (verdict.action != FilePlan::Delete) {
        left = Leave(verdict);
        return Attempt::Left;
    }
    if (!file.Readable())
        return Attempt::Unreadable;
    return file.Delete() ? Attempt::Deleted : Attempt::InUse;
}

// Windows deletes a file at the next start only for an administrator (it
// writes a machine-wide value). At a standard user's rights, a trojan that
// runs from its file keeps it in use: end the processes that run from it,
// and the file can go now.
Attempt DeleteAfterEndingItsProcesses(const FilePlan& plan, RemovalRecord& done, RemovalRecord::FileOutcome& left)
{
    const std::wstring& path = plan.path;
    // Never a process that runs from the system's folders, whatever the
    // path has been made to lead to.
    const std::wstring name = SystemNameNative(NativeFileName(path));
    if (name.empty() || IsInsideSystemFoldersNative(name))
        return Attempt::InUse;
    done.endedProcesses = EndProcessesRunningFrom(name);
    for (const EndedProcess& process : done.endedProcesses)
        report::Record(report::Info, FormatText(L"Ended process %lu [", static_cast<unsigned long>(process.id)) +
                                         process.file + L"], which ran from the file");
    std::wstring finalPath;
    NTSTATUS openStatus = kStatusSuccess;
    return done.endedProcesses.empty() ? Attempt::InUse : DeleteIfOfItsKind(plan, finalPath, openStatus, left);
}

// A file in use is deleted at the next start, by the path that its handle
// led to, or else after its processes have ended. A file that not even a
// reader may open is told to be a program by its name (what Windows starts
// as a program), or else only by a process that runs from it.
RemovalRecord::FileOutcome DeleteOrSchedule(const FilePlan& plan, RemovalRecord& done)
{
    const std::wstring& path = plan.path;
    const std::wstring text = L"Removing file [" + path + L"]...";
    Announce(text, text);
    std::wstring& finalPath = done.filePath;
    finalPath = path;
    NTSTATUS openStatus = kStatusSuccess;
    RemovalRecord::FileOutcome left = RemovalRecord::FileLeft;
    Attempt attempt = DeleteIfOfItsKind(plan, finalPath, openStatus, left);
    if (attempt == Attempt::Deleted)
        return RemovalRecord::FileDeleted;
    if (attempt == Attempt::Left)
        return left;
    if (attempt == Attempt::NotOpened &&
        (openStatus == kStatusObjectNameNotFound || openStatus == kStatusObjectPathNotFound)) {
        report::Record(report::Info, NothingToRemoveRecord(FilePlan{FilePlan::AlreadyGone, path}));
        return RemovalRecord::FileLeft;
    }
    if (attempt == Attempt::NotOpened) {
        report::Record(report::Error, FormatText(L"Couldn't remove file [%ls]: it cannot be opened (status 0x%08lX)",
                                                 path.c_str(), static_cast<unsigned long>(openStatus)));
        return RemovalRecord::FileNotRemoved;
    }
    const bool unread = attempt == Attempt::Unreadable && !NamesAProgram(finalPath);
    bool refused = false;
    if (!unread) {
        // What counts is the system's record of it, read through the copy,
        // not what the call answers.
        const bool asked = ::MoveFileExW(finalPath.c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT) != FALSE;
        refused = !asked && ::GetLastError() == ERROR_ACCESS_DENIED;
        if (ScheduledForDeletionNative(finalPath)) {
            report::Record(report::Error, L"Couldn't remove file [" + path + L"] it will be removed after reboot");
            return RemovalRecord::FileScheduled;
        }
        if (asked)
            report::Record(report::Warning, L"The deletion of [" + path +
                                                L"] at the next start was answered as scheduled, but the system holds "
                                                L"no such record");
    }
    FilePlan found = plan;
    found.path = finalPath;
    attempt = DeleteAfterEndingItsProcesses(found, done, left);
    if (attempt == Attempt::Deleted)
        return RemovalRecord::FileDeleted;
    if (attempt == Attempt::Left)
        return left;
    if (unread)
        report::Record(report::Error, L"Couldn't remove file [" + path +
                                          L"]: it cannot be read, to tell that it is a program, and no process runs from it");
    else
        report::Record(report::Error, L"Couldn't remove file [" + path + L"] nor schedule its removal at the next start" +
                                          (refused ? L": that needs an administrator's rights" : L""));
    return RemovalRecord::FileNotRemoved;
}

RemovalRecord::FileOutcome RemoveFile(const FilePlan& plan, RemovalRecord& done)
{
    if (plan.action == FilePlan::Delete)
        return DeleteOrSchedule(plan, done);
    if (plan.action != FilePlan::AlreadyGone)
        return Leave(plan);
    report::Record(report::Info, NothingToRemoveRecord(plan));
    return RemovalRecord::FileLeft;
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

namespace {

// Whether an answer of a native listing names the value.
bool Names(const NativeListing::Answer& answer, const std::wstring& name)
{
    std::wstring answered;
    DWORD type = 0;
    if (answer.informationClass == kKeyValueFullInformation)
        return ReadFullInformation(answer.block, answer.offered, answer.returned, answered, nullptr, nullptr,
                                   nullptr) == NativeRead::Value &&
               answered == name;
    return answer.informationClass == kKeyValueBasicInformation &&
           ReadBasicInformation(answer.block, answer.offered, answer.returned, answered, type) && answered == name;
}

} // namespace

bool IsFileBack(const RemovalRecord& done)
{
    if (done.file == RemovalRecord::FileDeleted && FileStateNative(NativeFileName(done.filePath)) != FileState::Missing) {
        report::Record(report::Error, L"File [" + done.filePath + L"] is there again after its removal");
        return true;
    }
    if (done.file == RemovalRecord::FileScheduled && !ScheduledForDeletionNative(done.filePath)) {
        report::Record(report::Error, L"File [" + done.filePath + L"] is no longer held for deletion at the next start");
        return true;
    }
    return false;
}

bool IsBack(PrivateLibrary& library, const AutostartKey& key, const std::wstring& name, std::wstring& copyProblem)
{
    std::vector<HookFinding> differences;
    const ProvenListing native = ListProven(library, KeyNativeName(key), differences);
    const std::wstring unchecked = L"Value [" + ValueRecordName(key, name) + L"] cannot be checked after its removal: ";
    using Outcome = NativeListing::Outcome;
    copyProblem = native.copyProblem;
    if (!copyProblem.empty()) {
        report::Record(report::Error, unchecked + L"the private copy of ntdll.dll failed its proof");
        return true;
    }
    if (native.outcome == Outcome::Missing)
        return false;
    if (native.outcome == Outcome::NotOpened || native.outcome == Outcome::NameDiffers) {
        report::Record(report::Error, unchecked + L"its key could not be opened");
        return true;
    }
    // An answer that could not be read may be the value's.
    const std::vector<NativeListing::Answer> answers = native.listing.Answers();
    if (native.outcome != Outcome::Listed ||
        std::any_of(answers.begin(), answers.end(),
                    [](const NativeListing::Answer& answer) { return answer.informationClass < 0; })) {
        report::Record(report::Error, unchecked + L"its key cannot be read to its end");
        return true;
    }
    if (std::none_of(answers.begin(), answers.end(),
                     [&](const NativeListing::Answer& answer) { return Names(answer, name); }))
        return false;
    report::Record(report::Error, L"Value [" + ValueRecordName(key, name) + L"] is back after its removal");
    return true;
}


/*
 * Keeps registry values and files in one folder before they are removed, and lists them so that
 * they can be put back. SaveValue starts an entry and SaveFile adds a file under the same number,
 * so a value has to be saved before its file. Both go through Prepare, which makes the folder and
 * its two lists on first use and remembers the outcome. A failed save ends in a warning record.
 * TransferCopy is the shared loop that hides content here and reveals or measures it for a
 * restore.
 */
#include "cleaner/undo/quarantine.h"

#include "cleaner/native/autostart_keys.h"
#include "cleaner/native/native_registry.h"
#include "cleaner/undo/registry_file.h"
#include "console/report.h"
#include "platform/sha256.h"
#include "platform/text_format.h"

const wchar_t kRestoreListName[] = L"restore-list.txt";
const wchar_t kRegistryFileName[] = L"removed-values.reg";

namespace {

// Enough to keep an executable from starting and its patterns from being
// found; the point is not secrecy.
constexpr unsigned char kCopyKey = 0xA5;

void RecordNotSaved(const std::wstring& what, const std::wstring& why)
{
    report::Record(report::Warning, L"Couldn't save " + what + L" before its removal: " + why);
}

} // namespace

std::wstring InQuarantine(const std::wstring& folder, const std::wstring& name)
{
    return folder + L"\\" + name;
}

std::wstring RegistryValueRecordName(const AutostartKey& key, const std::wstring& name)
{
    return L"registry value [" + ValueRecordName(key, name) + L"]";
}

std::wstring FileRecordName(const std::wstring& path)
{
    return L"file [" + path + L"]";
}

// Xor with a constant undoes itself, so one loop serves both directions: 0x4D is stored as 0xE8,
// and 0xE8 is read back as 0x4D. On false, size holds only the bytes done so far and sha256 is
// unchanged.
bool TransferCopy(RawFile& from, RawFile* to, CopyDirection direction, uint64_t& size, std::wstring& sha256)
{
    Sha256 plain;
    size = 0;
    unsigned char chunk[16384];
    for (;;) {
        const int32_t read = from.Read(chunk, sizeof(chunk));
        if (read < 0)
            return false;
        if (read == 0)
            break;
        // The hash has to see the plain bytes: before the xor when hiding, after it when
        // revealing.
        if (direction == CopyDirection::Hide)
            plain.Update(chunk, static_cast<size_t>(read));
        for (int32_t index = 0; index < read; ++index)
            chunk[index] ^= kCopyKey;
        if (direction == CopyDirection::Reveal)
            plain.Update(chunk, static_cast<size_t>(read));
        // A short write counts as a failure, so a full disk cannot pass for a complete copy.
        if (to != nullptr && to->Write(chunk, static_cast<uint32_t>(read)) != read)
            return false;
        size += static_cast<uint32_t>(read);
    }
    sha256 = plain.FinishAsHex();
    return true;
}

bool Quarantine::Prepare()
{
    if (state == State::NotMade) {
        // The order matters: the folder must exist before the files in it, and the header must be
        // the registry file's first text. A folder that is there already is accepted.
        const bool made = !folder.empty() &&
                          (::CreateDirectoryW(folder.c_str(), nullptr) || ::GetLastError() == ERROR_ALREADY_EXISTS) &&
                          restoreList.Create(InQuarantine(folder, kRestoreListName)) &&
                          registryFile.Open(InQuarantine(folder, kRegistryFileName)) &&
                          registryFile.Write(RegistryFileHeader());
        // Failed is final for this object: later saves don't try again, they each get their own
        // warning.
        state = made ? State::Ready : State::Failed;
        if (made)
            report::Record(report::Info, L"Keeping what is removed in [" + folder + L"]");
        else
            report::Record(report::Warning, FormatText(L"Couldn't make the quarantine folder [%ls] (error %lu)",
                                                       folder.c_str(), ::GetLastError()));
    }
    return state == State::Ready;
}

void Quarantine::SaveValue(HANDLE handle, const AutostartKey& key, const std::wstring& name)
{
    // Counted up even when the save below fails, so a file saved next never shares a number with
    // an earlier value. Numbers begin at 1; the list's parser refuses 0.
    ++entry;
    const std::wstring what = RegistryValueRecordName(key, name);
    SavedValue value;
    value.key = &key;
    value.name = name;
    NTSTATUS status = kStatusSuccess;
    if (!QueryValueNative(handle, name, value.type, value.data, &status))
        return RecordNotSaved(what, FormatText(L"it could not be read (status 0x%08lX)",
                                               static_cast<unsigned long>(status)));
    // Asked for only after the value was read, so an unreadable value alone makes no folder.
    if (!Prepare())
        return RecordNotSaved(what, L"there is no quarantine folder");
    // The restore list comes first because the restore reads it and not the registry file. The
    // failures below therefore cost only the registry file's line.
    if (!restoreList.Append(RestoreListLine(entry, value)))
        return RecordNotSaved(what, L"the restore list could not be written");
    const std::wstring listOnly = L": it is kept in the restore list only";
    if (!RegistryFileCanHold(name))
        return report::Record(report::Warning, L"The name of " + what + L" cannot be written in a registry file" + listOnly);
    // The section line is written only when the key changes. Keys are compared by address, so the
    // same key must come as the same object.
    const std::wstring section = registryFileSection == &key ? std::wstring() : RegistryFileSection(key);
    if (!registryFile.Write(section + RegistryFileLine(value)))
        return report::Record(report::Warning, L"Couldn't write " + what + L" in the registry file" + listOnly);
    // Set only after a successful write: otherwise the next value of this key would go without its
    // section line.
    registryFileSection = &key;
    report::Record(report::Info, L"Saved " + what);
}

SavedFile Quarantine::SaveFile(const std::wstring& path)
{
    const std::wstring what = FileRecordName(path);
    if (!Prepare()) {
        RecordNotSaved(what, L"there is no quarantine folder");
        return SavedFile();
    }
    RawFile source(FileOpenRequest{path.c_str(), FileOpenRequest::ReadOnly});
    if (source.GetError() != RawFile::NoError) {
        RecordNotSaved(what, FormatText(L"it could not be read (error %lu)", ::GetLastError()));
        return SavedFile();
    }

    SavedFile file;
    // Entry 3 gets file3.bin. The parser accepts no other copy name for that entry.
    file.copyName = CopyName(entry);
    file.path = path;
    const std::wstring copyPath = InQuarantine(folder, file.copyName);
    bool copied = false;
    {
        // The inner scope ends this RawFile before the list names the copy or DeleteFileW has to
        // remove it.
        RawFile copy(FileOpenRequest{copyPath.c_str(), FileOpenRequest::CreateForWriting});
        copied = copy.GetError() == RawFile::NoError &&
                 TransferCopy(source, &copy, CopyDirection::Hide, file.size, file.sha256);
    }
    std::wstring failure;
    if (!copied)
        failure = FormatText(L"its copy could not be written (error %lu)", ::GetLastError());
    else if (!restoreList.Append(RestoreListLine(entry, file)))
        failure = L"the restore list could not be written";
    // A copy that the list doesn't name could not be restored, so it is deleted. The fresh
    // SavedFile returned has no copy name, which tells the caller that nothing was saved.
    if (!failure.empty()) {
        ::DeleteFileW(copyPath.c_str());
        RecordNotSaved(what, failure);
        return SavedFile();
    }
    report::Record(report::Info, L"Saved " + what + L" as [" + file.copyName + L"], SHA-256 " + file.sha256);
    return file;
}

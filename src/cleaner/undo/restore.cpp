#include "cleaner/undo/restore.h"

#include "cleaner/native/autostart_keys.h"
#include "cleaner/native/native_registry.h"
#include "cleaner/undo/quarantine.h"
#include "console/report.h"
#include "platform/file_paths.h"
#include "platform/system_utilities.h"
#include "platform/text_format.h"

namespace {

// Far above what a run writes (1024 values of at most 1 MB, in hex).
constexpr uint64_t kLongestList = 64ull * 1024 * 1024;

bool ReadRestoreList(const std::wstring& path, std::wstring& text, std::wstring& problem)
{
    RawFile file(FileOpenRequest{path.c_str(), FileOpenRequest::ReadOnly});
    if (file.GetError() != RawFile::NoError) {
        problem = FormatText(L"it could not be opened (error %lu)", ::GetLastError());
        return false;
    }
    const uint64_t size = file.GetSize();
    if (size < sizeof(wchar_t) || size % sizeof(wchar_t) != 0 || size > kLongestList) {
        problem = FormatText(L"a size of %I64u bytes is not that of a restore list", size);
        return false;
    }
    std::wstring content(static_cast<size_t>(size / sizeof(wchar_t)), L'\0');
    if (file.Read(&content[0], static_cast<uint32_t>(size)) != static_cast<int32_t>(size)) {
        problem = FormatText(L"it could not be read (error %lu)", ::GetLastError());
        return false;
    }
    if (content[0] != 0xFEFF) {
        problem = L"it does not begin with a UTF-16 byte-order mark";
        return false;
    }
    text = content.substr(1);
    return true;
}

// The size and SHA-256 of a file's plain content, or of a copy's revealed one.
bool Measure(const std::wstring& path, CopyDirection direction, uint64_t& size, std::wstring& sha256)
{
    RawFile file(FileOpenRequest{path.c_str(), FileOpenRequest::ReadOnly});
    return file.GetError() == RawFile::NoError && file.IsDiskFile() &&
           TransferCopy(file, nullptr, direction, size, sha256);
}

bool CopyMatchesList(const std::wstring& folder, const SavedFile& file, std::wstring& problem)
{
    uint64_t size = 0;
    std::wstring sha256;
    if (!Measure(InQuarantine(folder, file.copyName), CopyDirection::Reveal, size, sha256))
        problem = FormatText(L"it could not be read (error %lu)", ::GetLastError());
    else if (size != file.size)
        problem = FormatText(L"it holds %I64u bytes, the restore list says %I64u", size, file.size);
    else if (sha256 != file.sha256)
        problem = L"its SHA-256 is " + sha256 + L", the restore list says " + file.sha256;
    else
        return true;
    return false;
}

// Where a file that may not exist yet would lie: the canonical path of the
// deepest folder of it that exists, and the rest as written.
std::wstring CanonicalPathOfNew(const std::wstring& path)
{
    for (size_t end = path.size(); end != std::wstring::npos && end > 2; end = path.rfind(L'\\', end - 1)) {
        const std::wstring existing = CanonicalPath(path.substr(0, end));
        if (!existing.empty())
            return existing + LowerCase(path.substr(end));
    }
    return std::wstring();
}

// The removal never takes a file from the system's folders (nor from where
// it cannot tell): a list that names one there was not written by it.
bool LiesInSystemFolder(const std::wstring& path)
{
    const std::wstring canonical = CanonicalPathOfNew(path);
    return canonical.empty() || IsInsideSystemFolder(canonical);
}

// Makes every folder that the path lies in, as far as it can.
void MakeFolders(const std::wstring& path)
{
    for (size_t at = path.find(L'\\', 3); at != std::wstring::npos; at = path.find(L'\\', at + 1))
        ::CreateDirectoryW(path.substr(0, at).c_str(), nullptr);
}

// Written under a temporary name and renamed: the path never holds a
// half-written file, and a file that appeared there meanwhile is kept.
bool WriteRevealed(const std::wstring& folder, const SavedFile& file)
{
    const std::wstring directory = file.path.substr(0, file.path.rfind(L'\\'));
    MakeFolders(file.path);
    const std::wstring temporary = MakeUniqueTempFileName(directory);
    if (temporary.empty())
        return false;
    bool written = false;
    {
        RawFile copy(FileOpenRequest{InQuarantine(folder, file.copyName).c_str(), FileOpenRequest::ReadOnly});
        RawFile target(FileOpenRequest{temporary.c_str(), FileOpenRequest::CreateNewForWriting});
        uint64_t size = 0;
        std::wstring sha256;
        // Checked again where the file was made: a folder on the path may
        // lead elsewhere since the entry was checked.
        const std::wstring made = target.CanonicalPath(temporary);
        const bool outsideSystemFolders = !made.empty() && !IsInsideSystemFolder(made);
        if (!outsideSystemFolders)
            ::SetLastError(ERROR_ACCESS_DENIED);
        written = copy.GetError() == RawFile::NoError && outsideSystemFolders &&
                  copy.IsDiskFile() && target.IsDiskFile() &&
                  TransferCopy(copy, &target, CopyDirection::Reveal, size, sha256) && size == file.size &&
                  sha256 == file.sha256;
    }
    if (written && ::MoveFileExW(temporary.c_str(), file.path.c_str(), MOVEFILE_WRITE_THROUGH))
        return true;
    const DWORD error = ::GetLastError();
    ::DeleteFileW(temporary.c_str());
    ::SetLastError(error);
    return false;
}

bool PutFileBack(const std::wstring& folder, const SavedFile& file, bool listOnly)
{
    const std::wstring what = FileRecordName(file.path);
    if (::GetFileAttributesW(file.path.c_str()) != INVALID_FILE_ATTRIBUTES) {
        uint64_t size = 0;
        std::wstring sha256;
        if (Measure(file.path, CopyDirection::Hide, size, sha256) && sha256 == file.sha256) {
            report::Record(report::Info, L"The " + what + L" is there already, with the same content");
            return true;
        }
        report::Record(report::Error, L"Another " + what + L" is there now: it was left alone");
        return false;
    }
    if (listOnly) {
        report::Line(color::Label, report::Info, L"Would restore " + what);
        return true;
    }
    if (!WriteRevealed(folder, file)) {
        report::Record(report::Error, FormatText(L"Couldn't restore %ls (error %lu)", what.c_str(), ::GetLastError()));
        return false;
    }
    report::Line(color::Label, report::Info, L"Restored " + what);
    return true;
}

bool PutValueBack(HANDLE key, const SavedValue& value, bool listOnly)
{
    const std::wstring what = RegistryValueRecordName(*value.key, value.name);
    DWORD type = REG_NONE;
    std::vector<unsigned char> data;
    NTSTATUS status = kStatusObjectNameNotFound;
    if (key != nullptr && QueryValueNative(key, value.name, type, data, &status)) {
        if (type == value.type && data == value.data) {
            report::Record(report::Info, L"The " + what + L" is there already, with the same data");
            return true;
        }
        report::Record(report::Error, L"Another " + what + L" is there now: it was left alone");
        return false;
    }
    if (status != kStatusObjectNameNotFound) {
        report::Record(report::Error, FormatText(L"Couldn't read %ls (status 0x%08lX)", what.c_str(),
                                                 static_cast<unsigned long>(status)));
        return false;
    }
    if (listOnly) {
        report::Line(color::Label, report::Info, L"Would restore " + what);
        return true;
    }
    UNICODE_STRING name = CountedName(value.name);
    status = g_ntSetValueKey(key, &name, 0, value.type, const_cast<unsigned char*>(value.data.data()),
                             static_cast<ULONG>(value.data.size()));
    if (status != kStatusSuccess) {
        report::Record(report::Error, FormatText(L"Couldn't restore %ls (status 0x%08lX)", what.c_str(),
                                                 static_cast<unsigned long>(status)));
        return false;
    }
    report::Line(color::Label, report::Info, L"Restored " + what);
    return true;
}

// The value's key through the native path; made first when it is missing,
// unless nothing may change. Null with an ERROR record when it cannot be
// opened; a missing key is no error when nothing may change.
HANDLE OpenKeyForRestore(const AutostartKey& key, bool listOnly, bool& opened)
{
    NTSTATUS status = kStatusSuccess;
    const ACCESS_MASK access = KEY_QUERY_VALUE | KEY_SET_VALUE;
    HANDLE handle = OpenKeyNative(key, access, &status);
    if (handle == nullptr && status == kStatusObjectNameNotFound && !listOnly) {
        platform::UniqueKey made;
        if (::RegCreateKeyExW(key.root, key.path, 0, nullptr, 0, KEY_QUERY_VALUE | Registry64BitView(),
                              nullptr, made.put(), nullptr) == ERROR_SUCCESS)
            handle = OpenKeyNative(key, access, &status);
    }
    opened = handle != nullptr || (listOnly && status == kStatusObjectNameNotFound);
    if (!opened)
        RecordKeyNotOpened(key);
    return handle;
}

// Nothing of an entry is written when its copy fails the check, or when
// its value's key cannot be opened.
bool PutEntryBack(const std::wstring& folder, const RestoreEntry& entry, bool listOnly)
{
    if (entry.hasFile && LiesInSystemFolder(entry.file.path)) {
        report::Record(report::Error, L"The file [" + entry.file.path +
                                          L"] lies in the Windows or a Program Files folder, which no removal takes a "
                                          L"file from: nothing of its entry was restored");
        return false;
    }
    std::wstring problem;
    if (entry.hasFile && !CopyMatchesList(folder, entry.file, problem)) {
        report::Record(report::Error, L"The copy [" + entry.file.copyName + L"] of file [" + entry.file.path +
                                          L"] fails its check: " + problem + L"; nothing of it was restored");
        return false;
    }
    bool opened = true;
    const UniqueNativeKey key(entry.hasValue ? OpenKeyForRestore(*entry.value.key, listOnly, opened) : nullptr);
    if (!opened)
        return false;
    bool restored = true;
    if (entry.hasFile)
        restored = PutFileBack(folder, entry.file, listOnly);
    if (entry.hasValue)
        restored = PutValueBack(key.get(), entry.value, listOnly) && restored;
    return restored;
}

} // namespace

bool RestoreFromQuarantine(const std::wstring& folder, bool listOnly, PrivateLibrary& library)
{
    const std::wstring listPath = InQuarantine(folder, kRestoreListName);
    std::wstring text;
    std::wstring problem;
    std::wstring cutShort;
    std::vector<RestoreEntry> entries;
    if (!ReadRestoreList(listPath, text, problem) || !ParseRestoreList(text, entries, problem, cutShort)) {
        report::Record(report::Error, L"The restore list [" + listPath + L"] cannot be used: " + problem);
        return false;
    }
    // A write that failed (a full disk) cut the last line: what it held is
    // lost, every complete line before it still counts.
    if (!cutShort.empty())
        report::Record(report::Error, L"The restore list [" + listPath + L"] ends in a cut line: " + cutShort +
                                          L", and nothing of its entry is restored");
    std::vector<HookFinding> differences;
    const std::wstring libraryError = library.Prepare(differences);
    if (!libraryError.empty()) {
        report::Record(report::Error, libraryError);
        return false;
    }
    // Each entry between two proofs of the copy: what it wrote and read
    // back counts only if the copy was its file's all along.
    const auto stillTrusted = [&] {
        const std::wstring problem = library.Verify(differences);
        if (!problem.empty())
            report::Record(report::Error, problem);
        return problem.empty();
    };
    bool restored = cutShort.empty();
    for (const RestoreEntry& entry : entries) {
        restored = PutEntryBack(folder, entry, listOnly) && restored;
        if (!stillTrusted())
            return false;
    }
    return restored;
}

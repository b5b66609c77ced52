#include "cleaner/native/native_file.h"

#include "cleaner/native/native_registry.h"
#include "cleaner/native/pe_image.h"
#include "cleaner/releases/release_facts.h"
#include "cleaner/releases/shared_user_data.h"

#include <algorithm>
#include <cstring>
#include <functional>

NtQueryAttributesFileFunction g_ntQueryAttributesFile = nullptr;
NtQueryInformationFileFunction g_ntQueryInformationFile = nullptr;
NtOpenSymbolicLinkObjectFunction g_ntOpenSymbolicLinkObject = nullptr;
NtQuerySymbolicLinkObjectFunction g_ntQuerySymbolicLinkObject = nullptr;

namespace {

constexpr ACCESS_MASK kSymbolicLinkQuery = 0x1;

// Layout as documented for ZwQueryAttributesFile (FILE_BASIC_INFORMATION).
struct BasicInformation {
    LARGE_INTEGER times[4];
    ULONG attributes;
};

wchar_t Folded(wchar_t letter)
{
    return letter >= L'a' && letter <= L'z' ? static_cast<wchar_t>(letter - L'a' + L'A') : letter;
}

bool SameText(const std::wstring& one, const std::wstring& other)
{
    return one.size() == other.size() &&
           std::equal(one.begin(), one.end(), other.begin(), [](wchar_t a, wchar_t b) { return Folded(a) == Folded(b); });
}

bool BeginsWith(const std::wstring& text, const std::wstring& prefix)
{
    return text.size() >= prefix.size() && SameText(text.substr(0, prefix.size()), prefix);
}

std::vector<std::wstring> Components(const std::wstring& text)
{
    std::vector<std::wstring> parts;
    size_t start = 0;
    for (size_t at = 0; at <= text.size(); ++at) {
        if (at == text.size() || text[at] == L'\\') {
            parts.push_back(text.substr(start, at - start));
            start = at + 1;
        }
    }
    return parts;
}

// "." and empty components dropped, ".." taking the one before it (never
// past the root), and each name without the trailing dots and blanks that
// Windows drops from what it is given.
std::wstring ResolvedComponents(const std::vector<std::wstring>& parts)
{
    std::vector<std::wstring> kept;
    for (std::wstring part : parts) {
        if (part == L"..") {
            if (!kept.empty())
                kept.pop_back();
            continue;
        }
        while (!part.empty() && (part.back() == L'.' || part.back() == L' '))
            part.pop_back();
        if (!part.empty())
            kept.push_back(part);
    }
    std::wstring path;
    for (const std::wstring& part : kept)
        path += L"\\" + part;
    return path;
}

// The string value of a machine-wide key, as the copy reads it.
std::wstring MachineString(const std::wstring& keyPath, const std::wstring& valueName)
{
    const UniqueNativeKey key(OpenKeyNative(L"\\Registry\\Machine\\" + keyPath, KEY_QUERY_VALUE));
    DWORD type = REG_NONE;
    std::vector<unsigned char> data;
    if (!key || !QueryValueNative(key.get(), valueName, type, data) || (type != REG_SZ && type != REG_EXPAND_SZ))
        return std::wstring();
    std::wstring text(data.size() / sizeof(wchar_t), L'\0');
    std::memcpy(&text[0], data.data(), text.size() * sizeof(wchar_t));
    return text.substr(0, text.find(L'\0'));
}

// The names this machine answers to in a UNC path.
bool NamesThisMachine(const std::wstring& server)
{
    static const wchar_t* const loopback[] = {L"localhost", L"127.0.0.1", L"::1", L"0--1.ipv6-literal.net"};
    if (std::any_of(std::begin(loopback), std::end(loopback), [&](const wchar_t* name) { return SameText(server, name); }))
        return true;
    const std::wstring label = server.substr(0, server.find(L'.'));
    const std::wstring own =
        MachineString(L"SYSTEM\\CurrentControlSet\\Control\\ComputerName\\ActiveComputerName", L"ComputerName");
    return !own.empty() && SameText(label, own);
}

// The target of the drive letter's link (\Device\HarddiskVolume2); empty
// when it has none.
std::wstring DriveTarget(wchar_t letter)
{
    const std::wstring linkName = std::wstring(L"\\??\\") + letter + L":";
    UNICODE_STRING name = CountedName(linkName);
    OBJECT_ATTRIBUTES attributes = NameAttributes(name);
    HANDLE link = nullptr;
    if (g_ntOpenSymbolicLinkObject(&link, kSymbolicLinkQuery, &attributes) != kStatusSuccess)
        return std::wstring();
    const UniqueNativeHandle owner(link);
    std::vector<wchar_t> buffer(32768);
    UNICODE_STRING target = {0, static_cast<USHORT>((buffer.size() - 1) * sizeof(wchar_t)), buffer.data()};
    ULONG returned = 0;
    if (g_ntQuerySymbolicLinkObject(link, &target, &returned) != kStatusSuccess || target.Length > target.MaximumLength)
        return std::wstring();
    return std::wstring(buffer.data(), target.Length / sizeof(wchar_t));
}

} // namespace

namespace {

constexpr NTSTATUS kStatusEndOfFile = static_cast<NTSTATUS>(0xC0000011);
constexpr ULONG kReadPiece = 64 * 1024;

// Appends the file's bytes from bytes.size() on, up to end or the file's
// end; false when a read fails.
bool ReadOnNative(HANDLE file, size_t end, std::vector<unsigned char>& bytes)
{
    while (bytes.size() < end) {
        const size_t at = bytes.size();
        const ULONG piece = static_cast<ULONG>(std::min<size_t>(end - at, kReadPiece));
        bytes.resize(at + piece);
        LARGE_INTEGER offset;
        offset.QuadPart = static_cast<LONGLONG>(at);
        IO_STATUS_BLOCK done = {};
        const NTSTATUS status =
            g_ntReadFile(file, nullptr, nullptr, nullptr, &done, bytes.data() + at, piece, &offset, nullptr);
        const size_t read = status == kStatusSuccess ? std::min<size_t>(done.Information, piece) : 0;
        bytes.resize(at + read);
        if (status == kStatusEndOfFile || (status == kStatusSuccess && read == 0))
            return true;
        if (status != kStatusSuccess)
            return false;
    }
    return true;
}

// Where the bytes that an image holds end in its file: past its headers,
// every section it keeps and its base relocations; 0 when they do not parse.
size_t ImageBytesEnd(const std::vector<unsigned char>& headers)
{
    const PeImage image(headers.data(), headers.size(), PeImage::FileLayout);
    if (!image.Valid())
        return 0;
    const IMAGE_DATA_DIRECTORY relocations = image.Directory(IMAGE_DIRECTORY_ENTRY_BASERELOC);
    size_t end = image.SizeOfHeaders();
    for (const IMAGE_SECTION_HEADER& section : image.Sections()) {
        const bool holdsRelocations = relocations.VirtualAddress >= section.VirtualAddress &&
                                      relocations.VirtualAddress - section.VirtualAddress < section.SizeOfRawData;
        if ((section.Characteristics & IMAGE_SCN_MEM_DISCARDABLE) == 0 || holdsRelocations)
            end = std::max<size_t>(end, size_t(section.PointerToRawData) + section.SizeOfRawData);
    }
    return end;
}

// Asks the system of a file by its native name: under WoW64 a file of the
// 64-bit system folder in a form whose redirection the system documents,
// never by a name whose redirection is not known (as the names the system
// gives files are).
NTSTATUS AskByName(const std::wstring& nativeName, const std::function<NTSTATUS(OBJECT_ATTRIBUTES&)>& ask)
{
    if (nativeName.empty())
        return kStatusObjectNameNotFound;
    const OpenedName form =
        NameToOpen(nativeName, FactsOf(RunningRelease()).systemFolder, SharedSystemRoot(), &WindowsFolderNative);
    UNICODE_STRING name = CountedName(form.name);
    OBJECT_ATTRIBUTES attributes = NameAttributes(name);
    PVOID redirection = nullptr;
    if (form.redirectionOff && !::Wow64DisableWow64FsRedirection(&redirection))
        return kStatusUnsuccessful;
    const NTSTATUS status = ask(attributes);
    if (form.redirectionOff)
        ::Wow64RevertWow64FsRedirection(redirection);
    return status;
}

} // namespace

HANDLE OpenFileNative(const std::wstring& nativeName, ACCESS_MASK access, ULONG sharing, ULONG options,
                      NTSTATUS* status)
{
    constexpr ULONG kSynchronous = 0x20; // FILE_SYNCHRONOUS_IO_NONALERT
    HANDLE file = nullptr;
    const NTSTATUS opened = AskByName(nativeName, [&](OBJECT_ATTRIBUTES& attributes) {
        IO_STATUS_BLOCK done = {};
        return g_ntOpenFile(&file, access | SYNCHRONIZE, &attributes, &done, sharing, options | kSynchronous);
    });
    if (status != nullptr)
        *status = opened;
    return opened == kStatusSuccess ? file : nullptr;
}

bool ReadImageFileNative(const std::wstring& nativeName, size_t most, std::vector<unsigned char>& bytes)
{
    constexpr size_t kHeaders = 4096;
    const UniqueNativeHandle file(
        OpenFileNative(nativeName, FILE_READ_DATA, FILE_SHARE_READ | FILE_SHARE_DELETE, kFileNonDirectory));
    bytes.clear();
    if (!file || !ReadOnNative(file.get(), kHeaders, bytes))
        return false;
    const size_t end = ImageBytesEnd(bytes);
    return end != 0 && end <= most && ReadOnNative(file.get(), end, bytes) && bytes.size() == end;
}

std::wstring FolderNameNative(const std::wstring& dosPath)
{
    const UniqueNativeHandle folder(
        OpenFileNative(NativeFileName(dosPath), FILE_READ_ATTRIBUTES, kShareAll, kFileDirectory));
    return folder ? ObjectNameNative(folder.get()) : std::wstring();
}

std::wstring WindowsFolderNative()
{
    return FolderNameNative(SharedSystemRoot());
}

std::wstring LocalPathOfShare(const std::wstring& dosPath)
{
    if (dosPath.compare(0, 2, L"\\\\") != 0)
        return dosPath;
    const std::vector<std::wstring> parts = Components(dosPath.substr(2));
    if (parts.size() < 2 || !NamesThisMachine(parts[0]))
        return dosPath;
    std::wstring rest;
    for (size_t index = 2; index < parts.size(); ++index)
        rest += L"\\" + parts[index];
    const std::wstring& share = parts[1];
    if (share.size() == 2 && share[1] == L'$' && Folded(share[0]) >= L'A' && Folded(share[0]) <= L'Z')
        return std::wstring(1, Folded(share[0])) + L":" + (rest.empty() ? L"\\" : rest);
    if (SameText(share, L"ADMIN$"))
        return SharedSystemRoot() + rest;
    return dosPath;
}

std::wstring NativeFileName(const std::wstring& dosPath)
{
    std::wstring path = dosPath;
    std::replace(path.begin(), path.end(), L'/', L'\\');
    if (path.compare(0, 8, L"\\\\?\\UNC\\") == 0)
        path = L"\\" + path.substr(7);
    else if (path.compare(0, 4, L"\\\\?\\") == 0)
        path = path.substr(4);
    path = LocalPathOfShare(path);
    const bool drive = path.size() >= 3 && Folded(path[0]) >= L'A' && Folded(path[0]) <= L'Z' && path[1] == L':' &&
                       path[2] == L'\\';
    if (drive)
        return std::wstring(L"\\??\\") + path.substr(0, 2) + ResolvedComponents(Components(path.substr(3)));
    if (path.compare(0, 2, L"\\\\") != 0 || path.compare(0, 4, L"\\\\.\\") == 0)
        return std::wstring();
    const std::vector<std::wstring> parts = Components(path.substr(2));
    if (parts.size() < 2 || parts[0].empty() || parts[1].empty())
        return std::wstring();
    return L"\\??\\UNC\\" + parts[0] + L"\\" + parts[1] +
           ResolvedComponents(std::vector<std::wstring>(parts.begin() + 2, parts.end()));
}

FileState FileStateNative(const std::wstring& nativeName)
{
    BasicInformation basic = {};
    const NTSTATUS status =
        AskByName(nativeName, [&](OBJECT_ATTRIBUTES& attributes) { return g_ntQueryAttributesFile(&attributes, &basic); });
    if (status == kStatusObjectNameNotFound || status == kStatusObjectPathNotFound)
        return FileState::Missing;
    if (status != kStatusSuccess)
        return FileState::Unknown;
    return (basic.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? FileState::Folder : FileState::File;
}

NativeFile::NativeFile(const std::wstring& nativeName, ACCESS_MASK access, ULONG sharing)
    : handle(OpenFileNative(nativeName, access, sharing, kFileNonDirectory, &status))
{
}

namespace {

// A FILE_NAME_INFORMATION answer of the file: a byte count, then the name
// (from the volume's root on); empty when it cannot be asked.
std::wstring FileNameOf(HANDLE file, int informationClass)
{
    std::vector<unsigned char> answer(sizeof(ULONG) + 65536);
    IO_STATUS_BLOCK done = {};
    if (g_ntQueryInformationFile(file, &done, answer.data(), static_cast<ULONG>(answer.size()), informationClass) !=
        kStatusSuccess)
        return std::wstring();
    ULONG length = 0;
    std::memcpy(&length, answer.data(), sizeof(length));
    if (length > answer.size() - sizeof(ULONG))
        return std::wstring();
    std::wstring name(length / sizeof(wchar_t), L'\0');
    std::memcpy(&name[0], answer.data() + sizeof(ULONG), name.size() * sizeof(wchar_t));
    return name;
}

} // namespace

std::wstring NativeFile::Name() const
{
    const std::wstring name = ObjectNameNative(handle.get());
    const std::wstring opened = FileNameOf(handle.get(), kFileNameInformation);
    const std::wstring normalized = RunningReleaseHas(InformationClass::FileNormalizedNameInformation)
                                        ? FileNameOf(handle.get(), kFileNormalizedNameInformation)
                                        : std::wstring();
    // The volume's device, then the normalized name from its root on.
    if (!normalized.empty() && !opened.empty() && name.size() >= opened.size() &&
        SameText(name.substr(name.size() - opened.size()), opened))
        return name.substr(0, name.size() - opened.size()) + normalized;
    // Without that (Windows XP), a name that holds a short one (a tilde) could
    // be any file's; Wine's names are long as given.
    return name.find(L'~') == std::wstring::npos || name.compare(0, 4, L"\\??\\") == 0 ? name : std::wstring();
}

std::wstring SystemNameNative(const std::wstring& nativeName)
{
    return NativeFile(nativeName, FILE_READ_ATTRIBUTES, kShareAll).Name();
}

std::wstring LongNameNative(const std::wstring& nativeName)
{
    if (nativeName.find(L'~') == std::wstring::npos)
        return nativeName;
    const std::wstring name = SystemNameNative(nativeName);
    return name.empty() ? nativeName : name;
}

void SystemFileNames::Add(const std::wstring& dosPath)
{
    const std::wstring name = SystemNameNative(NativeFileName(dosPath));
    if (!name.empty())
        names.push_back(name);
}

bool SystemFileNames::Holds(const std::wstring& nativeName) const
{
    if (nativeName.empty() || names.empty())
        return false;
    const std::wstring name = LongNameNative(nativeName);
    return std::any_of(names.begin(), names.end(), [&](const std::wstring& held) { return SameText(held, name); });
}

bool NativeFile::ReadAt(ULONGLONG offset, void* buffer, ULONG size) const
{
    LARGE_INTEGER at;
    at.QuadPart = static_cast<LONGLONG>(offset);
    IO_STATUS_BLOCK done = {};
    return handle && g_ntReadFile(handle.get(), nullptr, nullptr, nullptr, &done, buffer, size, &at, nullptr) ==
                         kStatusSuccess &&
           done.Information == size;
}

bool NativeFile::Delete()
{
    IO_STATUS_BLOCK done = {};
    FILE_BASIC_INFORMATION_NATIVE basic = {};
    basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    g_ntSetInformationFile(handle.get(), &done, &basic, sizeof(basic), kFileBasicInformation);
    FILE_DISPOSITION_INFORMATION_NATIVE disposition = {TRUE};
    status = g_ntSetInformationFile(handle.get(), &done, &disposition, sizeof(disposition), kFileDispositionInformation);
    handle.reset();
    return status == kStatusSuccess;
}

std::wstring DosPathOfNative(const std::wstring& nativeName)
{
    if (nativeName.compare(0, 8, L"\\??\\UNC\\") == 0)
        return L"\\" + nativeName.substr(7);
    if (nativeName.compare(0, 4, L"\\??\\") == 0)
        return nativeName.substr(4);
    if (BeginsWith(nativeName, L"\\Device\\Mup\\"))
        return L"\\" + nativeName.substr(11);
    for (wchar_t letter = L'A'; letter <= L'Z'; ++letter) {
        const std::wstring target = DriveTarget(letter);
        if (!target.empty() && BeginsWith(nativeName, target + L"\\"))
            return std::wstring(1, letter) + L":" + nativeName.substr(target.size());
    }
    return nativeName;
}

std::vector<std::wstring> SystemFoldersNative()
{
    static const wchar_t kCurrentVersion[] = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion";
    std::vector<std::wstring> folders = {WindowsFolderNative()};
    for (const wchar_t* value : {L"ProgramFilesDir", L"ProgramFilesDir (x86)", L"ProgramW6432Dir"}) {
        const std::wstring path = MachineString(kCurrentVersion, value);
        if (!path.empty())
            folders.push_back(FolderNameNative(path));
    }
    folders.erase(std::remove(folders.begin(), folders.end(), std::wstring()), folders.end());
    return folders;
}

bool IsInsideSystemFoldersNative(const std::wstring& nativeName)
{
    const std::vector<std::wstring> folders = SystemFoldersNative();
    return std::any_of(folders.begin(), folders.end(),
                       [&](const std::wstring& folder) { return BeginsWith(nativeName, folder + L"\\"); });
}

namespace {

// %SystemDrive% and %SystemRoot%, the only variables these values hold, by
// this program's own code.
std::wstring Expanded(std::wstring text)
{
    const std::wstring root = SharedSystemRoot();
    const std::pair<const wchar_t*, std::wstring> variables[] = {{L"%SystemDrive%", root.substr(0, 2)},
                                                                 {L"%SystemRoot%", root}};
    for (const auto& variable : variables) {
        const std::wstring name = variable.first;
        for (size_t at = 0; at + name.size() <= text.size();) {
            if (SameText(text.substr(at, name.size()), name)) {
                text.replace(at, name.size(), variable.second);
                at += variable.second.size();
            } else {
                ++at;
            }
        }
    }
    return text;
}

} // namespace

UserFolders::UserFolders()
{
    static const wchar_t kProfiles[] = L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList";
    const std::wstring paths[] = {
        MachineString(std::wstring(kProfiles) + L"\\" + UserSidNative(), L"ProfileImagePath"),
        MachineString(kProfiles, L"Public"),
        MachineString(kProfiles, L"ProfilesDirectory") + L"\\" + MachineString(kProfiles, L"AllUsersProfile"),
    };
    for (const std::wstring& path : paths) {
        const std::wstring name = path.empty() || path.back() == L'\\' ? std::wstring() : FolderNameNative(Expanded(path));
        if (!name.empty())
            folders.push_back(name);
    }
}

bool UserFolders::Hold(const std::wstring& nativeName) const
{
    return std::any_of(folders.begin(), folders.end(),
                       [&](const std::wstring& folder) { return BeginsWith(nativeName, folder + L"\\"); });
}

bool ScheduledForDeletionNative(const std::wstring& dosPath)
{
    const UniqueNativeKey key(
        OpenKeyNative(L"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Control\\Session Manager", KEY_QUERY_VALUE));
    const std::wstring wanted = NativeFileName(dosPath);
    for (const wchar_t* valueName : {L"PendingFileRenameOperations", L"PendingFileRenameOperations2"}) {
        DWORD type = REG_NONE;
        std::vector<unsigned char> data;
        if (!key || !QueryValueNative(key.get(), valueName, type, data) || type != REG_MULTI_SZ)
            continue;
        std::wstring text(data.size() / sizeof(wchar_t), L'\0');
        std::memcpy(&text[0], data.data(), text.size() * sizeof(wchar_t));
        // Pairs of a source and its new name; an empty new name deletes it.
        std::vector<std::wstring> names;
        for (size_t start = 0; start < text.size();) {
            const size_t end = std::min(text.find(L'\0', start), text.size());
            names.push_back(text.substr(start, end - start));
            start = end + 1;
        }
        for (size_t index = 0; index + 1 < names.size(); index += 2) {
            const std::wstring& source = names[index];
            const std::wstring plain = source.compare(0, 4, L"\\??\\") == 0 ? source.substr(4) : source;
            if (names[index + 1].empty() && (SameText(source, wanted) || SameText(NativeFileName(plain), wanted)))
                return true;
        }
    }
    return false;
}

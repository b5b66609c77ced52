#pragma once
// The trojan's file as the system sees it, through the private copy's
// system calls alone: whether it exists, a handle to it, its first bytes,
// the name the system gives it, its deletion, its deletion at the next
// start as the system records it, and whether it lies in the system's
// folders. The process's file functions, which the trojan hooks like any
// other, take no part; paths are read and written by this program's code.
#include "cleaner/native/native_process.h"

#include <windows.h>

#include <string>
#include <utility>
#include <vector>

using NtQueryAttributesFileFunction = NTSTATUS(NTAPI*)(POBJECT_ATTRIBUTES objectAttributes, PVOID information);
using NtOpenSymbolicLinkObjectFunction = NTSTATUS(NTAPI*)(PHANDLE linkHandle, ACCESS_MASK desiredAccess,
                                                          POBJECT_ATTRIBUTES objectAttributes);
using NtQuerySymbolicLinkObjectFunction = NTSTATUS(NTAPI*)(HANDLE linkHandle, PUNICODE_STRING target,
                                                           PULONG returnedLength);
using NtQueryInformationFileFunction = NTSTATUS(NTAPI*)(HANDLE fileHandle, PIO_STATUS_BLOCK ioStatusBlock,
                                                        PVOID information, ULONG length, int informationClass);
constexpr int kFileNameInformation = 9;
constexpr int kFileNormalizedNameInformation = 48; // Vista and later
extern NtQueryAttributesFileFunction g_ntQueryAttributesFile;
extern NtQueryInformationFileFunction g_ntQueryInformationFile;
extern NtOpenSymbolicLinkObjectFunction g_ntOpenSymbolicLinkObject;
extern NtQuerySymbolicLinkObjectFunction g_ntQuerySymbolicLinkObject;

constexpr NTSTATUS kStatusObjectPathNotFound = static_cast<NTSTATUS>(0xC000003A);
constexpr NTSTATUS kStatusSharingViolation = static_cast<NTSTATUS>(0xC0000043);

// A DOS path as the system's native name: C:\dir\file as \??\C:\dir\file,
// \\server\share\file as \??\UNC\server\share\file, with forward slashes
// read as backslashes and "." and ".." resolved by this program's own code.
// A path through an administrative share of this machine (\\localhost\C$,
// \\127.0.0.1\C$, \\<its own name>\C$, its ADMIN$) names the local folder
// it leads to. Empty when it is no absolute path.
std::wstring NativeFileName(const std::wstring& dosPath);
// Opens a file or a folder by its native name through the copy (options:
// FILE_DIRECTORY_FILE or FILE_NON_DIRECTORY_FILE, synchronous either way);
// null when it cannot be, with the status in *status when asked for.
HANDLE OpenFileNative(const std::wstring& nativeName, ACCESS_MASK access, ULONG sharing, ULONG options,
                      NTSTATUS* status = nullptr);
constexpr ULONG kFileDirectory = 0x1;     // FILE_DIRECTORY_FILE
constexpr ULONG kFileNonDirectory = 0x40; // FILE_NON_DIRECTORY_FILE
// Sharing that keeps no other opener out: a look that changes nothing.
constexpr ULONG kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// The bytes of an image file that its image holds (headers, sections and
// base relocations, up to the last of them), by its native name, read
// through the copy: a debug section past them (most of Wine's files) is
// not read. False when they cannot be read or are larger than most.
bool ReadImageFileNative(const std::wstring& nativeName, size_t most, std::vector<unsigned char>& bytes);
// The Windows folder as the system names it (\Device\HarddiskVolume2\Windows,
// or \??\C:\windows under Wine), asked of the system through the copy; empty
// when it cannot be.
std::wstring WindowsFolderNative();
// A folder's name as the system gives it (\Device\HarddiskVolume2\Windows),
// by its DOS path; empty when it cannot be opened.
std::wstring FolderNameNative(const std::wstring& dosPath);
// The same path as a drive path where it leads through such a share;
// otherwise the path as it was.
std::wstring LocalPathOfShare(const std::wstring& dosPath);

enum class FileState { Missing, File, Folder, Unknown };
// What lies at a native name, as the system tells.
FileState FileStateNative(const std::wstring& nativeName);

// An existing file (never a folder), opened through the copy.
class NativeFile {
public:
    NativeFile(const std::wstring& nativeName, ACCESS_MASK access, ULONG sharing);
    explicit operator bool() const { return static_cast<bool>(handle); }
    NTSTATUS Status() const { return status; }
    // The name the system gives the file opened: where the handle leads,
    // past links, junctions and substituted drives, with every short name
    // long (as the file system normalizes it). Empty when it cannot be told:
    // where the system cannot normalize a name that holds a short one.
    std::wstring Name() const;
    // size bytes at offset; false unless all of them came.
    bool ReadAt(ULONGLONG offset, void* buffer, ULONG size) const;
    // Deletes it as the handle closes, read-only or not (the handle must
    // have been opened for deletion); false when the system refuses.
    bool Delete();

private:
    NTSTATUS status = kStatusUnsuccessful; // set by the open, before the handle is held
    UniqueNativeHandle handle;
};

// The name the system gives the file at a native name (as NativeFile's
// Name tells it), whatever name leads there: short, a link's, a device's.
// Empty when it cannot be told.
std::wstring SystemNameNative(const std::wstring& nativeName);

// A native name in its long form: the name the system gives the file where
// the name holds a short one (a tilde), as a program's image or a mapped
// module is named when it was opened so; the name as it is otherwise, and
// where the file cannot be opened.
std::wstring LongNameNative(const std::wstring& nativeName);

// Files by the names the system gives them, in their long form, matched
// with a name the system gives (a process's image, a mapped module) in the
// same form, whatever name led to each.
class SystemFileNames {
public:
    SystemFileNames() = default;
    explicit SystemFileNames(std::vector<std::wstring> names) : names(std::move(names)) {}
    // The file at a DOS path, by the name the system gives it; nothing where
    // that cannot be told (the file is gone).
    void Add(const std::wstring& dosPath);
    bool Holds(const std::wstring& nativeName) const;
    const std::vector<std::wstring>& Names() const { return names; }

private:
    std::vector<std::wstring> names;
};

// A native name as a drive path, by the drives' links as the system tells
// (\Device\HarddiskVolume2\x as C:\x, \Device\Mup\server\share as
// \\server\share); the native name itself when no drive leads there.
std::wstring DosPathOfNative(const std::wstring& nativeName);
// The Windows folder and every Program Files folder (as the registry names
// them, through the copy), each by the name the system gives it.
std::vector<std::wstring> SystemFoldersNative();
// Whether a native name lies inside one of those folders.
bool IsInsideSystemFoldersNative(const std::wstring& nativeName);
// The folders that the user, and so the trojan in his programs, may write
// where no installer of his machine's software does: his profile and the
// Public folder (All Users before Vista), as the registry names them
// through the copy, each by the name the system gives it.
class UserFolders {
public:
    UserFolders();
    bool Hold(const std::wstring& nativeName) const;

private:
    std::vector<std::wstring> folders;
};
// Whether the system holds the file at dosPath for deletion at the next
// start of Windows, as its record of pending renames shows through the copy.
bool ScheduledForDeletionNative(const std::wstring& dosPath);

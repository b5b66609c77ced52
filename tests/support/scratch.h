#pragma once
// Small fixtures over the real things: a scratch folder, files, the Run key
// of the test prefix.
#include <windows.h>

#include <string>
#include <vector>

// A fresh folder in the temporary folder, removed with all it holds.
class ScratchFolder {
public:
    ScratchFolder();
    ~ScratchFolder();
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    const std::wstring& Path() const { return path; }
    std::wstring Path(const std::wstring& name) const { return path + L"\\" + name; }

private:
    std::wstring path;
};

void RemoveTree(const std::wstring& path);
std::string ReadFileBytes(const std::wstring& path);
void WriteFileBytes(const std::wstring& path, const std::string& bytes);
// Puts a link to the folder target in place of the folder at path, both on
// drive C: of the Wine prefix, through the test's runner (Wine 8 makes no
// junction nor symbolic link); an empty target puts an empty folder there
// again. False when no runner offers it, or it did not come within seconds.
bool ReplaceWithLink(const std::wstring& path, const std::wstring& target);
// What the cleaner takes for a program's file: an executable image's first
// headers (MZ, and the PE signature where they point), then text.
std::string ProgramBytes(const std::string& text);
bool FileExists(const std::wstring& path);

// Holds a file open without delete sharing, as a running program does; with
// no sharing at all, as a trojan guards its file.
class FileLock {
public:
    explicit FileLock(const std::wstring& path, DWORD sharing = FILE_SHARE_READ);
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

private:
    HANDLE file;
};
// The text of a UTF-16 file after its byte-order mark.
std::wstring ReadUtf16File(const std::wstring& path);
std::wstring Widen(const std::string& text);
// The UTF-16 little-endian bytes of a text, NUL characters included.
std::string Utf16Bytes(const std::wstring& text);
std::string Narrow(const std::wstring& text);
// A path of the machine that runs Wine, as Wine's Z: drive shows it.
std::wstring WindowsPath(const char* unixPath);

// The tests' one spelling of the Run key, apart from the product's own.
extern const wchar_t kRunKey[];

// Values a test plants in one key of the registry (made when missing):
// each one it set is deleted again when it goes.
class ScratchKey {
public:
    ScratchKey(HKEY root, std::wstring path);
    ~ScratchKey();
    ScratchKey(const ScratchKey&) = delete;
    ScratchKey& operator=(const ScratchKey&) = delete;

    void SetString(const std::wstring& name, const std::wstring& data);
    void SetDword(const std::wstring& name, DWORD data);
    // Through the native API, so that the name may hold NUL characters.
    void SetNative(const std::wstring& name, DWORD type, const std::string& data);
    bool Has(const std::wstring& name) const;
    // Type and exact data through the native API; false when not there.
    bool GetNative(const std::wstring& name, DWORD& type, std::string& data) const;
    void Delete(const std::wstring& name);
    std::vector<std::wstring> Names() const;

private:
    HKEY root;
    std::wstring path;
    std::vector<std::wstring> planted;
};

// The current user's Run key, emptied before and after each use.
class ScratchRunKey : public ScratchKey {
public:
    ScratchRunKey();
    ~ScratchRunKey();

    static void Remove();
};

// Plays the trojan's watchdog from a process of its own: writes the value
// back as soon as it is gone from the current user's Run key, until
// destroyed. (A thread that did this work left the test program to crash at
// its end under 32-bit emulation.)
class ValueWatchdog {
public:
    ValueWatchdog(const std::wstring& name, const std::wstring& data);
    ~ValueWatchdog();
    ValueWatchdog(const ValueWatchdog&) = delete;
    ValueWatchdog& operator=(const ValueWatchdog&) = delete;

private:
    HANDLE stop = nullptr;
    PROCESS_INFORMATION process = {};
};

// The system's Windows folder, such as C:\windows.
std::wstring WindowsFolder();

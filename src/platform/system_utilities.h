#pragma once
#include <windows.h>

#include <ctime>
#include <string>

// The running Windows release and whether the program supports it.
struct WindowsVersion {
    enum Flags : DWORD {
        Win2000 = 0x1,
        WinXP = 0x2,
        WinServer2003 = 0x4,
        WinVista = 0x10,
        WinServer2008 = 0x20,
        WinServer2008R2 = 0x40,
        Win7 = 0x80,
        WinServer2012 = 0x100,
        Win8 = 0x200,
    };

    OSVERSIONINFOEXW versionInfo;
    DWORD versionFlags; // one flag of Flags, the release; 0 when unsupported

    void Classify();
};

// Calls a function that fills a buffer and answers the length it needs when
// the buffer is too small; empty on failure.
template <typename Fill>
std::wstring SizedAnswer(Fill fill)
{
    std::wstring buffer(MAX_PATH, L'\0');
    for (int attempt = 0; attempt < 3; ++attempt) {
        const DWORD length = fill(&buffer[0], static_cast<DWORD>(buffer.size()));
        if (length == 0)
            return std::wstring();
        if (length < buffer.size())
            return buffer.substr(0, length);
        buffer.assign(length + 1, L'\0');
    }
    return std::wstring();
}

std::wstring SystemFolder();
// The 32-bit system folder of 64-bit Windows; empty elsewhere.
std::wstring Wow64SystemFolder();
// The full path of a file in the system folder; empty when the folder cannot
// be read or the path would not fit MAX_PATH (never a shortened path).
std::wstring SystemFilePath(const wchar_t* name);
// The final component of the program's own path; empty without a backslash.
std::wstring GetProgramFileName();
// The computer's name; empty when it cannot be read.
std::wstring ComputerName();
// The full path that a name leads to from the current folder, without a
// trailing backslash but that of a drive's root; empty on failure.
std::wstring FullPathOf(const std::wstring& name);
// A file's path in a folder.
std::wstring PathInFolder(const std::wstring& folder, const std::wstring& name);
// Makes the folder of a full path, and each missing one above it; true when
// it is there as a folder. On failure GetLastError says why.
bool CreateFolderTree(const std::wstring& fullPath);
bool IsAnotherInstanceRunning(std::wstring programName);
bool EnableShutdownPrivilege();
bool SetShutdownPrivilege(HANDLE token);
bool RestartSystem();
// The current time, broken down, as UTC or as local time; all zero when it
// cannot be read.
std::tm CurrentTime(bool utc);
// A 32-bit process on 64-bit Windows.
bool RunsUnderWow64();
// KEY_WOW64_64KEY where a key must be read from the 64-bit view, under
// WoW64; 0 elsewhere, where the flag means nothing and Windows 2000 may
// refuse it as an access right it does not know.
REGSAM Registry64BitView();

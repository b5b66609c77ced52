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

// The full path of a file in the system folder; empty when the folder cannot
// be read or the path would not fit MAX_PATH (never a shortened path).
std::wstring SystemFilePath(const wchar_t* name);
// The final component of the program's own path; empty without a backslash.
std::wstring GetProgramFileName();
bool IsAnotherInstanceRunning(std::wstring programName);
bool EnableShutdownPrivilege();
bool SetShutdownPrivilege(HANDLE token);
bool RestartSystem();
// The current time, broken down, as UTC or as local time; all zero when it
// cannot be read.
std::tm CurrentTime(bool utc);
// A 32-bit process on 64-bit Windows.
bool RunsUnderWow64();

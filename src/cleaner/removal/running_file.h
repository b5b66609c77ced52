#pragma once
// The processes that run from a file. A trojan that runs from its own file
// keeps it in use, and where Windows refuses to delete it at the next start
// (at a standard user's rights), only ending those processes frees it. The
// processes, their users and their files come through the private copy.
#include <windows.h>

#include <string>
#include <vector>

struct EndedProcess {
    DWORD id;
    std::wstring file; // its executable, as the system names it
};

// Ends every process of the current user, never this one, whose executable
// is the file of that native name (as the system names an opened file), and
// waits until each has gone; the processes it ended.
std::vector<EndedProcess> EndProcessesRunningFrom(const std::wstring& fileName);

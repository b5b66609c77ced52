#pragma once
// The trojan inside the cleaner's own process: a copy injected into every
// new program of the user runs its watchdog here too. Its threads are
// stopped through the private copy before anything is removed, and stay
// stopped until the cleaner ends.
#include "cleaner/native/native_process.h"

#include <windows.h>

#include <string>
#include <vector>

// A thread of this process that the cleaner did not start.
struct ForeignThread {
    DWORD id = 0;
    ULONG_PTR start = 0; // where it began to run
    std::wstring module; // the file there; empty for memory that belongs to no file
    bool stopped = false;
};

// Every thread of this process but the one that runs the cleaner whose
// start lies in executable memory that belongs to no file, or in one of the
// trojan's files, is suspended; a thread stopped while it held a lock that
// the cleaner needs (the heap's, the loader's) is let go on until it holds
// none. The threads found, and their handles, which keep them suspended
// until they close: closing does not resume them.
std::vector<ForeignThread> StopForeignThreads(const std::vector<std::wstring>& trojanFiles,
                                              std::vector<UniqueNativeHandle>& handles);

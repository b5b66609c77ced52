#pragma once
// The trojan inside the cleaner's own process: a copy injected into every
// new program of the user runs its watchdog here too (a thread, a timer of
// the thread pool), and its hardware breakpoints would answer for the
// copy's functions. Before the cleaner looks, every thread it did not start
// is stopped through the private copy, and stays stopped until the cleaner
// ends, and every breakpoint is turned off (its patches: own_patches.h).
#include "cleaner/native/native_file.h"
#include "cleaner/native/native_thread.h"

#include <windows.h>

#include <string>
#include <vector>

// A thread of this process that the cleaner did not start.
struct ForeignThread {
    DWORD id = 0;
    ULONG_PTR start = 0; // where it began to run
    std::wstring module; // the file there; empty for memory that belongs to no file
    bool trojans = false; // it began in executable memory of no file, or in one of the trojan's files
    bool stopped = false;
};

// Every thread of this process but the one that runs the cleaner, those it
// started itself and those already held (their ids in held) is suspended; a
// thread stopped while it held a lock that the cleaner needs (the heap's,
// the loader's) is let go on until it holds none. The threads found, and
// their handles, which keep them suspended until they close: closing does
// not resume them.
std::vector<ForeignThread> StopForeignThreads(const SystemFileNames& trojanFiles, const std::vector<DWORD>& held,
                                              std::vector<UniqueNativeHandle>& handles);

// A hardware breakpoint that a thread of this process held.
struct OwnBreakpoint {
    DWORD thread = 0;
    ULONG_PTR address = 0;
    bool cleared = false; // turned off, as the thread's registers read back
};
// Turns off every hardware breakpoint of every thread of this process.
std::vector<OwnBreakpoint> ClearOwnBreakpoints();

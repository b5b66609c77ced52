#pragma once
// The trojan alive in the user's other programs: each of them whose
// ntdll.dll has its registry functions patched, where the patches lead, and
// which carry a copy of the trojan; and stopping those all at once. Every
// fact comes through the private copy's system calls: the list of
// processes, their memory, its regions and the names of their files.
#include "cleaner/native/native_file.h"
#include "cleaner/native/native_process.h"

#include <windows.h>

#include <string>
#include <vector>

class PeImage;

// A registry function of a program's ntdll.dll that differs from the file.
struct ProgramHook {
    std::wstring function; // such as ntdll!NtEnumerateValueKey
    ULONGLONG target = 0;  // where its patch leads (in a program of either width); 0 when no jump was found
    std::wstring module;   // the file that holds target; empty for memory that belongs to no file
    // A hook that changes no byte: this thread's hardware breakpoint, at
    // target, on the function.
    DWORD breakpointThread = 0;
};

struct SweptProgram {
    DWORD id = 0;
    LONGLONG createTime = 0; // with the id, which program this is
    std::wstring image; // its image's path
    std::vector<ProgramHook> hooks;
    // A hook leads into executable memory that belongs to no file, or into
    // the trojan's own file, or is a hardware breakpoint.
    bool carriesTrojan = false;
    bool ended = false;     // the removal ended it
    bool shellAgain = false; // it was the user's shell, started again
};

// A program the sweep could not examine, and why.
struct UnexaminedProgram {
    DWORD id = 0;
    LONGLONG createTime = 0;
    std::wstring image;
    std::wstring why;
};

// A program by its id and when it started: an id alone may be a later
// program's.
struct ProgramIdentity {
    DWORD id = 0;
    LONGLONG createTime = 0;
};

struct ProgramSweep {
    bool ran = false;
    size_t examined = 0;
    std::vector<SweptProgram> hooked; // every examined program with a hooked registry function
    std::vector<ProgramIdentity> clean; // every examined program without one
    std::vector<UnexaminedProgram> unexamined;
    std::wstring failure; // why the sweep could not run at all; empty when it ran
    LONGLONG startedAt = 0; // the system's time when the first sweep began
    // Programs a carrier started since then, not far enough started to be examined.
    std::vector<ProgramIdentity> starting;

    size_t Carriers() const;
    // A sweep that could not run, and why.
    static ProgramSweep Failed(const std::wstring& why);
};

// Examines every process of the current user but this one against the clean
// ntdll.dll file (as the private copy read it itself); trojanFiles are the files behind the
// values detection took. carrierHandles gets one entry per hooked program:
// the open process of each that carries the trojan, null for the others.
// With before, a sweep after it: a program that one of before's carriers
// started since before began carries the trojan, hooked yet or not (a copy
// starts new programs and injects into them); one not far enough started to
// have its ntdll.dll is counted as starting, for the caller to sweep again.
ProgramSweep SweepUserPrograms(const PeImage& ntdllFile, const SystemFileNames& trojanFiles,
                               std::vector<UniqueNativeHandle>& carrierHandles, const ProgramSweep* before = nullptr);
// Suspends every program that carries the trojan, then ends them all, so
// that no copy takes over from another; the user's shell is started again.
// False when one could not be ended (an ERROR names it, and those not ended
// run on).
bool StopCarriers(ProgramSweep& sweep, std::vector<UniqueNativeHandle>& carrierHandles);

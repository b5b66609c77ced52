#pragma once
// What one scan found and what its removal did, as a plain value. Detection
// makes it, the debug mode adds the hooks, the removal adds what it did; the
// formatters write it into the log and onto the console, and into the
// report file.
#include "cleaner/detection/verdict.h"
#include "cleaner/native/autostart_keys.h"
#include "cleaner/native/code_origin.h"
#include "cleaner/removal/removal.h"
#include "cleaner/removal/removal_plan.h"
#include "cleaner/sweep/own_patches.h"
#include "cleaner/sweep/own_threads.h"
#include "cleaner/sweep/program_sweep.h"

#include <windows.h>

#include <string>
#include <vector>

// One value as one view showed it. Its type and bytes count only when it
// was read whole: a value listed by name alone has nothing to compare.
struct ViewedValue {
    FoundValue value; // name, and the data as text up to its first NUL
    DWORD type = REG_NONE;
    std::vector<unsigned char> bytes;
    bool readWhole = false;
};

// A value of the native view that the ordinary view shows otherwise.
struct Disagreement {
    enum Kind {
        Hidden,  // neither ordinary listing shows it
        Misread, // both show it alike, with another type or other data
        Changed, // the two ordinary listings differ: written while the key was read
    };
    Kind kind;
    ViewedValue native;
    ViewedValue ordinary; // Misread: what both ordinary listings showed
};

// A value taken for the trojan's: why, which test its data passed, and what
// removing it does with its file.
struct TrojanValue {
    enum Test {
        StartupCommand,   // "X:\...exe " followed by arguments
        NamedAfterItsFile // its file's name begins with the value's name
    };
    const AutostartKey* key;
    ViewedValue value; // as the native view reads it
    Disagreement::Kind found;
    Test test;
    FilePlan plan;
};

// What the two views showed of one key, and what they disagree on.
struct KeyScan {
    const AutostartKey* key = nullptr;
    bool ordinaryListed = false;
    std::vector<ViewedValue> ordinaryView; // the first ordinary listing
    bool keyMissing = false;               // neither view finds the key
    bool nativeListed = false;
    std::vector<ViewedValue> nativeView; // every value it read, the unnamed one included
    bool keyNotOpened = false;           // a view could not open the key
    std::wstring nameGiven;              // the key the native open led to, when another than the one asked for
    std::vector<Disagreement> disagreements;
    size_t comparedCount = 0; // named values of the native view read whole
    bool everyValueHidden = false;
    bool everyValueMisread = false;
    bool tooManyValues = false;            // a listing reached kMostValues values and stopped
    std::vector<std::wstring> unreadable;  // native values past the ceiling, or unreadable, as the records name them
    std::vector<std::wstring> unexplained; // names of values shown otherwise that pass a test and are not taken
    std::vector<std::wstring> keptValues;  // names of values shown otherwise in a key whose values are never removed
    DetectionResult result = DetectionFailed;

    // Any value to show: a key that is empty, or missing, shows nothing.
    bool HasValues() const { return !ordinaryView.empty() || !nativeView.empty(); }
};

struct ScanReport {
    std::wstring libraryError; // why the private copy of ntdll.dll cannot serve, or could not to the end
    bool copyVerified = false; // it held its file's code, and its stubs led into the system's, at every check
    std::vector<HookFinding> copyDifferences; // what of it did not
    std::vector<KeyScan> keys;                // in the table's order, the Run key first
    std::vector<TrojanValue> trojanValues;
    DetectionResult result = DetectionFailed;

    ProgramSweep programs; // the user's other programs, and which carry the trojan

    std::vector<ForeignThread> ownThreads;     // the threads of this process the cleaner did not start, stopped
    std::vector<OwnBreakpoint> ownBreakpoints; // the hardware breakpoints its threads held, turned off
    std::vector<OwnPatch> ownPatches;          // the trojan's patches of this process's code, undone

    bool hooksExamined = false; // the debug mode looked for hooks
    std::vector<HookFinding> hooks;

    bool removalRan = false;
    std::vector<RemovalRecord> removal;
    // The programs of the user that the removal leaves undecided, as a sweep
    // at its end found them.
    std::vector<UnexaminedProgram> undecided;
};

// A removal ran after the ordinary view hid or misread a value, or after a
// process that ran from the trojan's file was ended: the trojan's hooks may
// still run inside the user's other programs until Windows restarts.
bool RestartAdvised(const ScanReport& report);

// The programs of a sweep that a removal leaves undecided: each it could
// not examine, and each with a hooked registry function that runs on (not
// ended). A copy of the trojan may live on there until Windows restarts,
// and write back what the removal took once the cleaner has gone.
std::vector<UnexaminedProgram> UndecidedPrograms(const ProgramSweep& sweep);
// A removal took something and left programs undecided: only a run after
// Windows restarts tells whether the trojan is gone.
bool RestartDecides(const ScanReport& report);

// The log's and the console's records of a report's parts.
void WriteDetectionRecords(const ScanReport& report);
void WriteSweepRecords(const ScanReport& report);
void WriteHookRecords(const ScanReport& report);
// What a removal would do with each trojan value (the list-only mode).
void WritePlanRecords(const ScanReport& report);

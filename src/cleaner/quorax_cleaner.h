#pragma once
// The cleaner for the trojan shown as Win32/Quorax: it compares the Run key
// as the process's (possibly hooked) registry API shows it with what a
// private copy of ntdll.dll shows, and removes what only the latter sees and
// looks like the trojan's start-up command. It puts the engine's parts
// together: the native core (native/), detection (detection/), the sweep of
// the user's other programs (sweep/), removal (removal/) and undo (undo/).
#include "cleaner/cleaner_interfaces.h"
#include "cleaner/detection/scan_report.h"
#include "cleaner/native/pe_image.h"
#include "cleaner/native/private_library.h"

#include <utility>
#include <vector>

// The threat's name as the user sees it.
extern const wchar_t kThreatName[];

class QuoraxCleaner : public IUsermodeCleaner, public ICustomArgumentParser {
public:
    QuoraxCleaner() = default;
    // The private copy is unloaded and its file deleted with it.
    ~QuoraxCleaner() override = default;
    QuoraxCleaner(const QuoraxCleaner&) = delete;
    QuoraxCleaner& operator=(const QuoraxCleaner&) = delete;

    DetectionResult Detect() override;
    CleaningResult Clean(ConsoleProgress& progress) override;
    std::wstring GetThreatName() override;

    bool ParseArguments(std::list<std::wstring>& arguments) override;
    void PrintUsage() override;

    // What the last Detect found, and what Clean and the hook search added.
    const ScanReport& Report() const { return scan; }
    // Hands the report over, leaving the cleaner's empty.
    ScanReport TakeReport() { return std::move(scan); }
    // The values taken for the trojan's, by name and data.
    std::vector<FoundValue> FoundValues() const;
    // Shows and logs what Clean would do with each recorded value; changes nothing.
    void ListRemoval() const;
    // Names the functions that something patched, and where they lead.
    void ReportHookedFunctions();
    // Where Clean keeps what it removes; made when the first thing goes.
    void KeepRemovalsIn(const std::wstring& folder) { quarantineFolder = folder; }
    // Puts back what a run kept in its quarantine folder; with listOnly, only
    // shows and logs what it would put back. False when anything could not
    // be (each such entry has an ERROR record).
    bool Restore(const std::wstring& folder, bool listOnly);

private:
    bool LibraryStillTrusted();
    bool ClearOwnProcess();
    bool UndoTheTrojansPatches();
    bool StopEveryCarrier();
    PeImage SystemImage() const;
    SystemFileNames TrojanFiles() const;
    bool Trusted(const std::wstring& copyProblem);
    bool ValuesStayRemoved();
    bool KeysCleanAgain();
    bool AnyFile(RemovalRecord::FileOutcome outcome) const;
    bool ProgramsDecidedAgain();
    bool LeavesProgramsUndecided() const;
    void SweepPrograms();

    PrivateLibrary library;
    ScanReport scan;
    // The programs that carry the trojan, open to be stopped; closed through
    // the copy, so before it goes.
    std::vector<UniqueNativeHandle> carrierHandles;
    std::vector<UniqueNativeHandle> stoppedThreads; // this process's foreign threads, suspended while they are held
    std::vector<DWORD> heldThreads;                  // their ids
    bool ownProcessCleared = false;                  // its breakpoints were turned off before the first listing
    std::wstring quarantineFolder;
};

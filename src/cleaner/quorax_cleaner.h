#pragma once
// The cleaner for the trojan shown as Win32/Quorax: it compares the Run key
// as the process's (possibly hooked) registry API shows it with what a
// private copy of ntdll.dll shows, and removes what only the latter sees and
// looks like the trojan's start-up command.
#include "cleaner/cleaner_interfaces.h"
#include "cleaner/scan_report.h"
#include "platform/unique_resource.h"

#include <utility>
#include <vector>

class Quarantine;

// The threat's name as the user sees it.
extern const wchar_t kThreatName[];

class QuoraxCleaner : public IUsermodeCleaner, public ICustomArgumentParser {
public:
    QuoraxCleaner() = default;
    ~QuoraxCleaner() override;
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
    // Why the private copy of ntdll.dll cannot serve; empty when it can.
    std::wstring PreparePrivateLibrary();
    // Why the copy can no longer be trusted; empty while it can. Records
    // what it found in the scan report.
    std::wstring VerifyLibrary();
    void ReleaseLibrary();
    void CompareViews(ScanReport& into);
    bool RemoveValue(const TrojanValue& trojan, Quarantine& quarantine);
    bool ValuesStayRemoved();
    bool AnyFile(RemovalRecord::FileOutcome outcome) const;

    platform::UniqueVirtualMemory libraryImage; // the copy, mapped by this program itself
    platform::UniqueFileHandle libraryFile;     // the copy's file, unwritable while it is held
    std::wstring tempCopyPath;
    ScanReport scan;
    std::wstring quarantineFolder;
};

// A name in directory that does not exist yet: 16 hex digits of the time and
// ".tmp"; empty when none of 1000 candidates is free or directory is empty.
std::wstring MakeUniqueTempFileName(const std::wstring& directory);

// The start-up command tests: "X:\...exe " followed by arguments.
bool IsExeCommandLine(const std::wstring& text);
std::wstring GetExtension(const std::wstring& text);
std::wstring GetFileNamePart(const std::wstring& text);

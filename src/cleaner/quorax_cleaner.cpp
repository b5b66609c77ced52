#include "cleaner/quorax_cleaner.h"

#include "cleaner/detection/detection.h"
#include "cleaner/detection/hook_report.h"
#include "cleaner/native/native_process.h"
#include "cleaner/native/native_registry.h"
#include "cleaner/native/pe_image.h"
#include "cleaner/undo/quarantine.h"
#include "cleaner/undo/restore.h"
#include "console/report.h"

#include <algorithm>

const wchar_t kThreatName[] = L"Win32/Quorax";

namespace {

// A watchdog of the trojan writes its value back within moments of the
// removal: the key is read again after this long.
constexpr DWORD kWatchdogGraceMilliseconds = 1000;

} // namespace

std::wstring QuoraxCleaner::GetThreatName()
{
    return kThreatName;
}

// File and folder names on the command line are accepted and change nothing.
bool QuoraxCleaner::ParseArguments(std::list<std::wstring>&)
{
    return true;
}

void QuoraxCleaner::PrintUsage() {}

DetectionResult QuoraxCleaner::Detect()
{
    scan = ScanReport();
    scan.libraryError = library.Prepare(scan.copyDifferences);
    scan.copyVerified = scan.libraryError.empty();
    if (scan.libraryError.empty())
        CompareViews(scan, library);
    if (scan.copyVerified)
        SweepPrograms();
    WriteDetectionRecords(scan);
    WriteSweepRecords(scan);
    return scan.result;
}

// The copy is proven before and after the sweep; copies of the trojan that
// live in other programs are evidence of it by themselves: without a value
// to remove, the machine is not clean, and not known to be.
void QuoraxCleaner::SweepPrograms()
{
    carrierHandles.clear();
    std::vector<std::wstring> trojanFiles;
    for (const TrojanValue& trojan : scan.trojanValues)
        trojanFiles.push_back(trojan.plan.path);
    // The clean bytes are those the copy read itself: a view of its file
    // could be handed over forged, with the trojan's hooks in it.
    const std::vector<unsigned char>& clean = library.SystemFile();
    const PeImage system(clean.data(), clean.size(), PeImage::FileLayout);
    std::wstring problem = library.Verify(scan.copyDifferences);
    if (problem.empty())
        scan.programs = SweepUserPrograms(system, trojanFiles, carrierHandles);
    if (problem.empty())
        problem = library.Verify(scan.copyDifferences);
    if (!problem.empty()) {
        scan.libraryError = problem;
        scan.copyVerified = false;
        scan.result = DetectionFailed;
        scan.trojanValues.clear();
        carrierHandles.clear();
        return;
    }
    if (scan.programs.Carriers() > 0 && scan.result == ThreatNotFound)
        scan.result = DetectionFailed;
}

std::vector<FoundValue> QuoraxCleaner::FoundValues() const
{
    std::vector<FoundValue> values;
    for (const TrojanValue& trojan : scan.trojanValues)
        values.push_back(trojan.value.value);
    return values;
}

void QuoraxCleaner::ListRemoval() const
{
    WritePlanRecords(scan);
}

void QuoraxCleaner::ReportHookedFunctions()
{
    scan.hooksExamined = true;
    // Without a proven copy nothing can be asked of the system: only what
    // the copy found wrong on its way in.
    scan.hooks = library.TransitionFindings();
    const std::vector<unsigned char>& clean = library.SystemFile();
    std::vector<HookFinding> differences;
    if (NativeFunctionsResolved() && library.Verify(differences).empty())
        FindHookedFunctions(PeImage(clean.data(), clean.size(), PeImage::FileLayout), library.UnderWine(), scan.hooks);
    WriteHookRecords(scan);
}

// The copy serves only while it is its file's: a patch made into it since
// it was last checked (a question box may wait for minutes) would see, or
// fake, what the removal does and what the check after it reads.
bool QuoraxCleaner::LibraryStillTrusted()
{
    return Trusted(library.Verify(scan.copyDifferences));
}

// A proof of the copy that failed: nothing it showed or did counts.
bool QuoraxCleaner::Trusted(const std::wstring& copyProblem)
{
    if (copyProblem.empty())
        return true;
    scan.copyVerified = false;
    scan.libraryError = copyProblem;
    report::Record(report::Error, copyProblem);
    return false;
}

// A value or a file that is there again after its removal was written
// back by the trojan: the machine is not clean. The wait is the system's,
// through the copy: a hooked Sleep cannot cut it short.
bool QuoraxCleaner::ValuesStayRemoved()
{
    WaitNative(kWatchdogGraceMilliseconds);
    bool stayed = true;
    for (RemovalRecord& done : scan.removal) {
        if (!done.valueRemoved)
            continue;
        std::wstring copyProblem;
        done.writtenBack = IsBack(library, *done.key, done.name, copyProblem);
        stayed = Trusted(copyProblem) && stayed && !done.writtenBack;
        done.fileWrittenBack = IsFileBack(done);
        stayed = Trusted(library.Verify(scan.copyDifferences)) && stayed && !done.fileWrittenBack;
    }
    return stayed;
}

// Every key compared again once the removed values stayed away: a copy of
// the trojan that runs where the sweep could not look may have written its
// value back under another name.
bool QuoraxCleaner::KeysCleanAgain()
{
    ScanReport again;
    CompareViews(again, library);
    if (!Trusted(again.libraryError))
        return false;
    if (again.result == ThreatNotFound)
        return true;
    std::wstring names;
    for (const TrojanValue& trojan : again.trojanValues)
        names += (names.empty() ? L"[" : L", [") + ValueRecordName(*trojan.key, trojan.value.value.name) + L"]";
    report::Record(report::Error, again.result == ThreatFound
                                      ? L"After the removal the keys show the trojan's values again: " + names
                                      : std::wstring(L"After the removal the keys cannot be compared again"));
    return false;
}

bool QuoraxCleaner::AnyFile(RemovalRecord::FileOutcome outcome) const
{
    return std::any_of(scan.removal.begin(), scan.removal.end(),
                       [&](const RemovalRecord& done) { return done.file == outcome; });
}

CleaningResult QuoraxCleaner::Clean(ConsoleProgress&)
{
    scan.removalRan = true;
    // Without the private copy's entry points nothing can be removed, and
    // nothing may be called through a null pointer.
    if (!NativeFunctionsResolved())
        return CleaningFailed;
    // Nothing recorded, nothing to remove: a machine without a Run key is clean.
    if (scan.trojanValues.empty())
        return Cleaned;

    if (!LibraryStillTrusted())
        return CleaningFailed;
    // Every living copy is stopped before the value goes: one left running
    // writes it back at once.
    if (scan.programs.Carriers() > 0 && (!StopCarriers(scan.programs, carrierHandles) || !LibraryStillTrusted()))
        return CleaningFailed;
    Quarantine quarantine(quarantineFolder);
    // Each removal between two proofs of the copy.
    for (const TrojanValue& trojan : scan.trojanValues) {
        scan.removal.push_back(RemoveValue(*trojan.key, trojan.value.value.name, trojan.plan, quarantine));
        if (!scan.removal.back().valueRemoved || !LibraryStillTrusted())
            return CleaningFailed;
    }
    // Every check runs, so that the log names all that came back.
    const bool stayed = ValuesStayRemoved();
    if (!KeysCleanAgain() || !stayed || AnyFile(RemovalRecord::FileNotRemoved))
        return CleaningFailed;
    return AnyFile(RemovalRecord::FileScheduled) ? CleanedRestartPending : Cleaned;
}

bool QuoraxCleaner::Restore(const std::wstring& folder, bool listOnly)
{
    return RestoreFromQuarantine(folder, listOnly, library);
}

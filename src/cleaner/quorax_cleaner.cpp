#include "cleaner/quorax_cleaner.h"

#include "cleaner/detection/detection.h"
#include "cleaner/detection/hook_report.h"
#include "cleaner/native/native_process.h"
#include "cleaner/native/native_registry.h"
#include "cleaner/native/pe_image.h"
#include "cleaner/undo/quarantine.h"
#include "cleaner/undo/restore.h"
#include "cleaner/sweep/own_threads.h"
#include "console/report.h"
#include "platform/text_format.h"

#include <algorithm>

const wchar_t kThreatName[] = L"Win32/Quorax";

namespace {

// A watchdog of the trojan writes its value back within moments of the
// removal: the key is read again after this long.
constexpr DWORD kWatchdogGraceMilliseconds = 1000;

const wchar_t kNotKeptClear[] = L"The cleaner's own process cannot be kept clear of the trojan while it looks";

// Where in its module a patch of the cleaner's own images lay, as the
// records name it: " (its import of kernel32.dll!CreateFileW)", " (NtClose)".
std::wstring PlaceOf(const OwnPatch& patch)
{
    if (patch.place == OwnPatch::ImportTable)
        return L" (its import of " + patch.function + L")";
    if (patch.place == OwnPatch::ExportTable)
        return patch.function.empty() ? L" (its export directory)" : L" (its export " + patch.function + L")";
    return patch.function.empty() ? std::wstring() : L" (" + patch.function + L")";
}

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
    // Nothing of the trojan runs in this process while it looks; its
    // patches answer the ordinary listing, whose lie is the evidence, and
    // are undone right after it, before any other program is met.
    if (scan.libraryError.empty() && !ClearOwnProcess())
        scan.libraryError = kNotKeptClear;
    if (scan.libraryError.empty())
        CompareViews(scan, library);
    if (scan.copyVerified && !UndoTheTrojansPatches()) {
        scan.libraryError = L"The trojan's patches of the cleaner's own code cannot all be undone";
        scan.result = DetectionFailed;
        scan.trojanValues.clear();
    }
    if (scan.copyVerified && scan.libraryError.empty())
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
    std::wstring problem = library.Verify(scan.copyDifferences);
    if (problem.empty())
        scan.programs = SweepUserPrograms(SystemImage(), TrojanFiles(), carrierHandles);
    if (problem.empty())
        problem = library.Verify(scan.copyDifferences);
    if (problem.empty() && !ClearOwnProcess())
        problem = kNotKeptClear;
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

// The clean bytes are those the copy read itself: a view of its file could
// be handed over forged, with the trojan's hooks in it.
PeImage QuoraxCleaner::SystemImage() const
{
    const std::vector<unsigned char>& clean = library.SystemFile();
    return PeImage(clean.data(), clean.size(), PeImage::FileLayout);
}

// The programs behind the trojan's values, by the names the system gives
// them: a value that names a file it leaves (one of the system's) never
// makes that file the trojan's.
SystemFileNames QuoraxCleaner::TrojanFiles() const
{
    SystemFileNames files;
    for (const TrojanValue& trojan : scan.trojanValues) {
        if (trojan.plan.action == FilePlan::Delete)
            files.Add(trojan.plan.path);
    }
    return files;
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
    std::vector<HookFinding> differences;
    if (NativeFunctionsResolved() && library.Verify(differences).empty())
        FindHookedFunctions(SystemImage(), library.UnderWine(), scan.hooks);
    WriteHookRecords(scan);
}

// The copy serves only while it is its file's: a patch made into it since
// it was last checked (a question box may wait for minutes) would see, or
// fake, what the removal does and what the check after it reads.
bool QuoraxCleaner::LibraryStillTrusted()
{
    return Trusted(library.Verify(scan.copyDifferences)) &&
           Trusted(ClearOwnProcess() ? std::wstring() : kNotKeptClear);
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

// The carriers found are ended together; a copy may have started another
// program, or injected one, meanwhile: the user's programs are swept again,
// and again while a program that a carrier started is still starting,
// until a sweep finds no carrier (a few times at most).
bool QuoraxCleaner::StopEveryCarrier()
{
    constexpr int kMostSweeps = 20;
    constexpr DWORD kStartingMilliseconds = 250;
    size_t starting = 0;
    for (int sweep = 1;; ++sweep) {
        const bool allEnded = std::all_of(scan.programs.hooked.begin(), scan.programs.hooked.end(),
                                          [](const SweptProgram& program) { return !program.carriesTrojan || program.ended; });
        if (allEnded && starting == 0)
            return true;
        if (sweep > kMostSweeps) {
            report::Record(report::Error, FormatText(L"The trojan still starts in new programs after %d sweeps: "
                                                     L"nothing was removed",
                                                     kMostSweeps));
            return false;
        }
        if (!allEnded && (!StopCarriers(scan.programs, carrierHandles) || !LibraryStillTrusted()))
            return false;
        if (allEnded)
            WaitNative(kStartingMilliseconds);
        std::vector<UniqueNativeHandle> handles;
        ProgramSweep again = SweepUserPrograms(SystemImage(), TrojanFiles(), handles, &scan.programs);
        if (!LibraryStillTrusted())
            return false;
        starting = again.starting.size();
        scan.programs.examined = again.examined;
        scan.programs.unexamined = again.unexamined;
        // The programs hooked by a module of their own were named already.
        for (size_t index = 0; index < again.hooked.size(); ++index) {
            if (!again.hooked[index].carriesTrojan)
                continue;
            scan.programs.hooked.push_back(again.hooked[index]);
            carrierHandles.push_back(std::move(handles[index]));
        }
    }
}

// A copy of the trojan injected into the cleaner runs its watchdog here
// too (a thread, or a timer that a thread of the pool runs), and its
// hardware breakpoints would answer for the copy's functions: every thread
// the cleaner did not start is suspended, and stays so while the cleaner
// runs, and every breakpoint is turned off. Before the first listing, and
// again beside each proof after it, where a thread met since is stopped
// too and a breakpoint set again is the trojan at work.
bool QuoraxCleaner::ClearOwnProcess()
{
    bool clear = true;
    for (ForeignThread& thread : StopForeignThreads(TrojanFiles(), heldThreads, stoppedThreads)) {
        const std::wstring where = FormatText(L" (thread %lu), which began at 0x%p, ", static_cast<unsigned long>(thread.id),
                                              reinterpret_cast<const void*>(thread.start)) +
                                   (thread.module.empty() ? L"in memory that belongs to no file" : L"in [" + thread.module + L"]");
        const std::wstring which = thread.trojans ? L"a thread of the trojan in this process" : L"a thread of this process";
        if (thread.stopped)
            report::Record(report::Info, L"Stopped " + which + where);
        else
            report::Record(report::Error, L"Could not stop " + which + where + L": nothing it shows counts");
        clear = clear && thread.stopped;
        heldThreads.push_back(thread.id);
        scan.ownThreads.push_back(thread);
    }
    for (const OwnBreakpoint& breakpoint : ClearOwnBreakpoints()) {
        const std::wstring what = FormatText(L"a hardware breakpoint of thread %lu at 0x%p",
                                             static_cast<unsigned long>(breakpoint.thread),
                                             reinterpret_cast<const void*>(breakpoint.address));
        if (!breakpoint.cleared)
            report::Record(report::Error, L"Could not turn off " + what + L": nothing it shows counts");
        else if (!ownProcessCleared)
            report::Record(report::Warning, L"Turned off " + what + L", which would answer for what the cleaner calls");
        else
            report::Record(report::Error, L"The trojan set " + what + L" while the cleaner looked: nothing it shows counts");
        clear = clear && breakpoint.cleared && !ownProcessCleared;
        scan.ownBreakpoints.push_back(breakpoint);
    }
    ownProcessCleared = true;
    return clear;
}

// With its threads stopped, the trojan's code runs in this process only
// where a patch leads the cleaner's own calls into it: each is undone.
bool QuoraxCleaner::UndoTheTrojansPatches()
{
    scan.ownPatches = UndoOwnPatches(TrojanFiles());
    bool allUndone = true;
    for (const OwnPatch& patch : scan.ownPatches) {
        const std::wstring what =
            L"the trojan's patch of [" + patch.module + L"]" + PlaceOf(patch) +
            FormatText(L" at 0x%p", reinterpret_cast<const void*>(patch.address)) +
            (patch.target == 0 ? std::wstring()
                               : FormatText(L", which led to 0x%p", reinterpret_cast<const void*>(patch.target)));
        if (patch.undone)
            report::Record(report::Info, L"Undid " + what);
        else
            report::Record(report::Error, L"Could not undo " + what + L": nothing was removed");
        allUndone = allUndone && patch.undone;
    }
    return allUndone;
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

    // Every living copy is stopped before the value goes: one left running
    // writes it back at once. Its threads in this very process have been
    // since the detection.
    if (!LibraryStillTrusted())
        return CleaningFailed;
    if (!StopEveryCarrier())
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
    if (!KeysCleanAgain() || !stayed || AnyFile(RemovalRecord::FileNotRemoved) || !ProgramsDecidedAgain())
        return CleaningFailed;
    return AnyFile(RemovalRecord::FileScheduled) || LeavesProgramsUndecided() ? CleanedRestartPending : Cleaned;
}

// The programs the sweeps before the removal left undecided are met again
// as the removal ends, until they hold still: one that was only starting or
// ending then is decided now, and one that carries the trojan since fails
// the removal.
bool QuoraxCleaner::ProgramsDecidedAgain()
{
    constexpr int kMostSweeps = 5;
    constexpr DWORD kSettleMilliseconds = 200;
    std::vector<UnexaminedProgram> undecided = UndecidedPrograms(scan.programs);
    const auto same = [](const std::vector<UnexaminedProgram>& one, const std::vector<UnexaminedProgram>& other) {
        return one.size() == other.size() &&
               std::equal(one.begin(), one.end(), other.begin(), [](const UnexaminedProgram& a, const UnexaminedProgram& b) {
                   return a.id == b.id && a.createTime == b.createTime && a.why == b.why;
               });
    };
    for (int sweep = 0; sweep < kMostSweeps && !undecided.empty(); ++sweep) {
        if (sweep > 0)
            WaitNative(kSettleMilliseconds);
        std::vector<UniqueNativeHandle> handles;
        const ProgramSweep again = SweepUserPrograms(SystemImage(), TrojanFiles(), handles, &scan.programs);
        if (!LibraryStillTrusted())
            return false;
        for (const SweptProgram& program : again.hooked) {
            if (program.carriesTrojan)
                report::Record(report::Error,
                               FormatText(L"After the removal the trojan runs in the program [%ls] (process %lu)",
                                          program.image.c_str(), static_cast<unsigned long>(program.id)));
        }
        if (again.Carriers() > 0)
            return false;
        const std::vector<UnexaminedProgram> now = UndecidedPrograms(again);
        const bool settled = same(now, undecided);
        undecided = now;
        if (settled)
            break;
    }
    scan.undecided = undecided;
    return true;
}

// A copy of the trojan where the sweep could not look, or behind a hook it
// did not take for the trojan's, waits for the cleaner to end and writes
// back what it removed: the run cannot call the machine clean, and only a
// run after Windows restarts (which ends them all) can.
bool QuoraxCleaner::LeavesProgramsUndecided() const
{
    if (!RestartDecides(scan))
        return false;
    for (const UnexaminedProgram& program : scan.undecided)
        report::Record(report::Warning,
                       FormatText(L"The program [%ls] (process %lu) is undecided: ", program.image.c_str(),
                                  static_cast<unsigned long>(program.id)) +
                           program.why + L"; a copy of the trojan may live on there until Windows restarts, and a run "
                                         L"after the restart decides whether it is gone");
    return true;
}

bool QuoraxCleaner::Restore(const std::wstring& folder, bool listOnly)
{
    return RestoreFromQuarantine(folder, listOnly, library);
}

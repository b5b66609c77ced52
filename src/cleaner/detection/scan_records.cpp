// The log's and the console's form of a scan report.
#include "cleaner/detection/scan_report.h"
#include "cleaner/native/autostart_keys.h"
#include "cleaner/native/native_registry.h"
#include "console/report.h"
#include "platform/text_format.h"

#include <algorithm>

namespace {

// An address of a program of either width, as wide as its width needs.
std::wstring AddressText(ULONGLONG address)
{
    return FormatText(sizeof(void*) == 8 || address > 0xFFFFFFFFull ? L"0x%016I64X" : L"0x%08I64X", address);
}

void ListValue(const FoundValue& value)
{
    report::Record(report::Info, L"[" + value.name + L"] = \"" + value.data + L"\"");
}

void ListView(const wchar_t* heading, const std::vector<ViewedValue>& view)
{
    report::Record(report::Info, heading);
    for (const ViewedValue& viewed : view)
        ListValue(viewed.value);
}

std::wstring Answer(const ViewedValue& viewed)
{
    if (!viewed.readWhole)
        return L"no data it hands over whole";
    return FormatText(L"type %lu, ", viewed.type) + L"\"" + viewed.value.data + L"\"";
}

std::wstring ListOfTexts(const std::vector<std::wstring>& texts)
{
    std::wstring list;
    for (const std::wstring& text : texts)
        list += (list.empty() ? L"" : L", ") + text;
    return list;
}

std::wstring ListOfNames(const AutostartKey& key, const std::vector<std::wstring>& names)
{
    std::vector<std::wstring> named;
    for (const std::wstring& name : names)
        named.push_back(L"[" + ValueRecordName(key, name) + L"]");
    return ListOfTexts(named);
}

void RecordDisagreement(const AutostartKey& key, const Disagreement& found)
{
    const std::wstring value = L"Value [" + ValueRecordName(key, found.native.value.name) + L"]";
    if (found.kind == Disagreement::Changed)
        report::Record(report::Info, value + L" changed while the key was read: it is not taken for the trojan's");
    else if (found.kind == Disagreement::Misread)
        report::Record(report::Warning, value + L" reads otherwise through the ordinary API (" + Answer(found.ordinary) +
                                            L") than through the native functions (" + Answer(found.native) + L")");
}

void WriteViewRecords(const KeyScan& scan)
{
    const AutostartKey& key = *scan.key;
    const std::wstring keyName = KeyRecordName(key);
    if (scan.ordinaryListed)
        ListView(L"Values found using hooked api:", scan.ordinaryView);
    if (scan.keyMissing)
        return report::Record(report::Info, L"Registry key [" + keyName + L"] does not exist");
    if (scan.nativeListed)
        ListView(L"Values found using clean api:", scan.nativeView);
    if (!scan.nameGiven.empty())
        report::Record(report::Error, L"The native open of [" + KeyRecordName(key) + L"] led to another key, [" +
                                          scan.nameGiven + L"]: the views cannot be compared");
    if (scan.keyNotOpened)
        return RecordKeyNotOpened(key);
    for (const Disagreement& found : scan.disagreements)
        RecordDisagreement(key, found);
    const int compared = static_cast<int>(scan.comparedCount);
    if (scan.everyValueHidden)
        report::Record(report::Error, FormatText(L"The ordinary registry API shows none of the %d values of [%ls]: the hidden value cannot be told apart",
                                  compared, keyName.c_str()));
    else if (scan.everyValueMisread)
        report::Record(report::Warning, FormatText(L"The ordinary registry API misreads all %d values of [%ls]: none is taken for the trojan's on that ground",
                                    compared, keyName.c_str()));
    if (scan.tooManyValues)
        report::Record(report::Error, FormatText(L"The key [%ls] holds more values than a listing reads (%lu): the views cannot be compared",
                                                 keyName.c_str(), static_cast<unsigned long>(kMostValues)));
    if (!scan.unreadable.empty())
        report::Record(report::Error, L"The native functions cannot read whole (up to 1 MB) " +
                                          ListOfTexts(scan.unreadable) + L": the views cannot be compared");
    if (!scan.unexplained.empty())
        report::Record(report::Error, L"The views disagree on " + ListOfNames(key, scan.unexplained) +
                                          L", which looks like the trojan's start-up command and is not taken for it:"
                                          L" no verdict can be given");
    if (!scan.keptValues.empty())
        report::Record(report::Warning, L"The ordinary registry API hides or misreads " +
                                            ListOfNames(key, scan.keptValues) + L", which is never removed, since " +
                                            key.keptBecause + L": see to it by hand");
}

// The Run key's records stand as they always have; every other key that
// holds a value, or fails the detection, follows under a line naming it.
void WriteKeyRecords(const KeyScan& scan)
{
    if (scan.key != &RunKey()) {
        if (!scan.HasValues() && scan.result != DetectionFailed)
            return;
        report::Record(report::Info, L"Registry key [" + KeyRecordName(*scan.key) + L"]:");
    }
    WriteViewRecords(scan);
}

} // namespace

bool RestartAdvised(const ScanReport& scan)
{
    const bool removed = std::any_of(scan.removal.begin(), scan.removal.end(),
                                     [](const RemovalRecord& done) { return done.valueRemoved; });
    const bool hooksSeen = std::any_of(scan.keys.begin(), scan.keys.end(), [](const KeyScan& key) {
        return std::any_of(key.disagreements.begin(), key.disagreements.end(),
                           [](const Disagreement& found) { return found.kind != Disagreement::Changed; });
    });
    const bool processEnded = std::any_of(scan.removal.begin(), scan.removal.end(),
                                          [](const RemovalRecord& done) { return !done.endedProcesses.empty(); });
    // Hooks seen, and every living copy found in the user's programs ended:
    // nothing of them runs on. Where none was found, they may run where the
    // sweep could not look.
    const ProgramSweep& sweep = scan.programs;
    // A program the sweep could not examine may carry one still.
    const bool everyCopyEnded = sweep.Carriers() > 0 && sweep.unexamined.empty() &&
                                std::all_of(sweep.hooked.begin(), sweep.hooked.end(), [](const SweptProgram& program) {
                                    return !program.carriesTrojan || program.ended;
                                });
    return removed && ((hooksSeen && !everyCopyEnded) || processEnded);
}

std::vector<UnexaminedProgram> UndecidedPrograms(const ProgramSweep& sweep)
{
    std::vector<UnexaminedProgram> undecided = sweep.unexamined;
    for (const SweptProgram& program : sweep.hooked) {
        if (!program.ended && !program.hooks.empty())
            undecided.push_back({program.id, program.createTime, program.image,
                                 program.hooks.front().function + L" is hooked there, and it runs on"});
    }
    return undecided;
}

bool RestartDecides(const ScanReport& scan)
{
    const bool removed = std::any_of(scan.removal.begin(), scan.removal.end(),
                                     [](const RemovalRecord& done) { return done.valueRemoved; });
    return removed && !scan.undecided.empty();
}

// What the views showed comes first, then why the copy could not serve to
// the end, when it could not.
void WriteDetectionRecords(const ScanReport& scan)
{
    for (const KeyScan& key : scan.keys)
        WriteKeyRecords(key);
    if (!scan.libraryError.empty())
        report::Record(report::Error, scan.libraryError);
}

void WriteHookRecords(const ScanReport& scan)
{
    if (scan.copyVerified)
        report::Line(color::Information, report::Info, L"The private copy of ntdll.dll matches its file");
    else
        report::Line(color::Warning, report::Warning, L"The private copy of ntdll.dll is not verified");
    for (const HookFinding& difference : scan.copyDifferences)
        report::Line(color::Warning, report::Warning,
                     L"The private copy's " + difference.function + L" is hooked" + difference.description);
    for (const HookFinding& hook : scan.hooks)
        report::Line(color::Warning, report::Warning, hook.function + L" is hooked" + hook.description);
    report::Line(color::Information, report::Info,
                 FormatText(L"Hooked functions found: %d", static_cast<int>(scan.hooks.size())));
}

void WritePlanRecords(const ScanReport& scan)
{
    for (const SweptProgram& program : scan.programs.hooked) {
        if (program.carriesTrojan)
            report::Line(color::Label, report::Info,
                         FormatText(L"Would end the program [%ls] (process %lu), which carries the trojan",
                                    program.image.c_str(), static_cast<unsigned long>(program.id)));
    }
    for (const TrojanValue& trojan : scan.trojanValues) {
        report::Line(color::Label, report::Info,
                     L"Would remove registry value [" + ValueRecordName(*trojan.key, trojan.value.value.name) + L"]");
        const FilePlan& plan = trojan.plan;
        if (plan.action == FilePlan::Delete)
            report::Line(color::Label, report::Info,
                         L"Would remove file [" + plan.path + L"], which exists" +
                             (plan.host.empty() ? std::wstring() : L", and which " + plan.host + L" runs"));
        else if (plan.action == FilePlan::AlreadyGone)
            report::Line(color::Label, report::Info, NothingToRemoveRecord(plan));
        else
            report::Line(color::Warning, report::Warning, FileLeftRecord(plan, L"would be"));
    }
}

void WriteSweepRecords(const ScanReport& scan)
{
    const ProgramSweep& sweep = scan.programs;
    if (!sweep.ran) {
        if (!sweep.failure.empty())
            report::Record(report::Warning, L"The user's other programs were not examined: " + sweep.failure);
        return;
    }
    for (const SweptProgram& program : sweep.hooked) {
        const std::wstring named = FormatText(L"[%ls] (process %lu)", program.image.c_str(),
                                              static_cast<unsigned long>(program.id));
        for (const ProgramHook& hook : program.hooks) {
            const std::wstring leads =
                hook.breakpointThread != 0
                    ? FormatText(L": thread %lu has a hardware breakpoint on it, at ",
                                 static_cast<unsigned long>(hook.breakpointThread)) + AddressText(hook.target)
                : hook.target == 0 ? std::wstring(L": its code differs from the clean ntdll.dll")
                : hook.module.empty()
                    ? L": it jumps to " + AddressText(hook.target) + L", into memory that belongs to no file"
                    : L" by " + hook.module;
            if (program.carriesTrojan)
                report::Record(report::Warning, L"The trojan runs in the program " + named + L": " +
                                                    hook.function + L" is hooked" + leads);
            else
                report::Record(report::Info, L"The program " + named + L": " + hook.function + L" is hooked" + leads +
                                                 L", not by the trojan: left alone");
        }
    }
    report::Record(report::Info, FormatText(L"Programs examined: %lu; carrying the trojan: %lu; not examined: %lu",
                                            static_cast<unsigned long>(sweep.examined),
                                            static_cast<unsigned long>(sweep.Carriers()),
                                            static_cast<unsigned long>(sweep.unexamined.size())));
    if (sweep.Carriers() > 0 && scan.trojanValues.empty() && scan.copyVerified)
        report::Record(report::Error, FormatText(L"The trojan runs in %lu programs, but no value of it was found to remove",
                                                 static_cast<unsigned long>(sweep.Carriers())));
}

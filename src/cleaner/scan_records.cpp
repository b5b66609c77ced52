// The log's and the console's form of a scan report.
#include "cleaner/run_key.h"
#include "cleaner/scan_report.h"
#include "console/report.h"
#include "platform/text_format.h"

namespace {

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
    return FormatText(L"type %lu, ", viewed.type) + L"\"" + viewed.value.data + L"\"";
}

void RecordDisagreement(const Disagreement& found)
{
    const std::wstring value = L"Value [" + RunValueRecordName(found.native.value.name) + L"]";
    if (found.kind == Disagreement::Changed)
        report::Record(report::Info, value + L" changed while the key was read: it is not taken for the trojan's");
    else if (found.kind == Disagreement::Misread)
        report::Record(report::Warning, value + L" reads otherwise through the ordinary API (" + Answer(found.ordinary) +
                                            L") than through the native functions (" + Answer(found.native) + L")");
}

void WriteViewRecords(const ScanReport& scan)
{
    if (scan.ordinaryListed)
        ListView(L"Values found using hooked api:", scan.ordinaryView);
    if (scan.keyMissing)
        return report::Record(report::Info, L"Registry key [" + RunKeyRecordName() + L"] does not exist");
    if (scan.nativeListed)
        ListView(L"Values found using clean api:", scan.nativeView);
    if (scan.keyNotOpened)
        return RecordRunKeyNotOpened();
    for (const Disagreement& found : scan.disagreements)
        RecordDisagreement(found);
    const int compared = static_cast<int>(scan.comparedCount);
    if (scan.everyValueHidden)
        report::Record(report::Error, FormatText(L"The ordinary registry API shows none of the %d values of [%ls]: the hidden value cannot be told apart",
                                  compared, RunKeyRecordName().c_str()));
    else if (scan.everyValueMisread)
        report::Record(report::Warning, FormatText(L"The ordinary registry API misreads all %d values of [%ls]: none is taken for the trojan's on that ground",
                                    compared, RunKeyRecordName().c_str()));
}

} // namespace

// What the views showed comes first, then why the copy could not serve to
// the end, when it could not.
void WriteDetectionRecords(const ScanReport& scan)
{
    WriteViewRecords(scan);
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
    for (const TrojanValue& trojan : scan.trojanValues) {
        report::Line(color::Label, report::Info,
                     L"Would remove registry value [" + RunValueRecordName(trojan.value.value.name) + L"]");
        const FilePlan& plan = trojan.plan;
        if (plan.action == FilePlan::Delete)
            report::Line(color::Label, report::Info, L"Would remove file [" + plan.path + L"], which exists");
        else if (plan.action == FilePlan::AlreadyGone)
            report::Line(color::Label, report::Info, NothingToRemoveRecord(plan));
        else
            report::Line(color::Warning, report::Warning, FileLeftRecord(plan, L"would be"));
    }
}

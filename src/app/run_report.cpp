#include "app/run_report.h"

#include "app/argument_parser.h"
#include "app/exit_codes.h"
#include "app/version.h"
#include "cleaner/native/native_registry.h"
#include "console/report.h"
#include "platform/text_format.h"
#include "streams/raw_file.h"

#include <algorithm>

namespace {

// 2: the views, differences and findings of every key of the table, each
// in "keys"; each trojan value and removal names its "key"; a removal says
// whether its value was "writtenBack", which replaced the list of names.
constexpr int kSchemaVersion = 2;

// JSON text, built one value at a time. Every string is exact: whatever is
// not printable ASCII is written as \uXXXX, one escape per UTF-16 unit, so
// that NUL characters, control characters and lone surrogates come back
// unchanged from any JSON parser, and the file is plain ASCII, which is
// UTF-8.
class Json {
public:
    Json& Begin(char bracket)
    {
        Separate();
        text += bracket;
        first = true;
        return *this;
    }
    Json& End(char bracket)
    {
        text += bracket;
        first = false;
        return *this;
    }
    Json& Key(const char* name)
    {
        Separate();
        text += '"';
        text += name;
        text += "\":";
        first = true; // the value follows without a comma
        return *this;
    }
    Json& String(const std::wstring& value)
    {
        Separate();
        text += '"';
        for (const wchar_t unit : value) {
            if (unit == L'"' || unit == L'\\') {
                text += '\\';
                text += static_cast<char>(unit);
            } else if (unit >= 0x20 && unit < 0x7F) {
                text += static_cast<char>(unit);
            } else {
                static const char digits[] = "0123456789abcdef";
                text += "\\u";
                for (int shift = 12; shift >= 0; shift -= 4)
                    text += digits[(unit >> shift) & 0xF];
            }
        }
        text += '"';
        return *this;
    }
    Json& Number(unsigned long long value)
    {
        Separate();
        // Digits by hand: the runtime's formatting would bring its
        // floating-point code into the shipped program.
        char digits[24];
        int count = 0;
        do {
            digits[count++] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value != 0);
        while (count > 0)
            text += digits[--count];
        return *this;
    }
    Json& Bool(bool value)
    {
        Separate();
        text += value ? "true" : "false";
        return *this;
    }
    Json& Null()
    {
        Separate();
        text += "null";
        return *this;
    }
    std::string Text() const { return text + "\n"; }

private:
    void Separate()
    {
        if (!first)
            text += ',';
        first = false;
    }

    std::string text;
    bool first = true;
};

const wchar_t* DisagreementName(Disagreement::Kind kind)
{
    switch (kind) {
    case Disagreement::Hidden:
        return L"hidden";
    case Disagreement::Misread:
        return L"misread";
    default:
        return L"changed";
    }
}

const wchar_t* FileActionName(FilePlan::Action action)
{
    switch (action) {
    case FilePlan::Delete:
        return L"delete";
    case FilePlan::AlreadyGone:
        return L"already-gone";
    case FilePlan::LeaveSystemFile:
        return L"leave-system-file";
    case FilePlan::LeaveNoAbsolutePath:
        return L"leave-no-absolute-path";
    case FilePlan::LeaveNotAProgram:
        return L"leave-not-a-program";
    case FilePlan::LeaveNotTheUsers:
        return L"leave-not-the-users";
    default:
        return L"leave-unresolved";
    }
}

const wchar_t* FileOutcomeName(RemovalRecord::FileOutcome outcome)
{
    switch (outcome) {
    case RemovalRecord::FileDeleted:
        return L"deleted";
    case RemovalRecord::FileScheduled:
        return L"scheduled";
    case RemovalRecord::FileNotRemoved:
        return L"not-removed";
    default:
        return L"left";
    }
}

const wchar_t* DetectionName(DetectionResult result)
{
    switch (result) {
    case ThreatFound:
        return L"found";
    case ThreatNotFound:
        return L"not-found";
    default:
        return L"failed";
    }
}

void WriteValue(Json& json, const ViewedValue& viewed)
{
    json.Begin('{').Key("name").String(viewed.value.name).Key("type").Number(viewed.type);
    json.Key("data");
    if (viewed.readWhole)
        json.String(HexOfBytes(viewed.bytes));
    else
        json.Null();
    json.Key("text").String(viewed.value.data).End('}');
}

void WriteView(Json& json, const char* name, const std::vector<ViewedValue>& view)
{
    json.Key(name).Begin('[');
    for (const ViewedValue& viewed : view)
        WriteValue(json, viewed);
    json.End(']');
}

void WriteStrings(Json& json, const char* name, const std::vector<std::wstring>& texts)
{
    json.Key(name).Begin('[');
    for (const std::wstring& text : texts)
        json.String(text);
    json.End(']');
}

void WriteHooks(Json& json, const char* name, const std::vector<HookFinding>& hooks)
{
    json.Key(name).Begin('[');
    for (const HookFinding& hook : hooks)
        json.Begin('{').Key("function").String(hook.function).Key("description").String(hook.description).End('}');
    json.End(']');
}

void WriteKey(Json& json, const KeyScan& scan)
{
    json.Begin('{').Key("key").String(KeyRecordName(*scan.key));
    json.Key("detection").String(DetectionName(scan.result)).Key("missing").Bool(scan.keyMissing);
    json.Key("opened").Bool(!scan.keyMissing && !scan.keyNotOpened);
    WriteView(json, "ordinaryView", scan.ordinaryView);
    WriteView(json, "nativeView", scan.nativeView);
    json.Key("disagreements").Begin('[');
    for (const Disagreement& found : scan.disagreements) {
        json.Begin('{').Key("kind").String(DisagreementName(found.kind)).Key("native");
        WriteValue(json, found.native);
        if (found.kind == Disagreement::Misread) {
            json.Key("ordinary");
            WriteValue(json, found.ordinary);
        }
        json.End('}');
    }
    json.End(']');
    WriteStrings(json, "unexplained", scan.unexplained);
    WriteStrings(json, "unreadable", scan.unreadable);
    json.Key("tooManyValues").Bool(scan.tooManyValues);
    WriteStrings(json, "neverRemoved", scan.keptValues);
    json.End('}');
}

void WriteUnexamined(Json& json, const char* name, const std::vector<UnexaminedProgram>& programs)
{
    json.Key(name).Begin('[');
    for (const UnexaminedProgram& program : programs)
        json.Begin('{').Key("id").Number(program.id).Key("image").String(program.image).Key("why").String(program.why).End('}');
    json.End(']');
}

// The user's other programs: each with a hooked registry function (whether
// it carries the trojan, each hook and where it leads, whether it was
// ended), and each that could not be examined.
void WritePrograms(Json& json, const ProgramSweep& sweep)
{
    json.Key("programs").Begin('{').Key("swept").Bool(sweep.ran).Key("examined").Number(sweep.examined);
    json.Key("hooked").Begin('[');
    for (const SweptProgram& program : sweep.hooked) {
        json.Begin('{').Key("id").Number(program.id).Key("image").String(program.image);
        json.Key("carriesTrojan").Bool(program.carriesTrojan).Key("ended").Bool(program.ended);
        json.Key("shellStartedAgain").Bool(program.shellAgain).Key("hooks").Begin('[');
        for (const ProgramHook& hook : program.hooks) {
            json.Begin('{').Key("function").String(hook.function).Key("target").Number(hook.target);
            json.Key("module");
            if (hook.module.empty())
                json.Null();
            else
                json.String(hook.module);
            json.Key("breakpointThread");
            if (hook.breakpointThread == 0)
                json.Null();
            else
                json.Number(hook.breakpointThread);
            json.End('}');
        }
        json.End(']').End('}');
    }
    json.End(']');
    WriteUnexamined(json, "notExamined", sweep.unexamined);
    json.End('}');
}

void WriteScan(Json& json, const ScanReport& scan)
{
    json.Key("scan").Begin('{');
    json.Key("detection").String(DetectionName(scan.result)).Key("failure");
    if (scan.libraryError.empty())
        json.Null();
    else
        json.String(scan.libraryError);
    json.Key("privateCopy").Begin('{').Key("verified").Bool(scan.copyVerified);
    WriteHooks(json, "differences", scan.copyDifferences);
    json.End('}');
    json.Key("keys").Begin('[');
    for (const KeyScan& key : scan.keys)
        WriteKey(json, key);
    json.End(']');
    json.Key("trojanValues").Begin('[');
    for (const TrojanValue& trojan : scan.trojanValues) {
        json.Begin('{').Key("key").String(KeyRecordName(*trojan.key)).Key("value");
        WriteValue(json, trojan.value);
        json.Key("found").String(DisagreementName(trojan.found));
        json.Key("test").String(trojan.test == TrojanValue::StartupCommand ? L"startup-command" : L"named-after-its-file");
        json.Key("file").Begin('{').Key("action").String(FileActionName(trojan.plan.action));
        json.Key("path").String(trojan.plan.path).Key("host");
        if (trojan.plan.host.empty())
            json.Null();
        else
            json.String(trojan.plan.host);
        json.End('}').End('}');
    }
    json.End(']');
    WritePrograms(json, scan.programs);
    WriteUnexamined(json, "undecided", scan.undecided);
    json.Key("threadsInTheCleaner").Begin('[');
    for (const ForeignThread& thread : scan.ownThreads) {
        if (!thread.trojans)
            continue;
        json.Begin('{').Key("id").Number(thread.id).Key("start").Number(thread.start).Key("module");
        if (thread.module.empty())
            json.Null();
        else
            json.String(thread.module);
        json.Key("stopped").Bool(thread.stopped).End('}');
    }
    json.End(']');
    json.Key("breakpointsInTheCleaner").Begin('[');
    for (const OwnBreakpoint& breakpoint : scan.ownBreakpoints)
        json.Begin('{').Key("thread").Number(breakpoint.thread).Key("address").Number(breakpoint.address)
            .Key("cleared").Bool(breakpoint.cleared).End('}');
    json.End(']');
    json.Key("patchesInTheCleaner").Begin('[');
    for (const OwnPatch& patch : scan.ownPatches) {
        const wchar_t* const places[] = {L"code", L"import", L"export"};
        json.Begin('{').Key("place").String(places[patch.place]).Key("module").String(patch.module).Key("function");
        if (patch.function.empty())
            json.Null();
        else
            json.String(patch.function);
        json.Key("address").Number(patch.address).Key("target").Number(patch.target);
        json.Key("undone").Bool(patch.undone).End('}');
    }
    json.End(']');
    json.Key("hooksExamined").Bool(scan.hooksExamined);
    WriteHooks(json, "hooks", scan.hooks);
    json.Key("removalRan").Bool(scan.removalRan).Key("removal").Begin('[');
    for (const RemovalRecord& done : scan.removal) {
        json.Begin('{').Key("key").String(KeyRecordName(*done.key)).Key("name").String(done.name);
        json.Key("valueRemoved").Bool(done.valueRemoved).Key("writtenBack").Bool(done.writtenBack);
        json.Key("fileWrittenBack").Bool(done.fileWrittenBack);
        json.Key("file").String(FileOutcomeName(done.file)).Key("copy");
        if (done.copyName.empty())
            json.Null();
        else
            json.Begin('{').Key("name").String(done.copyName).Key("sha256").String(done.copySha256).End('}');
        json.Key("endedProcesses").Begin('[');
        for (const EndedProcess& process : done.endedProcesses)
            json.Begin('{').Key("id").Number(process.id).Key("file").String(process.file).End('}');
        json.End(']').End('}');
    }
    json.End(']').End('}');
}

struct Verdict {
    const wchar_t* verdict;
    const wchar_t* codeName;
};

Verdict VerdictOf(const RunFacts& facts, int exitCode)
{
    const bool restoring = (facts.flags & ArgumentParser::RestoreMode) != 0;
    switch (exitCode) {
    case ExitCleaned:
        if (restoring)
            return {L"restored", L"ExitRestored"};
        // /f runs the removal on a clean machine too: exit 0, nothing removed.
        return {facts.scan.removal.empty() ? L"not-found" : L"removed", L"ExitCleaned"};
    case ExitUsage:
        return {L"usage", L"ExitUsage"};
    case ExitNotFound:
        return {L"not-found", L"ExitNotFound"};
    case ExitRestartNeeded:
        return {L"removed-restart-needed", L"ExitRestartNeeded"};
    case ExitNotRestored:
        return {L"not-restored", L"ExitNotRestored"};
    case ExitRestart:
        return {L"removed-restarting", L"ExitRestart"};
    case ExitAlreadyRunning:
        return {L"already-running", L"ExitAlreadyRunning"};
    case ExitUnsupportedWindows:
        return {L"unsupported-windows", L"ExitUnsupportedWindows"};
    case ExitServiceAccount:
        return {L"service-account", L"ExitServiceAccount"};
    case ExitNotCleaned:
        if (facts.scan.result == DetectionFailed)
            return {L"detection-failed", L"ExitNotCleaned"};
        if (facts.flags & ArgumentParser::NoCleaningMode)
            return {L"listed", L"ExitNotCleaned"};
        return {facts.removalStarted ? L"removal-failed" : L"declined", L"ExitNotCleaned"};
    default:
        return {L"fatal", L"ExitFatal"};
    }
}

std::wstring UserName()
{
    wchar_t name[256] = L"";
    DWORD size = 256;
    return ::GetUserNameW(name, &size) ? std::wstring(name) : std::wstring();
}

void WriteMachine(Json& json, const RunFacts& facts)
{
    std::wstring sid;
    GetCurrentUserSidString(sid);
    json.Key("machine").Begin('{');
    json.Key("computerName").String(ComputerName());
    json.Key("userName").String(UserName());
    json.Key("userSid").String(sid).Key("windows");
    if (facts.versionRead) {
        const OSVERSIONINFOEXW& info = facts.windowsVersion.versionInfo;
        json.Begin('{').Key("version").String(FormatText(L"%lu.%lu.%lu", info.dwMajorVersion, info.dwMinorVersion,
                                                        info.dwBuildNumber));
        json.Key("servicePack").Number(info.wServicePackMajor);
        json.Key("server").Bool(info.wProductType != VER_NT_WORKSTATION);
        json.Key("supported").Bool(facts.windowsVersion.versionFlags != 0).End('}');
    } else {
        json.Null();
    }
    json.Key("wow64").Bool(RunsUnderWow64()).End('}');
}

// Every switch the run took, by the name of its mode.
std::vector<std::wstring> SwitchNames(uint32_t flags)
{
    static const struct {
        uint32_t flag;
        const wchar_t* name;
    } modes[] = {
        {ArgumentParser::SilentMode, L"silent"},          {ArgumentParser::ForcedMode, L"forced"},
        {ArgumentParser::DebugMode, L"debug"},            {ArgumentParser::NoCleaningMode, L"list-only"},
        {ArgumentParser::RestartLaterMode, L"restart-later"}, {ArgumentParser::RestoreMode, L"restore"},
        {ArgumentParser::OutputMode, L"output"},
    };
    std::vector<std::wstring> names;
    for (const auto& mode : modes) {
        if (flags & mode.flag)
            names.push_back(mode.name);
    }
    return names;
}

bool RestartNeeded(const ScanReport& scan)
{
    return RestartDecides(scan) ||
           std::any_of(scan.removal.begin(), scan.removal.end(),
                       [](const RemovalRecord& done) { return done.file == RemovalRecord::FileScheduled; });
}

} // namespace

std::wstring UtcNow()
{
    const std::tm utc = CurrentTime(true);
    return FormatText(L"%04d-%02d-%02dT%02d:%02d:%02dZ", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour,
                      utc.tm_min, utc.tm_sec);
}

std::string RunReportText(const RunFacts& facts, int exitCode)
{
    const Verdict verdict = VerdictOf(facts, exitCode);
    Json json;
    json.Begin('{').Key("schemaVersion").Number(kSchemaVersion);
    json.Key("tool").Begin('{').Key("name").String(L"Win32/Quorax cleaner");
    json.Key("version").String(TEXT(CLEANER_VERSION_TEXT)).Key("bits").Number(sizeof(void*) * 8).End('}');
    json.Key("start").String(facts.start).Key("end").String(UtcNow());
    WriteMachine(json, facts);
    WriteStrings(json, "arguments", facts.arguments);
    WriteStrings(json, "switches", SwitchNames(facts.flags));
    json.Key("verdict").String(verdict.verdict).Key("exitCode").Number(static_cast<unsigned>(exitCode));
    json.Key("exitCodeName").String(verdict.codeName);
    json.Key("restartNeeded").Bool(RestartNeeded(facts.scan));
    json.Key("restartAdvised").Bool(RestartAdvised(facts.scan));
    json.Key("restartDecides").Bool(RestartDecides(facts.scan));
    if (facts.scanned)
        WriteScan(json, facts.scan);
    else
        json.Key("scan").Null();
    WriteStrings(json, "errors", report::RunJournal().errors);
    WriteStrings(json, "warnings", report::RunJournal().warnings);
    return json.End('}').Text();
}

namespace {

bool WriteWholeFile(const std::wstring& path, const std::string& text)
{
    RawFile file(FileOpenRequest{path.c_str(), FileOpenRequest::CreateForWriting});
    return file.GetError() == RawFile::NoError &&
           file.Write(text.data(), static_cast<uint32_t>(text.size())) == static_cast<int32_t>(text.size());
}

} // namespace

// Written whole under a name of its own, then renamed into place: a reader
// finds the report before, the report after, or none, never half of one.
bool WriteRunReport(const std::wstring& path, const RunFacts& facts, int exitCode)
{
    const std::wstring partial = path + L".partial";
    if (WriteWholeFile(partial, RunReportText(facts, exitCode)) &&
        ::MoveFileExW(partial.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return true;
    const DWORD error = ::GetLastError();
    ::DeleteFileW(partial.c_str());
    ::SetLastError(error);
    return false;
}

#include "app/argument_parser.h"

#include "console/report.h"
#include "platform/system_utilities.h"

namespace {

struct Mode {
    wchar_t letter;
    uint32_t flag;
    const wchar_t* announcement;
};

const Mode kModes[] = {
    {L's', ArgumentParser::SilentMode, L"SilentMode Enabled"},
    {L'f', ArgumentParser::ForcedMode, L"ForcedMode Enabled"},
    {L'd', ArgumentParser::DebugMode, L"DebugMode Enabled"},
    {L'n', ArgumentParser::NoCleaningMode, L"NoCleaningMode Enabled"},
    {L'l', ArgumentParser::RestartLaterMode, L"RestartLaterMode Enabled"},
    {L'r', ArgumentParser::RestoreMode, L"RestoreMode Enabled"},
};

void AnnounceModes(uint32_t flags)
{
    report::Rule();
    for (const Mode& mode : kModes) {
        if (flags & mode.flag)
            report::Line(color::Warning, report::Warning, mode.announcement);
    }
    report::Rule();
    report::BlankLine();
}

} // namespace

ArgumentParser& ArgumentParser::Instance()
{
    static ArgumentParser instance;
    return instance;
}

bool ArgumentParser::Parse(int argc, wchar_t** argv, ICustomArgumentParser& custom)
{
    flags = 0;
    restoreFolder.clear();
    bool helpRequested = false;
    for (int index = 1; index < argc; ++index) {
        const std::wstring argument = argv[index];
        // Only the character after "-" or "/" counts: /silent is /s.
        if (argument.size() >= 2 && (argument[0] == L'-' || argument[0] == L'/')) {
            const wchar_t letter = argument[1];
            bool consumed = false;
            for (const Mode& mode : kModes) {
                if (letter == mode.letter) {
                    flags |= mode.flag;
                    consumed = true;
                }
            }
            // /r takes the next argument as its folder; without one, the usage.
            if (letter == L'r') {
                if (index + 1 < argc)
                    restoreFolder = argv[++index];
                helpRequested = helpRequested || restoreFolder.empty();
            }
            if (consumed)
                continue;
            helpRequested = helpRequested || letter == L'h' || letter == L'?';
        }
        arguments.push_back(argument);
    }
    if (flags != 0)
        AnnounceModes(flags);
    if (helpRequested)
        return false;
    return custom.ParseArguments(arguments);
}

void ShowUsage(ICustomArgumentParser& custom)
{
    const std::wstring lines[] = {
        L"",
        L"Usage:",
        GetProgramFileName() + L" [options] <filename(s) or directory name(s)>",
        L"",
        L"Options:",
        L"  /s - Silent mode.",
        L"  /f - Forced clean.",
        L"  /d - Debug mode.",
        L"  /n - Only list files for cleaning (don't clean).",
        L"  /l - Restart later: never restart; exit code 3 when a restart is needed.",
        L"  /r <folder> - Restore what a run removed from its quarantine folder.",
        L"  /h or /? - Show usage.",
    };
    for (const std::wstring& line : lines)
        report::Line(color::Unchanged, report::NoSeverity, line);
    custom.PrintUsage();
    report::BlankLine();
}

#include "app/argument_parser.h"

#include "app/usage_text.h"
#include "console/report.h"
#include "platform/system_utilities.h"

#include <vector>

namespace {

struct Mode {
    wchar_t letter;
    uint32_t flag;
    const wchar_t* announcement;
    bool takesFolder; // the next argument is its folder
};

const Mode kModes[] = {
    {L's', ArgumentParser::SilentMode, L"SilentMode Enabled", false},
    {L'f', ArgumentParser::ForcedMode, L"ForcedMode Enabled", false},
    {L'd', ArgumentParser::DebugMode, L"DebugMode Enabled", false},
    {L'n', ArgumentParser::NoCleaningMode, L"NoCleaningMode Enabled", false},
    {L'l', ArgumentParser::RestartLaterMode, L"RestartLaterMode Enabled", false},
    {L'r', ArgumentParser::RestoreMode, L"RestoreMode Enabled", true},
    {L'o', ArgumentParser::OutputMode, L"OutputMode Enabled", true},
};

// What the command line says, before anything is announced.
struct CommandLine {
    uint32_t flags = 0;
    std::list<std::wstring> arguments;
    std::wstring restoreFolder;
    std::wstring outputFolder;
    bool helpRequested = false;
    std::vector<std::wstring> unknownSwitches; // written as switches, and none of this program's
};

bool WrittenAsSwitch(const std::wstring& argument)
{
    return !argument.empty() && (argument[0] == L'-' || argument[0] == L'/');
}

// Only the character after "-" or "/" counts: /silent is /s. 0 for an
// argument that is no switch.
wchar_t SwitchLetter(const std::wstring& argument)
{
    return argument.size() >= 2 && WrittenAsSwitch(argument) ? argument[1] : L'\0';
}

bool IsHelp(wchar_t letter)
{
    return letter == L'h' || letter == L'?';
}

const Mode* ModeOf(wchar_t letter)
{
    for (const Mode& mode : kModes) {
        if (letter == mode.letter)
            return &mode;
    }
    return nullptr;
}

CommandLine ReadCommandLine(int argc, wchar_t** argv)
{
    CommandLine line;
    for (int index = 1; index < argc; ++index) {
        const std::wstring argument = argv[index];
        const wchar_t letter = SwitchLetter(argument);
        const Mode* mode = ModeOf(letter);
        if (mode == nullptr) {
            // A script's mistyped switch (/S, /F, /x) would otherwise run
            // with no mode at all, every question answered yes.
            if (WrittenAsSwitch(argument) && !IsHelp(letter))
                line.unknownSwitches.push_back(argument);
            // The help switches stay among the arguments, as every other word.
            line.helpRequested = line.helpRequested || IsHelp(letter);
            line.arguments.push_back(argument);
            continue;
        }
        line.flags |= mode->flag;
        if (!mode->takesFolder)
            continue;
        // A switch that takes a folder and has none shows the usage.
        std::wstring& folder = mode->flag == ArgumentParser::RestoreMode ? line.restoreFolder : line.outputFolder;
        folder = index + 1 < argc ? argv[++index] : L"";
        line.helpRequested = line.helpRequested || folder.empty();
    }
    return line;
}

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

std::wstring OutputFolderOf(int argc, wchar_t** argv)
{
    return ReadCommandLine(argc, argv).outputFolder;
}

bool ArgumentParser::Parse(int argc, wchar_t** argv, ICustomArgumentParser& custom)
{
    CommandLine line = ReadCommandLine(argc, argv);
    flags = line.flags;
    restoreFolder = line.restoreFolder;
    outputFolder = line.outputFolder;
    arguments.splice(arguments.end(), line.arguments);
    if (!line.unknownSwitches.empty()) {
        std::wstring known;
        for (const Mode& mode : kModes)
            known += std::wstring(L"/") + mode.letter + L", ";
        for (const std::wstring& unknown : line.unknownSwitches)
            report::Line(color::Failure, report::Error,
                         L"[" + unknown + L"] is no switch of this program: its switches are " + known +
                             L"/h and /?, in lower case");
        return false;
    }
    if (flags != 0)
        AnnounceModes(flags);
    if (line.helpRequested)
        return false;
    return custom.ParseArguments(arguments);
}

void ShowUsage(ICustomArgumentParser& custom)
{
    const std::wstring head[] = {
        L"",
        L"Usage:",
        GetProgramFileName() + L" [options] <filename(s) or directory name(s)>",
        L"",
        L"Options:",
    };
    for (const std::wstring& line : head)
        report::Line(color::Unchanged, report::NoSeverity, line);
    for (const wchar_t* line : kSwitchLines)
        report::Line(color::Unchanged, report::NoSeverity, line);
    report::BlankLine();
    report::Line(color::Unchanged, report::NoSeverity, L"Exit codes:");
    for (const wchar_t* line : kExitCodeLines)
        report::Line(color::Unchanged, report::NoSeverity, line);
    custom.PrintUsage();
    report::BlankLine();
}

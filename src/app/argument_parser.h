#pragma once
#include "cleaner/cleaner_interfaces.h"

#include <cstdint>
#include <list>
#include <string>

class ArgumentParser {
public:
    enum Flags : uint32_t {
        SilentMode = 0x1,
        ForcedMode = 0x2,
        DebugMode = 0x4,
        NoCleaningMode = 0x8,
        RestartLaterMode = 0x10,
        RestoreMode = 0x20,
        OutputMode = 0x40,
    };

    static ArgumentParser& Instance();

    // Takes the switches, announces the modes they set and hands every other
    // argument to the cleaner. False when the usage text is to be shown.
    bool Parse(int argc, wchar_t** argv, ICustomArgumentParser& custom);

    uint32_t flags = 0;
    std::list<std::wstring> arguments;
    std::wstring restoreFolder; // the argument after /r
    std::wstring outputFolder;  // the argument after /o

private:
    ArgumentParser() = default;
};

// The folder after /o, read as Parse reads it, for the log that opens before
// the options are parsed; empty without one.
std::wstring OutputFolderOf(int argc, wchar_t** argv);

void ShowUsage(ICustomArgumentParser& custom);

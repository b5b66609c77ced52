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
    };

    static ArgumentParser& Instance();

    // Takes the switches, announces the modes they set and hands every other
    // argument to the cleaner. False when the usage text is to be shown.
    bool Parse(int argc, wchar_t** argv, ICustomArgumentParser& custom);

    uint32_t flags = 0;
    std::list<std::wstring> arguments;
    std::wstring restoreFolder; // the argument after /r

private:
    ArgumentParser() = default;
};

void ShowUsage(ICustomArgumentParser& custom);

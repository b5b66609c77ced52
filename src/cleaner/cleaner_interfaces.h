#pragma once
// The cleaner interfaces that the cleaning run drives, and their result codes.
#include "cleaner/detection/verdict.h"

#include <cstdint>
#include <list>
#include <string>

class ConsoleProgress;

// The numbers are part of the log ("Cleaning status: ").
enum CleaningResult : int32_t {
    Cleaned = 0,
    CleanedRestartNow = 1,
    CleanedRestartPending = 2,
    CleaningFailed = 3,
};

class IUsermodeCleaner {
public:
    virtual ~IUsermodeCleaner() = default;
    virtual DetectionResult Detect() = 0;
    virtual CleaningResult Clean(ConsoleProgress& progress) = 0;
    virtual std::wstring GetThreatName() = 0;
};

// How a cleaner takes the command-line arguments that are no common switch.
class ICustomArgumentParser {
public:
    virtual ~ICustomArgumentParser() = default;
    // False has the usage text shown.
    virtual bool ParseArguments(std::list<std::wstring>& arguments) = 0;
    // Adds the cleaner's own lines to the usage text.
    virtual void PrintUsage() = 0;
};

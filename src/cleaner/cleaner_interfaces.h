#pragma once
#include <cstdint>
#include <list>
#include <string>

class ConsoleProgress;

enum DetectionResult : int32_t {
    ThreatFound = 0,
    ThreatNotFound = 1,
    ForcedClean = 2,
    DetectionFailed = 3,
};

// The numbers are part of the log ("Cleaning status: ").
enum CleaningResult : int32_t {
    Cleaned = 0,
    CleanedRestartNow = 1,
    CleanedRestartPending = 2,
    CleaningFailed = 3,
};

// One value of the Run key: its name and its data read as text.
struct FoundValue {
    std::wstring name;
    std::wstring data;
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

#pragma once
// The report file: one run's result as data, for a script or for a table of
// many machines. JSON in UTF-8, written beside the log at the run's end;
// README.md documents every field.
#include "cleaner/detection/scan_report.h"
#include "platform/system_utilities.h"

#include <cstdint>
#include <string>
#include <vector>

// What the run learnt on its way, as far as it got.
struct RunFacts {
    std::wstring start;                  // UTC, ISO 8601
    std::vector<std::wstring> arguments; // as given, without the program's name
    bool versionRead = false;
    WindowsVersion windowsVersion = {};
    uint32_t flags = 0; // ArgumentParser::Flags
    bool scanned = false;
    ScanReport scan;
    bool removalStarted = false;
};

// The current time in UTC, ISO 8601 to the second: 2024-01-31T09:05:07Z.
std::wstring UtcNow();
// The report's text, which ends at the process's exit code.
std::string RunReportText(const RunFacts& facts, int exitCode);
// False when the file cannot be written.
bool WriteRunReport(const std::wstring& path, const RunFacts& facts, int exitCode);

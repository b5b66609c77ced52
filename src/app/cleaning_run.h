#pragma once

#include "app/run_report.h"

#include <string>

// Where a run's files go.
struct RunPlace {
    // The log's path without ".log": the report is runName + ".json", and
    // what the run removes is kept in the folder runName + ".quarantine".
    std::wstring runName;
    std::wstring outputFolder; // the full path of /o's folder; empty without /o
};

// The cleaning run from the version check to the restart question; returns
// the exit code, and keeps what it learns in facts as it goes.
int RunCleaning(int argc, wchar_t** argv, const RunPlace& place, RunFacts& facts);

#pragma once

#include "app/run_report.h"

#include <string>

// The cleaning run from the version check to the restart question; returns
// the exit code, and keeps what it learns in facts as it goes. runName is
// the log's name without ".log": what the run removes is kept in the folder
// runName + ".quarantine".
int RunCleaning(int argc, wchar_t** argv, const std::wstring& runName, RunFacts& facts);

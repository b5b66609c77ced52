#pragma once

#include <string>

// The cleaning run from the version check to the restart question; returns
// the exit code. runName is the log's name without ".log": what the run
// removes is kept in the folder runName + ".quarantine".
int RunCleaning(int argc, wchar_t** argv, const std::wstring& runName);

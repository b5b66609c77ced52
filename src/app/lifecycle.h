#pragma once
#include <string>

// The process around the cleaning run: COM, the log, "Begin" and "End", the
// restart that the run may ask for, and the crash path.
int RunProgram(int argc, wchar_t** argv);

// Local "yyyymmdd.hhmmss.pid" for the log file's name.
std::wstring GetLogTimestamp();

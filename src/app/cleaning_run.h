#pragma once

// The cleaning run from the version check to the restart question; returns
// the exit code.
int RunCleaning(int argc, wchar_t** argv);

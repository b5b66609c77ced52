#pragma once
// Every wait of the tests follows from one value, the seconds that one test
// program may run: CLEANER_TEST_SECONDS, which the scripts also derive the
// terminal runner's and ctest's limits from. Under emulated 32-bit Wine a
// program starts in about a minute where wine64 takes 65 ms.
#include <windows.h>

DWORD TestProgramMilliseconds();
// For one child process, the cleaner's runs included.
DWORD ChildProcessMilliseconds();

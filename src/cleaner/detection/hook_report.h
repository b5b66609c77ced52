#pragma once
// The hook report of the debug mode: which functions of the process's own
// ntdll.dll differ from its file, which system-call transition leads out of
// the system's code or into code that differs from its file, and which
// registry functions of the ordinary view lead out of the system's code,
// and where to.
#include "cleaner/native/code_origin.h"

#include <windows.h>

#include <vector>

// ntdllFile is a file of the system's ntdll.dll (the private copy's), read
// for what the process's own should hold; every hooked function goes into
// found.
void FindHookedFunctions(HANDLE ntdllFile, std::vector<HookFinding>& found);

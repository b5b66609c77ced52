#pragma once
// The hook report of the debug mode: which functions of the process's own
// ntdll.dll differ from its file, which system-call transition leads out of
// the system's code or into code that differs from its file, and which
// registry functions of the ordinary view lead out of the system's code,
// and where to.
#include "cleaner/native/code_origin.h"

#include <windows.h>

#include <vector>

class PeImage;

// ntdllFile is the system's ntdll.dll as the private copy read it: what the
// process's own should hold; wine: the system is Wine's. Every hooked
// function goes into found. Every fact comes through the copy, which must
// be proven.
void FindHookedFunctions(const PeImage& ntdllFile, bool wine, std::vector<HookFinding>& found);

#pragma once
// /r: puts back what a run kept in its quarantine folder, through the
// private copy's native functions.
#include "cleaner/native/private_library.h"

#include <string>

// Reads the folder's restore list, prepares library, and puts back every
// value and file it names; with listOnly, only shows and logs what it would
// put back. False when anything could not be (each such entry has an ERROR
// record).
bool RestoreFromQuarantine(const std::wstring& folder, bool listOnly, PrivateLibrary& library);

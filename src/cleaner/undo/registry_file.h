#pragma once
// The registry file of the removed values, for reg import or a double-click
// in Explorer: UTF-16 little-endian with a byte-order mark.
#include "cleaner/undo/restore_list.h"

#include <string>

// A .reg file has no way to write a NUL, CR or LF in a quoted text: a
// value's name, or a string's data.
bool RegistryFileCanHold(const std::wstring& text);
std::wstring RegistryFileHeader();
// The line that the values of the key follow.
std::wstring RegistryFileSection(const AutostartKey& key);
std::wstring RegistryFileLine(const SavedValue& value);

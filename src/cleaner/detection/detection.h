#pragma once
// The two views of every autostart key compared: the ordinary registry API,
// which the trojan may have hooked, against the private copy's native
// functions; and the tests that tell the trojan's start-up command.
#include "cleaner/detection/scan_report.h"

#include <string>

class PrivateLibrary;

// Lists every key of the table through both views into report, takes the
// values that only the native view shows and that pass a start-up test, and
// sets the report's result. The copy is proven right before and right
// after each key's native listing; a proof that fails ends the comparison,
// with no verdict and the report's libraryError saying why.
void CompareViews(ScanReport& report, PrivateLibrary& library);

// The start-up command tests: "X:\...exe " followed by arguments.
bool IsExeCommandLine(const std::wstring& text);
std::wstring GetExtension(const std::wstring& text);
std::wstring GetFileNamePart(const std::wstring& text);

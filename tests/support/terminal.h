#pragma once
// Tests that need a real console run inside a terminal (tmux) started by
// run-in-terminal.sh. The console then belongs to the tests: the test
// report goes to a file, and keys are typed by the terminal on request.
#include <windows.h>

#include <string>

// Sends the report to the file the terminal runner named, if any.
void ReportToFileWhenInTerminal();
bool InTerminal();
// A line of the test report between the tests' own: the report file inside
// the terminal, standard output elsewhere.
void ReportLine(const std::string& text);
// Has the terminal type keys (tmux key names, blank-separated); returns when
// they were sent.
void TypeKeys(const std::string& keys);
// Types blank-separated keys as a person would, one after the other: every
// read of a key first discards what is queued.
void TypeKeysOneByOne(const std::string& keys);
// Waits until text stands somewhere on the console's screen.
bool WaitForScreenText(const std::wstring& text, DWORD timeoutMilliseconds = 20000);
// Whether not one character stands on the console's screen.
bool ScreenIsBlank();
// One row of the screen buffer, and one cell's attribute.
std::wstring ReadScreenRow(HANDLE output, SHORT row);
WORD ReadScreenAttribute(HANDLE output, COORD cell);

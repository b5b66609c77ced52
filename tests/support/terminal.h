#pragma once
// Tests that need a real console run inside a terminal (tmux) started by
// run-in-terminal.sh. The console then belongs to the tests: the test
// report goes to a file, and keys are typed by the terminal on request.
#include <windows.h>

#include <string>

// A line appended to the terminal runner's report by a process other than
// the test program (its watchdog, once the program is gone); to standard
// error where no terminal runs it.
void AppendReportLine(const std::string& text);
// Sends the report to the file the terminal runner named, if any.
void ReportToFileWhenInTerminal();
bool InTerminal();
// A line of the test report between the tests' own: the report file inside
// the terminal, standard output elsewhere.
void ReportLine(const std::string& text);
// Says by name that the running test checks nothing on this build or
// machine, and why. For a test program that runs emulated, where a skip
// starts a thread of gtest's that ends the program, in place of GTEST_SKIP.
void ReportNotApplicable(const std::string& reason);
// Has the terminal type keys (tmux key names, blank-separated); returns when
// they were sent.
void TypeKeys(const std::string& keys);
// Waits until text stands somewhere on the console's screen; with a timeout
// of 0, whether it stands there now.
bool WaitForScreenText(const std::wstring& text, DWORD timeoutMilliseconds = 20000);
// Whether not one character stands on the console's screen.
bool ScreenIsBlank();
// What the screen shows, a line per row, without trailing blanks.
std::string ScreenText();
// One row of the screen buffer, and one cell's attribute.
std::wstring ReadScreenRow(HANDLE output, SHORT row);
WORD ReadScreenAttribute(HANDLE output, COORD cell);

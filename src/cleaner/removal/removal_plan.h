#pragma once
// What removing a recorded value does with the file behind it. The removal
// carries the decision out; the list-only run reports it.
#include <windows.h>

#include <string>

class NativeFile;

struct FilePlan {
    enum Action {
        Delete,              // path names an existing file: delete it, or schedule it
        AlreadyGone,         // path names no existing file: nothing to do
        LeaveSystemFile,     // path lies in the Windows or a Program Files folder
        LeaveNoAbsolutePath, // the data names no absolute path; path is the data
        LeaveUnresolved,     // where path leads cannot be told
        LeaveNotAProgram,    // path names a file that is not of the kind its value runs
        LeaveNotTheUsers,    // a raised run: the user's own rights could not have written the file
    };
    // What the file must be to go: what Windows, or the program of Windows
    // that the value runs, runs.
    enum Kind {
        Program, // an executable image (MZ, and the PE signature where it points)
        Library, // the same, run by rundll32 or regsvr32
        Script,  // a script by its extension, run by a script host or cmd
    };
    Action action;
    std::wstring path;
    Kind kind = Program;
    std::wstring host{}; // the program of Windows that runs it (rundll32.exe); empty where it is the program
};

// The whole data text when it is an absolute path of an existing file, else
// the program path of the command line it holds; forward slashes count as
// backslashes. Where that program is one of Windows' that runs what it is
// given (rundll32, regsvr32, the script hosts, mshta, cmd /c, powershell
// -File), the file it is given instead, when it is of the kind it runs: the
// program of Windows stays. Every fact about the file comes through the
// private copy.
FilePlan PlanFileRemoval(const std::wstring& data);

// The same for a file already opened (by path) through the copy: where the
// handle leads, and, when it was opened to be read, whether it is of the
// kind it must be (an executable image's headers, MZ and the PE signature
// where they point, for a program or a library; a script's extension): the
// file behind this family's start-up value is run by it, and only such a
// file is ever deleted.
FilePlan PlanForOpenedFile(const NativeFile& file, const FilePlan& plan, bool readable);
// How the records name a plan that leaves its file ("was" or "would be"
// left, and why), and one whose file is gone.
std::wstring FileLeftRecord(const FilePlan& plan, const wchar_t* verb);
std::wstring NothingToRemoveRecord(const FilePlan& plan);

// The program a Run entry starts, taken as Windows takes it: a quoted first
// token, or else the text up to and including the first ".exe" followed by
// a blank or the end (case-insensitive). Empty unless absolute (a drive
// letter or a UNC path).
std::wstring ProgramPathOf(const std::wstring& commandLine);

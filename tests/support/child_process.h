#pragma once
// Test programs start themselves again as children to observe what only a
// process of its own shows: exit-time releases, single-instance mutexes,
// output redirected to a file, DLL overrides.
#include <windows.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

extern const wchar_t kChildSwitch[];

using ChildBody = int (*)(int argc, wchar_t** argv);

// Registers a child body under a name, at static initialisation.
struct ChildRegistration {
    ChildRegistration(const wchar_t* name, ChildBody body);
};
#define TEST_CHILD(name)                                                         \
    int name##_ChildBody(int argc, wchar_t** argv);                             \
    static ChildRegistration name##_registration(L## #name, &name##_ChildBody); \
    int name##_ChildBody([[maybe_unused]] int argc, [[maybe_unused]] wchar_t** argv)

int RunChild(const wchar_t* name, int argc, wchar_t** argv);

struct ChildResult {
    DWORD exitCode = 0;
    std::string output; // everything the child wrote to standard output
};

struct ChildOptions {
    std::wstring program;                  // default: this test program
    std::vector<std::wstring> arguments;
    std::vector<std::wstring> environment; // extra NAME=value entries
    std::wstring workingDirectory;         // default: the current one
    DWORD timeoutMilliseconds = 0;         // default: ChildProcessMilliseconds()
    bool outputToConsole = false;  // the child draws into this console
    bool inputFromNothing = false; // standard input is the NUL device
    // Called while the child is still suspended, before its first instruction.
    std::function<void(const PROCESS_INFORMATION& process)> beforeStart;
    // Called once the child runs, before the wait for its end.
    std::function<void(HANDLE process)> whileRunning;
};

// Runs a process with standard output redirected to a file and returns its
// exit code and output; the exit code is 0xDEAD when it timed out.
ChildResult RunProcess(const ChildOptions& options);
// Runs a registered child body of this very program.
ChildResult RunChildOf(const wchar_t* name, std::vector<std::wstring> arguments = {},
                       std::vector<std::wstring> environment = {});

// Waits for a started process and closes its handles; a process still running
// after the timeout is ended with 0xDEAD.
DWORD WaitForExit(PROCESS_INFORMATION& process, DWORD timeoutMilliseconds);

// Starts a helper program with start and waits until ready() holds, as long
// as a child's run may take. Under emulation Wine's own start of a program
// fails now and then, before the program runs: a start whose process ended
// before it was ready is tried again, twice at most. False when none became
// ready (started then holds nothing); a process that is still starting when
// the time runs out is ended.
bool StartWhenReady(const std::function<bool(PROCESS_INFORMATION& started)>& start, const std::function<bool()>& ready,
                    PROCESS_INFORMATION& started);

// Wine's simulated restart of Windows, which carries out the deletions
// scheduled for the next start; its exit code, 0 when it ran.
DWORD SimulateRestart();

std::wstring ThisProgram();
// The program and its arguments, each quoted where it needs to be.
std::wstring CommandLine(const std::wstring& program, const std::vector<std::wstring>& arguments);
// An environment block with entries added or replaced.
std::wstring EnvironmentWith(const std::vector<std::wstring>& entries);

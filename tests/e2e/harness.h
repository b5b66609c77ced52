#pragma once
// Runs the real cleaner.exe on a prepared machine: the trojan's hook is
// injected before the program's first instruction, so its value is hidden
// from the ordinary registry API exactly as on an infected machine.
#include <windows.h>

#include <string>
#include <vector>

struct Scenario {
    Scenario(std::vector<std::wstring> arguments = {}, std::wstring mode = L"")
        : arguments(std::move(arguments)), mode(std::move(mode))
    {
    }

    std::vector<std::wstring> arguments;
    std::wstring hide;                     // names the injected hook hides
    std::wstring mode;                     // the hook's further lies (TROJAN_MODE)
    std::vector<std::wstring> environment; // more entries for the hook, such as TROJAN_LIVING=upd
    bool injectHook = true;                // false: a machine without the trojan's code
    bool inConsole = false;                // draw into the terminal; else output to a file
    std::vector<std::string> answers;      // a key for each box that waits, in order
    DWORD answerDelay = 0;                 // how long the user reads each box before the key, in ms
    std::wstring workingDirectory;         // default: a fresh folder of the run
    std::wstring logFolder;                // where the log lands; default: the working directory
    bool logBreaksOff = false;             // the log's disk fills up during the run
    std::wstring interruptAt;              // once the log holds this, Ctrl+C reaches the console
    bool watchModules = false;             // the hook lists the modules cleaner.exe loads
};

struct Outcome {
    DWORD exitCode = 0;
    std::string output;                 // standard output, when redirected
    std::wstring log;                   // the log's text after its byte-order mark
    std::string logMark;                // the log's first two bytes
    std::vector<std::wstring> records;  // the log's records without "[date time] - "
    std::wstring logName;
    std::wstring quarantine;            // the run's quarantine folder, when it made one
    std::string report;                 // the report file's text, when the run wrote one
    std::string restartRequests;        // a line for each restart request that the hook answered
    std::vector<std::wstring> modules;  // with watchModules: each module loaded in it, lower case
};

// An environment variable's value; empty when unset or longer than MAX_PATH.
std::wstring Environment(const wchar_t* name);
std::wstring CleanerProgram();
// The record in which the cleaner states whether it runs under WoW64, as it
// must read for the cleaner.exe that this program starts.
std::wstring ExpectedWow64Record();
Outcome RunCleaner(const Scenario& scenario);
// Whether the cleaner is the 32-bit one under WoW64, driven from this
// 64-bit program.
bool CleanerOfTheOtherWidth();
// Starts a program of the cleaner's width (with ownWidth, of this
// program's) with the hook of that width loaded before its first
// instruction, as an infected program of the user runs, the environment
// entries added; false when it could not be.
bool StartWithHook(const std::wstring& program, const std::vector<std::wstring>& arguments,
                   const std::vector<std::wstring>& environment, PROCESS_INFORMATION& started,
                   bool ownWidth = false);
// A program of the cleaner's width that holds a file open until it is ended.
std::wstring HolderProgram();
// The same, of this program's width.
std::wstring OwnWidthHolderProgram();

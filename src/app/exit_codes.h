#pragma once

// What the program's exit code tells a calling script.
enum ExitCode : int {
    ExitCleaned = 0,
    ExitUsage = 1,
    ExitNotFound = 2,
    ExitRestartNeeded = 3, // removed; a restart is needed to finish, and none was started (/l)
    ExitRestart = 5,
    ExitAlreadyRunning = 6,
    ExitUnsupportedWindows = 8,
    ExitNotCleaned = 11,
    ExitFatal = 255,
};

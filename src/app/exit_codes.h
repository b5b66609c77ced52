#pragma once

// What the program's exit code tells a calling script.
enum ExitCode : int {
    ExitCleaned = 0,
    ExitRestored = 0, // /r: everything in the quarantine folder is back
    ExitUsage = 1,
    ExitNotFound = 2,
    ExitRestartNeeded = 3, // removed; a restart is needed to finish, and none was started (/l)
    ExitNotRestored = 4, // /r: something could not be put back, or the folder cannot be used
    ExitRestart = 5,
    ExitAlreadyRunning = 6,
    ExitNoOutputFolder = 7, // /o: the folder cannot be made or written; nothing ran
    ExitUnsupportedWindows = 8,
    ExitServiceAccount = 9, // a service account runs the cleaner, which must run as the user
    ExitNotCleaned = 11,
    ExitFatal = 255,
};

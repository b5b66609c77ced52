#include "app/usage_text.h"

// scripts/release.sh copies the lines between each BEGIN and END mark into
// the release's README.txt: one string literal a line, no other escape than
// \\ and \". Every line fits a console of 80 columns.

// BEGIN switches
const std::vector<const wchar_t*> kSwitchLines = {
    L"  /s - Silent mode.",
    L"       No question is shown and every question answers no: a threat that",
    L"       is found is reported, not removed.",
    L"  /f - Forced clean.",
    L"       Removes without asking, and restarts Windows when that is needed.",
    L"  /d - Debug mode.",
    L"       Names each function that some program hooked, and where it leads.",
    L"  /n - Only list files for cleaning (don't clean).",
    L"  /l - Restart later: never restart; exit code 3 when a restart is needed.",
    L"  /r <folder> - Restore what a run removed from its quarantine folder.",
    L"  /o <folder> - Write the log, the report and the quarantine into this folder.",
    L"  /h or /? - Show usage.",
    L"  Switches are lower-case letters after / or -: any other argument written",
    L"  as a switch (/S, /x) ends the run with this text and exit code 1.",
};
// END switches

// BEGIN exit codes
const std::vector<const wchar_t*> kExitCodeLines = {
    L"  0    removed, no restart needed (or the restart declined); under /f also",
    L"       a machine with nothing to remove; /r: everything was put back",
    L"  1    the usage text was shown",
    L"  2    no threat was found",
    L"  3    removed; a restart is needed to finish, and none was started",
    L"  4    /r: not everything could be put back",
    L"  5    removed, and Windows was asked to restart",
    L"  6    another instance of the cleaner is running",
    L"  7    /o: the output folder cannot be made or written; nothing ran",
    L"  8    this Windows release is not supported",
    L"  9    a service account runs the cleaner: run it as the user",
    L"  11   the threat is still there, or the machine is not known to be clean",
    L"  255  the log could not be created, or the run failed",
};
// END exit codes

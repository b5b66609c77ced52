#pragma once
// The switches and the exit codes as the usage text shows them. The
// release's README.txt takes the same lines from usage_text.cpp
// (scripts/release.sh), so that what a user reads there never drifts from
// what the program does.
#include <vector>

extern const std::vector<const wchar_t*> kSwitchLines;
extern const std::vector<const wchar_t*> kExitCodeLines;

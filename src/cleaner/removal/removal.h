#pragma once
// Removing one value taken for the trojan's: its value deleted through the
// private copy's native functions and its file as its plan says, each kept
// in the quarantine first; and whether a removed value came back.
#include "cleaner/native/autostart_keys.h"
#include "cleaner/removal/removal_plan.h"
#include "cleaner/removal/running_file.h"

#include <string>
#include <vector>

class PrivateLibrary;
class Quarantine;

// What the removal did with one trojan value, in the order of removal.
struct RemovalRecord {
    enum FileOutcome {
        FileLeft,      // the plan leaves the file, or there is none
        FileDeleted,
        FileScheduled, // deleted at the next start of Windows
        FileNotRemoved // neither deleted nor scheduled
    };
    const AutostartKey* key = nullptr;
    std::wstring name;
    bool valueRemoved = false;
    bool writtenBack = false;     // there again after its removal
    bool fileWrittenBack = false; // its file there again (or no longer scheduled)
    FileOutcome file = FileLeft;
    std::wstring filePath; // where the file removed, or scheduled, was found, as a drive path
    std::wstring copyName; // in the quarantine folder; empty when none was saved
    std::wstring copySha256;
    std::vector<EndedProcess> endedProcesses; // ran from the file, ended so that it could go
};

// Removes the value of that name from key, and then its file as plan says;
// what was done, valueRemoved false when the value stays.
RemovalRecord RemoveValue(const AutostartKey& key, const std::wstring& name, const FilePlan& plan,
                          Quarantine& quarantine);
// Whether the file that a removal deleted, or scheduled for deletion at the
// next start, is there again, or no longer scheduled, as the copy finds it;
// an ERROR record when it is.
bool IsFileBack(const RemovalRecord& done);
// Whether a removed value is there again, by a native listing that the copy
// is proven around; a key that cannot be opened or read to its end cannot
// tell, and counts as if it were, as does a proof that fails (copyProblem
// then says why). Each is an ERROR record.
bool IsBack(PrivateLibrary& library, const AutostartKey& key, const std::wstring& name, std::wstring& copyProblem);

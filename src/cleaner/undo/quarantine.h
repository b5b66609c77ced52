#pragma once
// What a removal takes is kept in a folder beside the log, so that it can be
// put back: a registry file that reg import and Explorer accept, copies of
// the files that cannot be started by a double-click nor found again by a
// scanner, and a restore list that the cleaner reads back.
#include "cleaner/undo/restore_list.h"
#include "log/log_file.h"

#include <windows.h>

#include <cstdint>
#include <string>

extern const wchar_t kRestoreListName[];
extern const wchar_t kRegistryFileName[];

// How the records of the backup and of the restore name what they handle:
// "registry value [HKCU\\...\\Run\\name]" and "file [path]".
std::wstring RegistryValueRecordName(const AutostartKey& key, const std::wstring& name);
std::wstring FileRecordName(const std::wstring& path);

// A file of the quarantine folder.
std::wstring InQuarantine(const std::wstring& folder, const std::wstring& name);

// Copies from one file into another, every byte xor-ed with the copies' key,
// and takes the size and SHA-256 of the plain side: what is read when
// hiding, what is written when revealing. Without a target it only measures.
enum class CopyDirection { Hide, Reveal };
bool TransferCopy(RawFile& from, RawFile* to, CopyDirection direction, uint64_t& size, std::wstring& sha256);

// Keeps what one run removes. The folder is made when the first thing is
// saved. A backup that cannot be made is a WARNING record, never a reason to
// leave the threat in place.
class Quarantine {
public:
    explicit Quarantine(std::wstring folder) : folder(std::move(folder)) {}

    // Starts the entry of the next removed value and saves the value of that
    // name as the key (opened as handle) holds it now.
    void SaveValue(HANDLE handle, const AutostartKey& key, const std::wstring& name);
    // Saves a copy of the file in the entry of the last saved value; what
    // was saved, or no copy's name when nothing was.
    SavedFile SaveFile(const std::wstring& path);

private:
    bool Prepare();

    enum class State { NotMade, Ready, Failed };

    std::wstring folder;
    State state = State::NotMade;
    unsigned entry = 0;
    RestoreListFile restoreList;
    LogFile registryFile;
    const AutostartKey* registryFileSection = nullptr; // the key whose values the file's last lines are
};

#pragma once
// What a removal takes is kept in a folder beside the log, so that it can be
// put back: a registry file that reg import and Explorer accept, copies of
// the files that cannot be started by a double-click nor found again by a
// scanner, and a restore list that the cleaner reads back.
//
// The restore list is UTF-16 little-endian with a byte-order mark; every
// line, the last one included, ends with CR LF, and fields are separated by
// a tab. The first line is kRestoreListHeader; then, for each removal N
// (from 1, in the order of removal), at most one line of each kind:
//   value <N> <type, decimal> <name: 4 hex digits per UTF-16 unit> <data: 2 hex digits per byte>
//   file  <N> <copy's name in the folder> <size, decimal> <SHA-256, hex> <original full path>
// A file line without a value line of its number is a file whose value
// could not be saved.
#include "log/log_file.h"

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

extern const wchar_t kRestoreListName[];
extern const wchar_t kRegistryFileName[];
extern const wchar_t kRestoreListHeader[];

struct SavedValue {
    std::wstring name;
    DWORD type = REG_NONE;
    std::vector<unsigned char> data;
};

struct SavedFile {
    std::wstring copyName; // in the quarantine folder
    uint64_t size = 0;
    std::wstring sha256; // of the original content
    std::wstring path;   // where it was, full
};

// What one removal took: its value, its file, or both.
struct RestoreEntry {
    unsigned number = 0;
    bool hasValue = false;
    SavedValue value;
    bool hasFile = false;
    SavedFile file;
};

// How the records of the backup and of the restore name what they handle:
// "registry value [HKCU\\...\\Run\\name]" and "file [path]".
std::wstring ValueRecordName(const std::wstring& name);
std::wstring FileRecordName(const std::wstring& path);

// A file of the quarantine folder.
std::wstring InQuarantine(const std::wstring& folder, const std::wstring& name);

std::wstring RestoreListLine(unsigned number, const SavedValue& value);
std::wstring RestoreListLine(unsigned number, const SavedFile& file);
// The whole list's text after its byte-order mark. False, with the line and
// what is wrong with it in problem, unless every complete line is
// well-formed. A last line without its CR LF was cut short by a failed
// write: it is left out, and cutShort names it.
bool ParseRestoreList(const std::wstring& text, std::vector<RestoreEntry>& entries, std::wstring& problem,
                      std::wstring& cutShort);

// A .reg file has no way to write a NUL, CR or LF in a quoted text: a
// value's name, or a string's data.
bool RegistryFileCanHold(const std::wstring& text);
std::wstring RegistryFileHeader();
std::wstring RegistryFileLine(const SavedValue& value);

// Copies from one file into another, every byte xor-ed with the copies' key,
// and takes the size and SHA-256 of the plain side: what is read when
// hiding, what is written when revealing. Without a target it only measures.
enum class CopyDirection { Hide, Reveal };
bool TransferCopy(RawFile& from, RawFile* to, CopyDirection direction, uint64_t& size, std::wstring& sha256);

// The restore list, written a whole line at a time: a line that could not be
// written whole (the disk is full) is cut off again, so that the list always
// ends with its last complete line.
class RestoreListFile {
public:
    // Creates the file with its byte-order mark and header line.
    bool Create(const std::wstring& listPath);
    bool Append(const std::wstring& line);

private:
    bool Write(const std::wstring& text, FileOpenRequest::Mode mode);

    std::wstring path;
    uint64_t completeBytes = 0;
};

// Keeps what one run removes. The folder is made when the first thing is
// saved. A backup that cannot be made is a WARNING record, never a reason to
// leave the threat in place.
class Quarantine {
public:
    explicit Quarantine(std::wstring folder) : folder(std::move(folder)) {}

    // Starts the entry of the next removed value and saves the value of that
    // name as the key holds it now.
    void SaveValue(HANDLE key, const std::wstring& name);
    // Saves a copy of the file in the entry of the last saved value.
    void SaveFile(const std::wstring& path);

private:
    bool Prepare();

    enum class State { NotMade, Ready, Failed };

    std::wstring folder;
    State state = State::NotMade;
    unsigned entry = 0;
    RestoreListFile restoreList;
    LogFile registryFile;
};

#pragma once
// The restore list: what a run removed, exactly, for /r to put back.
//
// The restore list is UTF-16 little-endian with a byte-order mark; every
// line, the last one included, ends with CR LF, and fields are separated by
// a tab. The first line is kRestoreListHeader; then, for each removal N
// (from 1, in the order of removal), at most one line of each kind:
//   value <N> <key> <type, decimal> <name: 4 hex digits per UTF-16 unit> <data: 2 hex digits per byte>
//   file  <N> <copy's name in the folder> <size, decimal> <SHA-256, hex> <original full path>
// The key is named as the records name it (HKCU\SOFTWARE\...\Run), and
// must be one of the table's whose values are removed. A list of the first
// version, whose value lines have no key, holds the current user's Run key's.
// A file line without a value line of its number is a file whose value
// could not be saved.
#include "cleaner/native/autostart_keys.h"
#include "streams/raw_file.h"

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

extern const wchar_t kRestoreListHeader[];

struct SavedValue {
    const AutostartKey* key = &RunKey();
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

// The one name the writer gives the copy of entry number: nothing that
// leads out of the folder, and no device name such as CON.
std::wstring CopyName(unsigned number);

std::wstring RestoreListLine(unsigned number, const SavedValue& value);
std::wstring RestoreListLine(unsigned number, const SavedFile& file);
// The whole list's text after its byte-order mark. False, with the line and
// what is wrong with it in problem, unless every complete line is
// well-formed. A last line without its CR LF was cut short by a failed
// write: it is left out with the entry it belongs to, and cutShort names it.
bool ParseRestoreList(const std::wstring& text, std::vector<RestoreEntry>& entries, std::wstring& problem,
                      std::wstring& cutShort);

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

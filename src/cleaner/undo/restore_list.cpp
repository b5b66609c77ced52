/*
 * Turns saved values and files into tab-separated lines, appends them to the list on disk and
 * parses them back. ParseRestoreList splits the text, and ParseLine hands each line's fields to
 * the value or file parser; lines with the same number meet in one RestoreEntry. A malformed
 * complete line rejects the whole list, while a cut last line costs only its entry.
 * RestoreListFile needs Create before Append, and its completeBytes marks the end of the last line
 * written whole.
 */
#include "cleaner/undo/restore_list.h"

#include "cleaner/native/native_registry.h"
#include "platform/file_paths.h"
#include "platform/sha256.h"
#include "platform/text_format.h"

const wchar_t kRestoreListHeader[] = L"Win32/Quorax cleaner restore list 2";
// The first version's value lines have no key: they are the Run key's.
const wchar_t kFirstRestoreListHeader[] = L"Win32/Quorax cleaner restore list 1";

namespace {

// The registry's limit on a value name, in characters.
constexpr size_t kLongestName = 16383;
// A run removes at most one entry per value it examines.
constexpr unsigned kMostEntries = kMostValues;

int HexDigitValue(wchar_t digit)
{
    if (digit >= L'0' && digit <= L'9')
        return digit - L'0';
    if (digit >= L'a' && digit <= L'f')
        return digit - L'a' + 10;
    if (digit >= L'A' && digit <= L'F')
        return digit - L'A' + 10;
    return -1;
}

// Groups of digits, each group one unit: 2 digits a byte, 4 a character.
// The count is checked before anything is expanded.
bool ParseHexUnits(const std::wstring& text, size_t digitsPerUnit, size_t mostUnits, std::vector<unsigned>& units)
{
    // Empty text passes as zero units, which a default value's empty name and empty data need.
    // With four digits a unit, "00520075" gives 0x52 and 0x75.
    if (text.size() % digitsPerUnit != 0 || text.size() / digitsPerUnit > mostUnits)
        return false;
    units.clear();
    for (size_t at = 0; at < text.size(); at += digitsPerUnit) {
        unsigned value = 0;
        for (size_t digit = 0; digit < digitsPerUnit; ++digit) {
            const int digitValue = HexDigitValue(text[at + digit]);
            if (digitValue < 0)
                return false;
            value = value << 4 | static_cast<unsigned>(digitValue);
        }
        units.push_back(value);
    }
    return true;
}

bool ParseDecimal(const std::wstring& text, uint64_t limit, uint64_t& value)
{
    // The largest 64-bit number has 20 digits, so a longer text is refused, leading zeros
    // included.
    if (text.empty() || text.size() > 20)
        return false;
    value = 0;
    for (const wchar_t digit : text) {
        if (digit < L'0' || digit > L'9')
            return false;
        const unsigned digitValue = static_cast<unsigned>(digit - L'0');
        // Tests value * 10 + digitValue <= limit without computing it, so nothing can overflow.
        // With a limit of 255 and a value of 25, the digit 5 gives 250 / 10 = 25 and passes; 6
        // gives 24 and is refused. The limit must be at least 9, or the subtraction would wrap.
        if (value > (limit - digitValue) / 10)
            return false;
        value = value * 10 + digitValue;
    }
    return true;
}

// Empty pieces are kept: "a\r\nb\r\n" gives "a", "b" and "". ParseRestoreList relies on that last
// piece to tell a complete list from a cut one. The separator must not be empty, or the loop would
// never advance.
std::vector<std::wstring> Split(const std::wstring& text, const std::wstring& separator)
{
    std::vector<std::wstring> pieces;
    size_t start = 0;
    for (size_t at = text.find(separator); at != std::wstring::npos; at = text.find(separator, start)) {
        pieces.push_back(text.substr(start, at - start));
        start = at + separator.size();
    }
    pieces.push_back(text.substr(start));
    return pieces;
}

// Only a key whose values a run removes can have one to put back.
const AutostartKey* RemovableKeyNamed(const std::wstring& recordName)
{
    const AutostartKey* key = FindAutostartKey(recordName);
    return key != nullptr && key->keptBecause == nullptr ? key : nullptr;
}

bool ParseValueFields(std::vector<std::wstring> fields, bool keyed, SavedValue& value)
{
    value.key = &RunKey();
    // Taking the key's field out leaves both formats with the same five: kind, number, type, name,
    // data. The fields are passed by value so that this doesn't change the caller's.
    if (keyed && fields.size() > 2) {
        value.key = RemovableKeyNamed(fields[2]);
        fields.erase(fields.begin() + 2);
    }
    uint64_t type = 0;
    std::vector<unsigned> name;
    std::vector<unsigned> data;
    // The field count is tested before any field is indexed. A null key here means that the name
    // is unknown or that the key's values are not removed.
    if (value.key == nullptr || fields.size() != 5 || !ParseDecimal(fields[2], 0xFFFFFFFFu, type) ||
        !ParseHexUnits(fields[3], 4, kLongestName, name) || !ParseHexUnits(fields[4], 2, kLongestData, data))
        return false;
    value.type = static_cast<DWORD>(type);
    value.name.assign(name.begin(), name.end());
    value.data.assign(data.begin(), data.end());
    return true;
}

// The copy name must be exactly the one made from the entry's number, so a list cannot point the
// restore at a file elsewhere. The digest's length is tested apart because ParseHexUnits sets only
// an upper limit.
bool ParseFileFields(const std::vector<std::wstring>& fields, unsigned number, SavedFile& file)
{
    std::vector<unsigned> digest;
    if (fields.size() != 6 || fields[2] != CopyName(number) || !ParseDecimal(fields[3], UINT64_MAX, file.size) ||
        fields[4].size() != 2 * Sha256::kDigestSize || !ParseHexUnits(fields[4], 2, Sha256::kDigestSize, digest) ||
        !IsOrdinaryFilePath(fields[5]) || fields[5].size() >= MAX_PATH)
        return false;
    file.copyName = fields[2];
    // Rebuilt from the bytes, so that upper and lower case digits in the list give the same text:
    // the restore compares digests as strings.
    file.sha256 = HexOfBytes(std::vector<unsigned char>(digest.begin(), digest.end()));
    file.path = fields[5];
    return true;
}

// New entries go at the end, so entries keep the order in which their numbers first appear. The
// reference holds only until the next entry is added, which may move them all.
RestoreEntry& EntryNumbered(std::vector<RestoreEntry>& entries, unsigned number)
{
    for (RestoreEntry& entry : entries) {
        if (entry.number == number)
            return entry;
    }
    entries.emplace_back();
    entries.back().number = number;
    return entries.back();
}

// One line into its entry; false with what is wrong.
bool ParseLine(const std::wstring& line, bool keyed, std::vector<RestoreEntry>& entries, std::wstring& problem)
{
    const std::vector<std::wstring> fields = Split(line, L"\t");
    uint64_t number = 0;
    // The number is checked before EntryNumbered runs, so a bad one never makes an entry.
    if (fields.size() < 2 || !ParseDecimal(fields[1], kMostEntries, number) || number == 0) {
        problem = L"not a value or file line with an entry number";
        return false;
    }
    RestoreEntry& entry = EntryNumbered(entries, static_cast<unsigned>(number));
    // A second value line of an entry fails this test and falls through to the last message.
    if (fields[0] == L"value" && !entry.hasValue) {
        entry.hasValue = ParseValueFields(fields, keyed, entry.value);
        // Set even on success; the caller looks at it only when the result is false.
        problem = std::wstring(L"a value line needs ") + (keyed ? L"a key whose values the cleaner removes, " : L"") +
                  L"a decimal type, a hex name of at most 16383 characters and hex data of at most 1 MB";
        return entry.hasValue;
    }
    if (fields[0] == L"file" && !entry.hasFile) {
        entry.hasFile = ParseFileFields(fields, entry.number, entry.file);
        problem = L"a file line needs the copy name file<N>.bin of its entry, a decimal size, a SHA-256"
                  L" and an absolute path of an ordinary file shorter than MAX_PATH";
        return entry.hasFile;
    }
    problem = L"not a value or file line, or a second one of its entry";
    return false;
}

// Lines are written entry by entry: a cut line is the last of its entry,
// and an entry without all its lines is no entry to restore. When the cut
// leaves its number in doubt, it belongs to the last entry or a new one.
void DropEntryOfCutLine(const std::wstring& cutLine, std::vector<RestoreEntry>& entries)
{
    const std::vector<std::wstring> fields = Split(cutLine, L"\t");
    uint64_t number = 0;
    // Three fields mean that a tab follows the number, so its digits are all there. A line cut to
    // "file\t1" has two, and might have been going to say 12.
    const bool numbered = fields.size() >= 3 && ParseDecimal(fields[1], kMostEntries, number);
    for (auto entry = entries.begin(); entry != entries.end(); ++entry) {
        // With a certain number, only the entry of that number goes, and none if no earlier line
        // made one. The return must follow the erase, which invalidates the iterator.
        if (numbered ? entry->number == number : entry + 1 == entries.end()) {
            entries.erase(entry);
            return;
        }
    }
}

} // namespace

std::wstring CopyName(unsigned number)
{
    return FormatText(L"file%u.bin", number);
}

// The name is written as four hex digits a character, so a tab, line end or NUL in it cannot break
// the line. The order of the fields must match what ParseValueFields expects.
std::wstring RestoreListLine(unsigned number, const SavedValue& value)
{
    std::wstring name;
    for (const wchar_t character : value.name)
        AppendHex(name, character, 4);
    return FormatText(L"value\t%u\t", number) + KeyRecordName(*value.key) + FormatText(L"\t%lu\t", value.type) +
           name + L"\t" + HexOfBytes(value.data) + L"\r\n";
}

// The path is written as it is, in the last of the six fields that ParseFileFields expects.
std::wstring RestoreListLine(unsigned number, const SavedFile& file)
{
    return FormatText(L"file\t%u\t", number) + file.copyName + FormatText(L"\t%I64u\t", file.size) + file.sha256 +
           L"\t" + file.path + L"\r\n";
}

bool ParseRestoreList(const std::wstring& text, std::vector<RestoreEntry>& entries, std::wstring& problem,
                      std::wstring& cutShort)
{
    const std::vector<std::wstring> lines = Split(text, L"\r\n");
    const bool keyed = !lines.empty() && lines.front() == kRestoreListHeader;
    // A header without its line end gives a single piece and is refused. A header with nothing
    // after it gives two, and is a valid list without entries.
    if (lines.size() < 2 || (!keyed && lines.front() != kFirstRestoreListHeader)) {
        problem = L"it does not begin with its header line";
        return false;
    }
    entries.clear();
    // The last piece is left out: it is either empty or a cut line. The header and one value line
    // give three pieces, of which only the middle one is parsed.
    for (size_t index = 1; index + 1 < lines.size(); ++index) {
        std::wstring what;
        if (!ParseLine(lines[index], keyed, entries, what)) {
            problem = FormatText(L"line %d: ", static_cast<int>(index + 1)) + what;
            return false;
        }
    }
    // Every line ends with CR LF: a last piece that is not empty was cut short.
    cutShort.clear();
    // Still a success for the parser: the caller learns of the loss from cutShort and can restore
    // the other entries.
    if (!lines.back().empty()) {
        cutShort = FormatText(L"line %d is cut short", static_cast<int>(lines.size()));
        DropEntryOfCutLine(lines.back(), entries);
    }
    return true;
}

bool RestoreListFile::Create(const std::wstring& listPath)
{
    path = listPath;
    completeBytes = 0;
    // The leading U+FEFF is the byte-order mark that the restore checks before it parses anything.
    return Write(L"\xFEFF" + std::wstring(kRestoreListHeader) + L"\r\n", FileOpenRequest::CreateForWriting);
}

bool RestoreListFile::Append(const std::wstring& line)
{
    // An empty path means that Create has not run.
    return !path.empty() && Write(line, FileOpenRequest::OpenForReadWrite);
}

bool RestoreListFile::Write(const std::wstring& text, FileOpenRequest::Mode mode)
{
    const uint32_t bytes = static_cast<uint32_t>(text.size() * sizeof(wchar_t));
    bool written = false;
    {
        RawFile file(FileOpenRequest{path.c_str(), mode});
        // Seeks to the end of the last complete line and not to the end of the file, so remains of
        // a failed write are overwritten.
        written = file.Seek(static_cast<int64_t>(completeBytes), FILE_BEGIN) == completeBytes &&
                  file.Write(text.data(), bytes) == static_cast<int32_t>(bytes);
    }
    if (written) {
        completeBytes += bytes;
        return true;
    }
    // Kept across the clean-up, whose own calls could replace it: Prepare reports this error when
    // Create fails.
    const DWORD error = ::GetLastError();
    RawFile file(FileOpenRequest{path.c_str(), FileOpenRequest::OpenForReadWrite});
    // Takes off a partly written line. If 100 bytes were complete and 20 more got out before the
    // disk was full, the file goes back to 100. Should this fail too, the next write starts at 100
    // all the same, and the parser copes with a cut last line.
    file.SetSize(completeBytes);
    ::SetLastError(error);
    return false;
}

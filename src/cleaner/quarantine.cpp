#include "cleaner/quarantine.h"

#include "cleaner/native_registry.h"
#include "cleaner/quorax_cleaner.h"
#include "cleaner/removal_plan.h"
#include "console/report.h"
#include "platform/sha256.h"
#include "platform/text_format.h"


const wchar_t kRestoreListName[] = L"restore-list.txt";
const wchar_t kRegistryFileName[] = L"removed-values.reg";
const wchar_t kRestoreListHeader[] = L"Win32/Quorax cleaner restore list 1";

namespace {

// Enough to keep an executable from starting and its patterns from being
// found; the point is not secrecy.
constexpr unsigned char kCopyKey = 0xA5;
// The registry's limit on a value name, in characters.
constexpr size_t kLongestName = 16383;
// A run removes at most one entry per value it examines.
constexpr unsigned kMostEntries = kValueLimit;

const wchar_t kHexDigits[] = L"0123456789abcdef";

void AppendHex(std::wstring& text, unsigned value, int digits)
{
    for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4)
        text += kHexDigits[(value >> shift) & 0xF];
}

std::wstring HexOfBytes(const std::vector<unsigned char>& bytes)
{
    std::wstring text;
    for (const unsigned char byte : bytes)
        AppendHex(text, byte, 2);
    return text;
}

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
    if (text.empty() || text.size() > 20)
        return false;
    value = 0;
    for (const wchar_t digit : text) {
        if (digit < L'0' || digit > L'9')
            return false;
        const unsigned digitValue = static_cast<unsigned>(digit - L'0');
        if (value > (limit - digitValue) / 10)
            return false;
        value = value * 10 + digitValue;
    }
    return true;
}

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

// The one name the writer gives the copy of entry N: nothing that leads out
// of the folder, and no device name such as CON.
std::wstring CopyName(unsigned number)
{
    return FormatText(L"file%u.bin", number);
}

bool ParseValueFields(const std::vector<std::wstring>& fields, SavedValue& value)
{
    uint64_t type = 0;
    std::vector<unsigned> name;
    std::vector<unsigned> data;
    if (fields.size() != 5 || !ParseDecimal(fields[2], 0xFFFFFFFFu, type) ||
        !ParseHexUnits(fields[3], 4, kLongestName, name) || !ParseHexUnits(fields[4], 2, kLongestData, data))
        return false;
    value.type = static_cast<DWORD>(type);
    value.name.assign(name.begin(), name.end());
    value.data.assign(data.begin(), data.end());
    return true;
}

bool ParseFileFields(const std::vector<std::wstring>& fields, unsigned number, SavedFile& file)
{
    std::vector<unsigned> digest;
    if (fields.size() != 6 || fields[2] != CopyName(number) || !ParseDecimal(fields[3], UINT64_MAX, file.size) ||
        fields[4].size() != 2 * Sha256::kDigestSize || !ParseHexUnits(fields[4], 2, Sha256::kDigestSize, digest) ||
        !IsAbsolutePath(fields[5]) || fields[5].size() >= MAX_PATH)
        return false;
    file.copyName = fields[2];
    file.sha256 = HexOfBytes(std::vector<unsigned char>(digest.begin(), digest.end()));
    file.path = fields[5];
    return true;
}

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
bool ParseLine(const std::wstring& line, std::vector<RestoreEntry>& entries, std::wstring& problem)
{
    const std::vector<std::wstring> fields = Split(line, L"\t");
    uint64_t number = 0;
    if (fields.size() < 2 || !ParseDecimal(fields[1], kMostEntries, number) || number == 0) {
        problem = L"not a value or file line with an entry number";
        return false;
    }
    RestoreEntry& entry = EntryNumbered(entries, static_cast<unsigned>(number));
    if (fields[0] == L"value" && !entry.hasValue) {
        entry.hasValue = ParseValueFields(fields, entry.value);
        problem = L"a value line needs a decimal type, a hex name of at most 16383 characters"
                  L" and hex data of at most 1 MB";
        return entry.hasValue;
    }
    if (fields[0] == L"file" && !entry.hasFile) {
        entry.hasFile = ParseFileFields(fields, entry.number, entry.file);
        problem = L"a file line needs the copy name file<N>.bin of its entry, a decimal size, a SHA-256"
                  L" and an absolute path shorter than MAX_PATH";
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
    const bool numbered = fields.size() >= 3 && ParseDecimal(fields[1], kMostEntries, number);
    for (auto entry = entries.begin(); entry != entries.end(); ++entry) {
        if (numbered ? entry->number == number : entry + 1 == entries.end()) {
            entries.erase(entry);
            return;
        }
    }
}

bool IsPlainString(const SavedValue& value)
{
    const size_t count = value.data.size() / sizeof(wchar_t);
    if (value.type != REG_SZ || value.data.size() % sizeof(wchar_t) != 0 || count == 0)
        return false;
    const auto* text = reinterpret_cast<const wchar_t*>(value.data.data());
    return text[count - 1] == L'\0' && RegistryFileCanHold(std::wstring(text, count - 1));
}

// A .reg string: backslashes and quotes escaped.
std::wstring Quoted(const std::wstring& text)
{
    std::wstring quoted = L"\"";
    for (const wchar_t character : text) {
        if (character == L'\\' || character == L'"')
            quoted += L'\\';
        quoted += character;
    }
    return quoted + L"\"";
}

void RecordNotSaved(const std::wstring& what, const std::wstring& why)
{
    report::Record(report::Warning, L"Couldn't save " + what + L" before its removal: " + why);
}

} // namespace

std::wstring InQuarantine(const std::wstring& folder, const std::wstring& name)
{
    return folder + L"\\" + name;
}

std::wstring ValueRecordName(const std::wstring& name)
{
    return L"registry value [" + RunValueRecordName(name) + L"]";
}

std::wstring FileRecordName(const std::wstring& path)
{
    return L"file [" + path + L"]";
}

std::wstring RestoreListLine(unsigned number, const SavedValue& value)
{
    std::wstring name;
    for (const wchar_t character : value.name)
        AppendHex(name, character, 4);
    return FormatText(L"value\t%u\t%lu\t", number, value.type) + name + L"\t" + HexOfBytes(value.data) + L"\r\n";
}

std::wstring RestoreListLine(unsigned number, const SavedFile& file)
{
    return FormatText(L"file\t%u\t", number) + file.copyName + FormatText(L"\t%I64u\t", file.size) + file.sha256 +
           L"\t" + file.path + L"\r\n";
}

bool ParseRestoreList(const std::wstring& text, std::vector<RestoreEntry>& entries, std::wstring& problem,
                      std::wstring& cutShort)
{
    const std::vector<std::wstring> lines = Split(text, L"\r\n");
    if (lines.size() < 2 || lines.front() != kRestoreListHeader) {
        problem = L"it does not begin with its header line";
        return false;
    }
    entries.clear();
    for (size_t index = 1; index + 1 < lines.size(); ++index) {
        std::wstring what;
        if (!ParseLine(lines[index], entries, what)) {
            problem = FormatText(L"line %d: ", static_cast<int>(index + 1)) + what;
            return false;
        }
    }
    // Every line ends with CR LF: a last piece that is not empty was cut short.
    cutShort.clear();
    if (!lines.back().empty()) {
        cutShort = FormatText(L"line %d is cut short", static_cast<int>(lines.size()));
        DropEntryOfCutLine(lines.back(), entries);
    }
    return true;
}

bool RegistryFileCanHold(const std::wstring& text)
{
    return text.find_first_of(std::wstring(L"\0\r\n", 3)) == std::wstring::npos;
}

std::wstring RegistryFileHeader()
{
    return L"Windows Registry Editor Version 5.00\r\n\r\n[HKEY_CURRENT_USER\\" + std::wstring(kRunKeyPath) + L"]\r\n";
}

std::wstring RegistryFileLine(const SavedValue& value)
{
    std::wstring line = value.name.empty() ? L"@" : Quoted(value.name);
    line += L"=";
    if (IsPlainString(value)) {
        line += Quoted(reinterpret_cast<const wchar_t*>(value.data.data()));
    } else {
        line += value.type == REG_BINARY ? L"hex:" : FormatText(L"hex(%lx):", value.type);
        for (size_t index = 0; index < value.data.size(); ++index) {
            if (index != 0)
                line += L',';
            AppendHex(line, value.data[index], 2);
        }
    }
    return line + L"\r\n";
}

bool TransferCopy(RawFile& from, RawFile* to, CopyDirection direction, uint64_t& size, std::wstring& sha256)
{
    Sha256 plain;
    size = 0;
    unsigned char chunk[16384];
    for (;;) {
        const int32_t read = from.Read(chunk, sizeof(chunk));
        if (read < 0)
            return false;
        if (read == 0)
            break;
        if (direction == CopyDirection::Hide)
            plain.Update(chunk, static_cast<size_t>(read));
        for (int32_t index = 0; index < read; ++index)
            chunk[index] ^= kCopyKey;
        if (direction == CopyDirection::Reveal)
            plain.Update(chunk, static_cast<size_t>(read));
        if (to != nullptr && to->Write(chunk, static_cast<uint32_t>(read)) != read)
            return false;
        size += static_cast<uint32_t>(read);
    }
    sha256 = plain.FinishAsHex();
    return true;
}

bool RestoreListFile::Create(const std::wstring& listPath)
{
    path = listPath;
    completeBytes = 0;
    return Write(L"\xFEFF" + std::wstring(kRestoreListHeader) + L"\r\n", FileOpenRequest::CreateForWriting);
}

bool RestoreListFile::Append(const std::wstring& line)
{
    return !path.empty() && Write(line, FileOpenRequest::OpenForReadWrite);
}

bool RestoreListFile::Write(const std::wstring& text, FileOpenRequest::Mode mode)
{
    const uint32_t bytes = static_cast<uint32_t>(text.size() * sizeof(wchar_t));
    bool written = false;
    {
        RawFile file(FileOpenRequest{path.c_str(), mode});
        written = file.Seek(static_cast<int64_t>(completeBytes), FILE_BEGIN) == completeBytes &&
                  file.Write(text.data(), bytes) == static_cast<int32_t>(bytes);
    }
    if (written) {
        completeBytes += bytes;
        return true;
    }
    const DWORD error = ::GetLastError();
    RawFile file(FileOpenRequest{path.c_str(), FileOpenRequest::OpenForReadWrite});
    file.SetSize(completeBytes);
    ::SetLastError(error);
    return false;
}

bool Quarantine::Prepare()
{
    if (state == State::NotMade) {
        const bool made = !folder.empty() &&
                          (::CreateDirectoryW(folder.c_str(), nullptr) || ::GetLastError() == ERROR_ALREADY_EXISTS) &&
                          restoreList.Create(InQuarantine(folder, kRestoreListName)) &&
                          registryFile.Open(InQuarantine(folder, kRegistryFileName)) &&
                          registryFile.Write(RegistryFileHeader());
        state = made ? State::Ready : State::Failed;
        if (made)
            report::Record(report::Info, L"Keeping what is removed in [" + folder + L"]");
        else
            report::Record(report::Warning, FormatText(L"Couldn't make the quarantine folder [%ls] (error %lu)",
                                                       folder.c_str(), ::GetLastError()));
    }
    return state == State::Ready;
}

void Quarantine::SaveValue(HANDLE key, const std::wstring& name)
{
    ++entry;
    const std::wstring what = ValueRecordName(name);
    SavedValue value;
    value.name = name;
    NTSTATUS status = kStatusSuccess;
    if (!QueryValueNative(key, name, value.type, value.data, &status))
        return RecordNotSaved(what, FormatText(L"it could not be read (status 0x%08lX)",
                                               static_cast<unsigned long>(status)));
    if (!Prepare())
        return RecordNotSaved(what, L"there is no quarantine folder");
    if (!restoreList.Append(RestoreListLine(entry, value)))
        return RecordNotSaved(what, L"the restore list could not be written");
    const std::wstring listOnly = L": it is kept in the restore list only";
    if (!RegistryFileCanHold(name))
        return report::Record(report::Warning, L"The name of " + what + L" cannot be written in a registry file" + listOnly);
    if (!registryFile.Write(RegistryFileLine(value)))
        return report::Record(report::Warning, L"Couldn't write " + what + L" in the registry file" + listOnly);
    report::Record(report::Info, L"Saved " + what);
}

void Quarantine::SaveFile(const std::wstring& path)
{
    const std::wstring what = FileRecordName(path);
    if (!Prepare())
        return RecordNotSaved(what, L"there is no quarantine folder");
    RawFile source(FileOpenRequest{path.c_str(), FileOpenRequest::ReadOnly});
    if (source.GetError() != RawFile::NoError)
        return RecordNotSaved(what, FormatText(L"it could not be read (error %lu)", ::GetLastError()));

    SavedFile file;
    file.copyName = CopyName(entry);
    file.path = path;
    const std::wstring copyPath = InQuarantine(folder, file.copyName);
    bool copied = false;
    {
        RawFile copy(FileOpenRequest{copyPath.c_str(), FileOpenRequest::CreateForWriting});
        copied = copy.GetError() == RawFile::NoError &&
                 TransferCopy(source, &copy, CopyDirection::Hide, file.size, file.sha256);
    }
    std::wstring failure;
    if (!copied)
        failure = FormatText(L"its copy could not be written (error %lu)", ::GetLastError());
    else if (!restoreList.Append(RestoreListLine(entry, file)))
        failure = L"the restore list could not be written";
    if (!failure.empty()) {
        ::DeleteFileW(copyPath.c_str());
        return RecordNotSaved(what, failure);
    }
    report::Record(report::Info, L"Saved " + what + L" as [" + file.copyName + L"], SHA-256 " + file.sha256);
}

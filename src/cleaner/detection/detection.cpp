#include "cleaner/detection/detection.h"

#include "cleaner/native/autostart_keys.h"
#include "cleaner/native/native_listing.h"
#include "cleaner/native/native_registry.h"
#include "platform/system_utilities.h"
#include "platform/text_format.h"

#include <algorithm>

namespace {

constexpr DWORD kNameCapacity = 1024;
// The longest value name the registry allows, plus its terminator.
constexpr DWORD kLongestName = 16384;
// What a listing's first try at each value offers; a larger value is read
// again with room for exactly what it holds, up to the ceiling.
constexpr DWORD kDataCapacity = 1024;

// Holds one key opened through the ordinary (possibly hooked) registry API.
class RegistryKey {
public:
    bool Open(const AutostartKey& key, LONG& error)
    {
        handle.reset();
        error = ::RegOpenKeyExW(key.root, key.path, 0, KEY_QUERY_VALUE | Registry64BitView(), handle.put());
        return error == ERROR_SUCCESS;
    }

    // The answer comes through the trojan's hooks: a name length that does
    // not fit the buffer offered is a lie, and the name is then what the
    // buffer holds up to its first NUL.
    LONG EnumValue(DWORD index, std::wstring& name, DWORD* type, BYTE* data, DWORD* dataSize,
                   DWORD nameCapacity = kNameCapacity)
    {
        std::wstring buffer(nameCapacity, L'\0');
        DWORD nameLength = nameCapacity;
        const LONG error = ::RegEnumValueW(handle.get(), index, &buffer[0], &nameLength, nullptr, type, data, dataSize);
        if (error != ERROR_SUCCESS)
            name.clear();
        else if (nameLength < nameCapacity)
            name = buffer.substr(0, nameLength);
        else
            name = TextBeforeNul(buffer);
        return error;
    }

    void Close() { handle.reset(); }

private:
    platform::UniqueKey handle;
};

// Data bytes read as wide characters, up to the first NUL.
std::wstring DataAsText(const std::vector<unsigned char>& bytes)
{
    const std::wstring text(reinterpret_cast<const wchar_t*>(bytes.data()), bytes.size() / sizeof(wchar_t));
    return TextBeforeNul(text);
}

void TakeData(ViewedValue& viewed, DWORD type, const void* data, DWORD size)
{
    const auto* first = static_cast<const unsigned char*>(data);
    viewed.type = type;
    viewed.bytes.assign(first, first + size);
    viewed.value.data = DataAsText(viewed.bytes);
    viewed.readWhole = true;
}

const ViewedValue* FindListed(const std::vector<ViewedValue>& values, const std::wstring& name)
{
    const auto found = std::find_if(values.begin(), values.end(),
                                    [&](const ViewedValue& viewed) { return viewed.value.name == name; });
    return found == values.end() ? nullptr : &*found;
}

bool ReadAlike(const ViewedValue& one, const ViewedValue& other)
{
    return one.readWhole == other.readWhole &&
           (!one.readWhole || (one.type == other.type && one.bytes == other.bytes));
}

// The test that the data of a value passes, if any.
bool PassedTest(const FoundValue& value, TrojanValue::Test& test)
{
    if (!value.data.empty() && IsExeCommandLine(value.data)) {
        test = TrojanValue::StartupCommand;
        return true;
    }
    const std::wstring fileName = GetFileNamePart(value.data);
    test = TrojanValue::NamedAfterItsFile;
    return fileName.size() > value.name.size() && fileName.compare(0, value.name.size(), value.name) == 0;
}

// A listing's data buffer, with room for a terminator after the data.
class DataBuffer {
public:
    DWORD Capacity() const { return static_cast<DWORD>((text.size() - 1) * sizeof(wchar_t)); }
    wchar_t* Data() { return text.data(); }
    BYTE* Bytes() { return reinterpret_cast<BYTE*>(text.data()); }
    // Room for size bytes, when they are within the ceiling and more than
    // there is room for; false when there is nothing more to try.
    bool MakeRoom(DWORD size)
    {
        if (size <= Capacity() || size > kLongestData)
            return false;
        text.resize(size / sizeof(wchar_t) + 2);
        return true;
    }

private:
    std::vector<wchar_t> text = std::vector<wchar_t>(kDataCapacity / sizeof(wchar_t) + 1);
};

// One value through the ordinary API: a first try with the usual room, and
// one more with room for the name and the data that the answer asked for.
LONG ReadOrdinaryValue(RegistryKey& key, DWORD index, ViewedValue& viewed, DataBuffer& data)
{
    DWORD type = REG_NONE;
    DWORD size = data.Capacity();
    LONG error = key.EnumValue(index, viewed.value.name, &type, data.Bytes(), &size);
    if (error == ERROR_MORE_DATA) {
        data.MakeRoom(size);
        size = data.Capacity();
        error = key.EnumValue(index, viewed.value.name, &type, data.Bytes(), &size, kLongestName);
    }
    if (error == ERROR_SUCCESS && size <= data.Capacity())
        TakeData(viewed, type, data.Data(), size);
    return error;
}

// Lists the key's values that start programs through the ordinary API,
// every value read whole up to the ceiling. A value that cannot be read
// whole, or whose data size does not fit the buffer offered, is listed by
// name, so that it never looks hidden from this view.
std::vector<ViewedValue> ReadOrdinaryView(RegistryKey& key, const AutostartKey& listed, bool& tooMany)
{
    std::vector<ViewedValue> values;
    DataBuffer data;
    for (DWORD index = 0;; ++index) {
        if (index == kMostValues) {
            tooMany = true;
            break;
        }
        ViewedValue viewed;
        const LONG error = ReadOrdinaryValue(key, index, viewed, data);
        if (error == ERROR_NO_MORE_ITEMS)
            break;
        if (error != ERROR_SUCCESS &&
            key.EnumValue(index, viewed.value.name, nullptr, nullptr, nullptr, kLongestName) != ERROR_SUCCESS)
            continue;
        if (StartsPrograms(listed, viewed.value.name))
            values.push_back(viewed);
    }
    return values;
}

// The key's values that start programs, from the answers of its native
// listing, every value read whole up to the ceiling. A value past it, or
// one that cannot be read (and so cannot be told to start nothing), cannot
// be compared: it is noted, and the reading goes on.
std::vector<ViewedValue> ReadNativeView(const NativeListing& listing, const AutostartKey& listed,
                                       std::vector<std::wstring>& unreadable)
{
    std::vector<ViewedValue> values;
    DataBuffer data;
    for (const NativeListing::Answer& answer : listing.Answers()) {
        ViewedValue viewed;
        DWORD type = 0;
        DWORD size = data.Capacity();
        NativeRead read = NativeRead::Failed;
        if (answer.informationClass == kKeyValueFullInformation) {
            read = ReadFullInformation(answer.block, answer.offered, answer.returned, viewed.value.name, &type,
                                       data.Data(), &size);
            if (read == NativeRead::DataTooLarge && data.MakeRoom(size)) {
                size = data.Capacity();
                read = ReadFullInformation(answer.block, answer.offered, answer.returned, viewed.value.name, &type,
                                           data.Data(), &size);
            }
        } else if (answer.informationClass == kKeyValueBasicInformation &&
                   ReadBasicInformation(answer.block, answer.offered, answer.returned, viewed.value.name, type)) {
            read = NativeRead::DataTooLarge;
        }
        if (read == NativeRead::Failed) {
            unreadable.push_back(FormatText(L"the value at index %lu", static_cast<unsigned long>(answer.index)));
            continue;
        }
        if (!StartsPrograms(listed, viewed.value.name))
            continue;
        if (read == NativeRead::DataTooLarge && !viewed.value.name.empty())
            unreadable.push_back(L"[" + ValueRecordName(listed, viewed.value.name) + L"]");
        if (read != NativeRead::DataTooLarge)
            TakeData(viewed, type, data.Data(), size);
        values.push_back(viewed);
    }
    return values;
}

// Only a named value read whole is compared: the unnamed one can hide
// nothing, and one past the ceiling fails the detection on its own.
bool IsCompared(const ViewedValue& viewed)
{
    return viewed.readWhole && !viewed.value.name.empty();
}

// What the views disagree on, in the native view's order: values that
// neither ordinary listing shows, values that both show alike but otherwise
// than the native view, and values that changed between the two listings.
void FindDisagreements(const std::vector<ViewedValue>& secondListing, KeyScan& scan)
{
    for (const ViewedValue& native : scan.nativeView) {
        if (!IsCompared(native))
            continue;
        ++scan.comparedCount;
        const ViewedValue* first = FindListed(scan.ordinaryView, native.value.name);
        const ViewedValue* second = FindListed(secondListing, native.value.name);
        if (first == nullptr && second == nullptr)
            scan.disagreements.push_back({Disagreement::Hidden, native, ViewedValue()});
        else if (first == nullptr || second == nullptr || !ReadAlike(*first, *second))
            scan.disagreements.push_back({Disagreement::Changed, native, ViewedValue()});
        // Both views read up to the same ceiling: an ordinary answer of
        // "too large" for what the native view read whole is a lie too.
        else if (!ReadAlike(*first, native))
            scan.disagreements.push_back({Disagreement::Misread, native, *first});
    }
}

size_t CountOf(const KeyScan& scan, Disagreement::Kind kind)
{
    return static_cast<size_t>(std::count_if(scan.disagreements.begin(), scan.disagreements.end(),
                                             [&](const Disagreement& found) { return found.kind == kind; }));
}

// The trojan hides its one value, or shows it with other data. Hooks that
// hide every one of several values leave nothing to tell the trojan's from
// the user's programs. With a value hidden, the hidden ones are the
// candidates, else the misread ones, unless every one of several is
// misread. A difference is explained when its value is taken, or when its
// data passes neither test; any other, like a value that cannot be read,
// leaves no verdict to give. A key whose values are never removed keeps
// whatever differs, for the records to name.
void TakeTrojanValues(KeyScan& scan, std::vector<TrojanValue>& taken)
{
    const size_t hidden = CountOf(scan, Disagreement::Hidden);
    const size_t misread = CountOf(scan, Disagreement::Misread);
    scan.everyValueHidden = hidden >= 2 && hidden == scan.comparedCount;
    if (scan.everyValueHidden) {
        scan.result = DetectionFailed;
        return;
    }
    scan.everyValueMisread = misread >= 2 && misread == scan.comparedCount;
    const Disagreement::Kind suspects = hidden > 0 || scan.everyValueMisread ? Disagreement::Hidden
                                                                             : Disagreement::Misread;
    std::vector<TrojanValue> found;
    for (const Disagreement& difference : scan.disagreements) {
        TrojanValue::Test test = TrojanValue::StartupCommand;
        // A value written while the key was read is rare; one that looks
        // like a start-up command may as well be shown to one listing only.
        if (difference.kind == Disagreement::Changed) {
            if (PassedTest(difference.native.value, test))
                scan.unexplained.push_back(difference.native.value.name);
            continue;
        }
        if (scan.key->keptBecause != nullptr)
            scan.keptValues.push_back(difference.native.value.name);
        else if (!PassedTest(difference.native.value, test))
            continue;
        else if (difference.kind == suspects)
            found.push_back({scan.key, difference.native, difference.kind, test,
                             PlanFileRemoval(difference.native.value.data)});
        else
            scan.unexplained.push_back(difference.native.value.name);
    }
    if (!scan.unexplained.empty() || !scan.unreadable.empty() || scan.tooManyValues) {
        scan.result = DetectionFailed;
        return;
    }
    taken.insert(taken.end(), found.begin(), found.end());
    scan.result = found.empty() ? ThreatNotFound : ThreatFound;
}

// The ordinary view is read before and after the native one: a value that
// another program adds or changes meanwhile (an updater at logon) shows in
// the second listing, and only what neither listing shows counts as hidden.
// False when the copy failed a proof around its listing: then nothing read
// through it counts.
bool CompareKey(KeyScan& scan, PrivateLibrary& library, ScanReport& report)
{
    std::vector<TrojanValue>& taken = report.trojanValues;
    const AutostartKey& key = *scan.key;
    RegistryKey ordinaryKey;
    LONG openError = ERROR_SUCCESS;
    const bool ordinaryOpen = ordinaryKey.Open(key, openError);
    scan.keyNotOpened = !ordinaryOpen && openError != ERROR_FILE_NOT_FOUND;
    if (scan.keyNotOpened)
        return true;
    if (ordinaryOpen) {
        scan.ordinaryListed = true;
        scan.ordinaryView = ReadOrdinaryView(ordinaryKey, key, scan.tooManyValues);
        ordinaryKey.Close();
    }

    ProvenListing native = ListProven(library, KeyNativeName(key), report.copyDifferences);
    if (!native.copyProblem.empty()) {
        report.libraryError = native.copyProblem;
        return false;
    }
    using Outcome = NativeListing::Outcome;
    scan.keyMissing = !ordinaryOpen && native.outcome == Outcome::Missing;
    if (scan.keyMissing) {
        scan.result = ThreatNotFound;
        return true;
    }
    if (native.outcome == Outcome::NameDiffers)
        scan.nameGiven = native.listing.NameGiven();
    // A key that only the native view opens is one the hooks hide whole:
    // every value in it would look hidden, the legitimate ones included.
    scan.keyNotOpened = !ordinaryOpen || (native.outcome != Outcome::Listed && native.outcome != Outcome::TooMany &&
                                          native.outcome != Outcome::NoRoom);
    if (scan.keyNotOpened)
        return true;
    scan.tooManyValues = scan.tooManyValues || native.outcome != Outcome::Listed;
    scan.nativeListed = true;
    scan.nativeView = ReadNativeView(native.listing, key, scan.unreadable);

    scan.keyNotOpened = !ordinaryKey.Open(key, openError);
    if (scan.keyNotOpened)
        return true;
    const std::vector<ViewedValue> secondListing = ReadOrdinaryView(ordinaryKey, key, scan.tooManyValues);
    ordinaryKey.Close();
    FindDisagreements(secondListing, scan);
    TakeTrojanValues(scan, taken);
    return true;
}

// A key that cannot be compared leaves no verdict, and nothing is taken
// from any key then. A value shown otherwise that is never removed leaves
// the machine not known to be clean.
DetectionResult CombinedResult(const ScanReport& report)
{
    const auto any = [&](auto test) { return std::any_of(report.keys.begin(), report.keys.end(), test); };
    if (any([](const KeyScan& scan) { return scan.result == DetectionFailed; }))
        return DetectionFailed;
    if (!report.trojanValues.empty())
        return ThreatFound;
    return any([](const KeyScan& scan) { return !scan.keptValues.empty(); }) ? DetectionFailed : ThreatNotFound;
}

} // namespace

std::wstring GetExtension(const std::wstring& text)
{
    const size_t dot = text.rfind(L'.');
    return dot == std::wstring::npos ? std::wstring() : text.substr(dot + 1);
}

std::wstring GetFileNamePart(const std::wstring& text)
{
    const size_t separator = text.rfind(L'\\');
    return separator == std::wstring::npos ? text : text.substr(separator + 1);
}

bool IsExeCommandLine(const std::wstring& text)
{
    return text.size() >= 4 && text[1] == L':' && text[2] == L'\\' && GetExtension(text).compare(0, 4, L"exe ") == 0;
}

void CompareViews(ScanReport& report, PrivateLibrary& library)
{
    for (const AutostartKey& key : AutostartKeys()) {
        report.keys.emplace_back();
        report.keys.back().key = &key;
        if (!CompareKey(report.keys.back(), library, report)) {
            report.copyVerified = false;
            report.result = DetectionFailed;
            report.trojanValues.clear();
            return;
        }
    }
    report.result = CombinedResult(report);
    if (report.result != ThreatFound)
        report.trojanValues.clear();
}

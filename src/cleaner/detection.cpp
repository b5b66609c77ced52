#include "cleaner/native_registry.h"
#include "cleaner/quorax_cleaner.h"
#include "cleaner/run_key.h"
#include "cleaner/scan_report.h"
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
    bool Open(const std::wstring& subkey, LONG& error)
    {
        handle.reset();
        error = ::RegOpenKeyExW(HKEY_CURRENT_USER, subkey.c_str(), 0, KEY_QUERY_VALUE | Registry64BitView(),
                                handle.put());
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

// Lists the Run key through the ordinary API, every value read whole up to
// the ceiling. A value that cannot be read whole, or whose data size does
// not fit the buffer offered, is listed by name, so that it never looks
// hidden from this view.
std::vector<ViewedValue> ReadOrdinaryView(RegistryKey& key)
{
    std::vector<ViewedValue> values;
    DataBuffer data;
    for (DWORD index = 0; index < kValueLimit; ++index) {
        ViewedValue viewed;
        const LONG error = ReadOrdinaryValue(key, index, viewed, data);
        if (error == ERROR_NO_MORE_ITEMS)
            break;
        if (error != ERROR_SUCCESS &&
            key.EnumValue(index, viewed.value.name, nullptr, nullptr, nullptr, kLongestName) != ERROR_SUCCESS)
            continue;
        values.push_back(viewed);
    }
    return values;
}

// Lists the Run key through the private copy, every value read whole up to
// the ceiling. A value past it, or one that cannot be read, cannot be
// compared: it is noted, and the listing goes on.
std::vector<ViewedValue> ReadNativeView(HANDLE key, std::vector<std::wstring>& unreadable)
{
    std::vector<ViewedValue> values;
    DataBuffer data;
    for (ULONG index = 0; index < kValueLimit; ++index) {
        ViewedValue viewed;
        DWORD type = 0;
        DWORD size = data.Capacity();
        NativeRead read = EnumerateValueNative(key, index, viewed.value.name, &type, data.Data(), &size);
        if (read == NativeRead::DataTooLarge && data.MakeRoom(size)) {
            size = data.Capacity();
            read = EnumerateValueNative(key, index, viewed.value.name, &type, data.Data(), &size);
        }
        if (read == NativeRead::End)
            break;
        if (read == NativeRead::Failed) {
            unreadable.push_back(FormatText(L"the value at index %lu", static_cast<unsigned long>(index)));
            continue;
        }
        if (read == NativeRead::DataTooLarge && !viewed.value.name.empty())
            unreadable.push_back(L"[" + RunValueRecordName(viewed.value.name) + L"]");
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
void FindDisagreements(const std::vector<ViewedValue>& secondListing, ScanReport& report)
{
    for (const ViewedValue& native : report.nativeView) {
        if (!IsCompared(native))
            continue;
        ++report.comparedCount;
        const ViewedValue* first = FindListed(report.ordinaryView, native.value.name);
        const ViewedValue* second = FindListed(secondListing, native.value.name);
        if (first == nullptr && second == nullptr)
            report.disagreements.push_back({Disagreement::Hidden, native, ViewedValue()});
        else if (first == nullptr || second == nullptr || !ReadAlike(*first, *second))
            report.disagreements.push_back({Disagreement::Changed, native, ViewedValue()});
        // Both views read up to the same ceiling: an ordinary answer of
        // "too large" for what the native view read whole is a lie too.
        else if (!ReadAlike(*first, native))
            report.disagreements.push_back({Disagreement::Misread, native, *first});
    }
}

size_t CountOf(const ScanReport& report, Disagreement::Kind kind)
{
    return static_cast<size_t>(std::count_if(report.disagreements.begin(), report.disagreements.end(),
                                             [&](const Disagreement& found) { return found.kind == kind; }));
}

// The trojan hides its one value, or shows it with other data. Hooks that
// hide every one of several values leave nothing to tell the trojan's from
// the user's programs. With a value hidden, the hidden ones are the
// candidates, else the misread ones, unless every one of several is
// misread. A difference is explained when its value is taken, or when its
// data passes neither test; any other, like a value that cannot be read,
// leaves no verdict to give.
void TakeTrojanValues(ScanReport& report)
{
    const size_t hidden = CountOf(report, Disagreement::Hidden);
    const size_t misread = CountOf(report, Disagreement::Misread);
    report.everyValueHidden = hidden >= 2 && hidden == report.comparedCount;
    if (report.everyValueHidden) {
        report.result = DetectionFailed;
        return;
    }
    report.everyValueMisread = misread >= 2 && misread == report.comparedCount;
    const Disagreement::Kind suspects = hidden > 0 || report.everyValueMisread ? Disagreement::Hidden
                                                                               : Disagreement::Misread;
    for (const Disagreement& found : report.disagreements) {
        TrojanValue::Test test = TrojanValue::StartupCommand;
        if (found.kind == Disagreement::Changed || !PassedTest(found.native.value, test))
            continue;
        if (found.kind == suspects)
            report.trojanValues.push_back({found.native, found.kind, test, PlanFileRemoval(found.native.value.data)});
        else
            report.unexplained.push_back(found.native.value.name);
    }
    if (!report.unexplained.empty() || !report.unreadable.empty()) {
        report.trojanValues.clear();
        report.result = DetectionFailed;
        return;
    }
    report.result = report.trojanValues.empty() ? ThreatNotFound : ThreatFound;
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

// The ordinary view is read before and after the native one: a value that
// another program adds or changes meanwhile (an updater at logon) shows in
// the second listing, and only what neither listing shows counts as hidden.
void QuoraxCleaner::CompareViews(ScanReport& report)
{
    RegistryKey ordinaryKey;
    LONG openError = ERROR_SUCCESS;
    const bool ordinaryOpen = ordinaryKey.Open(kRunKeyPath, openError);
    report.keyNotOpened = !ordinaryOpen && openError != ERROR_FILE_NOT_FOUND;
    if (report.keyNotOpened)
        return;
    if (ordinaryOpen) {
        report.ordinaryListed = true;
        report.ordinaryView = ReadOrdinaryView(ordinaryKey);
        ordinaryKey.Close();
    }

    NTSTATUS status = kStatusSuccess;
    UniqueNativeKey nativeKey(OpenCurrentUserKeyNative(kRunKeyPath, &status));
    report.keyMissing = !ordinaryOpen && !nativeKey && status == kStatusObjectNameNotFound;
    if (report.keyMissing) {
        report.result = ThreatNotFound;
        return;
    }
    // A key that only the native view opens is one the hooks hide whole:
    // every value in it would look hidden, the legitimate ones included.
    report.keyNotOpened = !ordinaryOpen || !nativeKey;
    if (report.keyNotOpened)
        return;
    report.nativeListed = true;
    report.nativeView = ReadNativeView(nativeKey.get(), report.unreadable);
    nativeKey.reset();

    report.keyNotOpened = !ordinaryKey.Open(kRunKeyPath, openError);
    if (report.keyNotOpened)
        return;
    const std::vector<ViewedValue> secondListing = ReadOrdinaryView(ordinaryKey);
    ordinaryKey.Close();
    FindDisagreements(secondListing, report);
    TakeTrojanValues(report);
}

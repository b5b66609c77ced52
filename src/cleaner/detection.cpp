#include "cleaner/native_registry.h"
#include "cleaner/quorax_cleaner.h"
#include "cleaner/run_key.h"
#include "console/report.h"
#include "platform/text_format.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

namespace {

constexpr DWORD kNameCapacity = 1024;
// The longest value name the registry allows, plus its terminator.
constexpr DWORD kLongestName = 16384;
constexpr DWORD kDataCapacity = 1024;

// Holds one key opened through the ordinary (possibly hooked) registry API.
class RegistryKey {
public:
    bool Open(const std::wstring& subkey, LONG& error)
    {
        handle.reset();
        error = ::RegOpenKeyExW(HKEY_CURRENT_USER, subkey.c_str(), 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY,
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

// One value as one view showed it. Its type and bytes count only when it
// was read whole: a value listed by name alone has nothing to compare.
struct ViewedValue {
    FoundValue value;
    DWORD type = REG_NONE;
    std::vector<unsigned char> bytes;
    bool readWhole = false;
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

void ListValue(const FoundValue& value)
{
    report::Record(report::Info, L"[" + value.name + L"] = \"" + value.data + L"\"");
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

bool LooksLikeTrojanStartup(const FoundValue& value)
{
    if (!value.data.empty() && IsExeCommandLine(value.data))
        return true;
    const std::wstring fileName = GetFileNamePart(value.data);
    return fileName.size() > value.name.size() && fileName.compare(0, value.name.size(), value.name) == 0;
}

// Lists the Run key through the ordinary API. A value that cannot be read
// whole, or whose data size does not fit the buffer offered, is listed by
// name, so that it never looks hidden from this view.
std::vector<ViewedValue> ReadOrdinaryView(RegistryKey& key)
{
    std::vector<ViewedValue> values;
    wchar_t data[kDataCapacity / sizeof(wchar_t) + 1];
    for (DWORD index = 0; index < kValueLimit; ++index) {
        ViewedValue viewed;
        DWORD type = REG_NONE;
        DWORD size = kDataCapacity;
        const LONG error = key.EnumValue(index, viewed.value.name, &type, reinterpret_cast<BYTE*>(data), &size);
        if (error == ERROR_NO_MORE_ITEMS)
            break;
        if (error == ERROR_SUCCESS && size <= kDataCapacity)
            TakeData(viewed, type, data, size);
        else if (error != ERROR_SUCCESS &&
                 key.EnumValue(index, viewed.value.name, nullptr, nullptr, nullptr, kLongestName) != ERROR_SUCCESS)
            continue;
        values.push_back(viewed);
    }
    return values;
}

std::wstring Answer(const ViewedValue& viewed)
{
    return FormatText(L"type %lu, ", viewed.type) + L"\"" + viewed.value.data + L"\"";
}

void RecordTampered(const ViewedValue& ordinary, const ViewedValue& native)
{
    report::Record(report::Warning, L"Value [" + RunValueRecordName(native.value.name) +
                                        L"] reads otherwise through the ordinary API (" + Answer(ordinary) +
                                        L") than through the native functions (" + Answer(native) + L")");
}

void RecordChanged(const std::wstring& name)
{
    report::Record(report::Info, L"Value [" + RunValueRecordName(name) +
                                     L"] changed while the key was read: it is not taken for the trojan's");
}

} // namespace

bool GetCurrentUserSidString(std::wstring& text)
{
    platform::UniqueHandle token;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, token.put()))
        return false;
    DWORD size = 0;
    ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    if (size == 0)
        return false;
    platform::UniqueHeapMemory buffer(::HeapAlloc(::GetProcessHeap(), HEAP_ZERO_MEMORY, size));
    if (!buffer || !::GetTokenInformation(token.get(), TokenUser, buffer.get(), size, &size))
        return false;

    platform::UniqueLocalMemory sidText;
    LPWSTR converted = nullptr;
    ::ConvertSidToStringSidW(static_cast<TOKEN_USER*>(buffer.get())->User.Sid, &converted);
    sidText.reset(converted);
    if (!sidText)
        return false;
    text = converted;
    return true;
}

HANDLE OpenCurrentUserKeyNative(const std::wstring& subkey, NTSTATUS* status)
{
    NTSTATUS ignored = kStatusSuccess;
    NTSTATUS& result = status != nullptr ? *status : ignored;
    result = kStatusUnsuccessful;
    std::wstring sid;
    if (!GetCurrentUserSidString(sid))
        return nullptr;

    std::wstring path = L"\\Registry\\User\\" + sid + L"\\";
    path += subkey;
    UNICODE_STRING name;
    ::RtlInitUnicodeString(&name, path.c_str());
    OBJECT_ATTRIBUTES attributes = {};
    attributes.Length = sizeof(OBJECT_ATTRIBUTES);
    attributes.ObjectName = &name;
    attributes.Attributes = OBJ_CASE_INSENSITIVE;

    HANDLE key = nullptr;
    result = g_ntOpenKey(&key, KEY_QUERY_VALUE | KEY_SET_VALUE | KEY_WOW64_64KEY, &attributes);
    return result == kStatusSuccess ? key : nullptr;
}

NativeRead EnumerateValueNative(HANDLE key, ULONG index, std::wstring& name, DWORD* type, void* data,
                                DWORD* dataSize)
{
    ULONG needed = 0;
    NTSTATUS status = g_ntEnumerateValueKey(key, index, kKeyValueFullInformation, nullptr, 0, &needed);
    if (status == kStatusNoMoreEntries)
        return NativeRead::End;
    if (status != kStatusBufferOverflow && status != kStatusBufferTooSmall)
        return NativeRead::Failed;

    const ULONG allocated = needed;
    std::unique_ptr<unsigned char[]> block(new (std::nothrow) unsigned char[allocated]);
    if (!block)
        return NativeRead::Failed;
    ULONG returned = 0;
    status = g_ntEnumerateValueKey(key, index, kKeyValueFullInformation, block.get(), allocated, &returned);
    if (status == kStatusNoMoreEntries)
        return NativeRead::End;
    if (status != kStatusSuccess)
        return NativeRead::Failed;
    return ReadFullInformation(block.get(), allocated, returned, name, type, data, dataSize);
}

NativeRead ReadFullInformation(const unsigned char* block, ULONG allocated, ULONG returned, std::wstring& name,
                               DWORD* type, void* data, DWORD* dataSize)
{
    constexpr uint64_t kHeader = offsetof(KEY_VALUE_FULL_INFORMATION, Name);
    // 64-bit sums: an offset and a length near 4 GB must not wrap to a small end.
    const uint64_t available = std::min(allocated, returned);
    if (available < kHeader)
        return NativeRead::Failed;
    KEY_VALUE_FULL_INFORMATION info;
    std::memcpy(&info, block, static_cast<size_t>(kHeader));
    if (kHeader + info.NameLength > available || uint64_t{info.DataOffset} + info.DataLength > available)
        return NativeRead::Failed;

    name.assign(reinterpret_cast<const wchar_t*>(block + kHeader), info.NameLength / sizeof(wchar_t));
    if (type != nullptr)
        *type = info.Type;
    if (data != nullptr && dataSize != nullptr) {
        if (info.DataLength > *dataSize)
            return NativeRead::DataTooLarge;
        std::copy_n(block + info.DataOffset, info.DataLength, static_cast<unsigned char*>(data));
        *dataSize = info.DataLength;
        if (info.Type == REG_SZ || info.Type == REG_EXPAND_SZ || info.Type == REG_MULTI_SZ)
            static_cast<wchar_t*>(data)[info.DataLength / sizeof(wchar_t)] = L'\0';
    }
    // The unnamed (default) value: read, but no value that could be hidden.
    return name.empty() ? NativeRead::Unnamed : NativeRead::Value;
}

UNICODE_STRING CountedName(const std::wstring& name)
{
    UNICODE_STRING counted;
    counted.Length = static_cast<USHORT>(name.size() * sizeof(wchar_t));
    counted.MaximumLength = counted.Length;
    counted.Buffer = const_cast<wchar_t*>(name.data());
    return counted;
}

bool QueryValueNative(HANDLE key, const std::wstring& name, DWORD& type, std::vector<unsigned char>& data,
                      NTSTATUS* status)
{
    NTSTATUS ignored = kStatusSuccess;
    NTSTATUS& result = status != nullptr ? *status : ignored;
    UNICODE_STRING counted = CountedName(name);
    constexpr ULONG kHeader = offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data);
    ULONG needed = 0;
    result = g_ntQueryValueKey(key, &counted, kKeyValuePartialInformation, nullptr, 0, &needed);
    if (result != kStatusBufferOverflow && result != kStatusBufferTooSmall)
        return false;
    if (needed < kHeader || needed - kHeader > kLongestData) {
        result = kStatusBufferOverflow;
        return false;
    }
    std::vector<unsigned char> block(needed);
    result = g_ntQueryValueKey(key, &counted, kKeyValuePartialInformation, block.data(), needed, &needed);
    if (result != kStatusSuccess)
        return false;
    const auto* info = reinterpret_cast<const KEY_VALUE_PARTIAL_INFORMATION*>(block.data());
    if (info->DataLength > block.size() - kHeader) {
        result = kStatusBufferOverflow;
        return false;
    }
    type = info->Type;
    data.assign(info->Data, info->Data + info->DataLength);
    return true;
}

void CloseNativeKey(HANDLE key)
{
    g_ntClose(key);
}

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

namespace {

struct Disagreements {
    std::vector<FoundValue> hidden;
    std::vector<FoundValue> tampered;
    size_t comparedCount = 0;
};

// What the views disagree on: values that neither ordinary listing shows,
// and values that both show alike but otherwise than the native view.
Disagreements Suspects(const std::vector<ViewedValue>& firstListing, const std::vector<ViewedValue>& nativeListing,
                        const std::vector<ViewedValue>& secondListing)
{
    Disagreements found;
    found.comparedCount = nativeListing.size();
    for (const ViewedValue& native : nativeListing) {
        const ViewedValue* first = FindListed(firstListing, native.value.name);
        const ViewedValue* second = FindListed(secondListing, native.value.name);
        if (first == nullptr && second == nullptr) {
            found.hidden.push_back(native.value);
        } else if (first == nullptr || second == nullptr || !ReadAlike(*first, *second)) {
            RecordChanged(native.value.name);
        } else if (first->readWhole && !ReadAlike(*first, native)) {
            RecordTampered(*first, native);
            found.tampered.push_back(native.value);
        }
    }
    return found;
}

// The trojan hides its one value, or shows it with other data. Hooks that
// hide, or misread, every one of several values leave nothing to tell the
// trojan's from the user's programs.
DetectionResult TakeTrojanValues(const Disagreements& found, std::vector<FoundValue>& recorded)
{
    if (found.hidden.size() >= 2 && found.hidden.size() == found.comparedCount) {
        report::Record(report::Error, FormatText(L"The ordinary registry API shows none of the %d values of [%ls]: the hidden value cannot be told apart",
                                  static_cast<int>(found.comparedCount), RunKeyRecordName().c_str()));
        return DetectionFailed;
    }
    const bool everyValueMisread = found.tampered.size() >= 2 && found.tampered.size() == found.comparedCount;
    if (everyValueMisread)
        report::Record(report::Warning, FormatText(L"The ordinary registry API misreads all %d values of [%ls]: none is taken for the trojan's on that ground",
                                    static_cast<int>(found.comparedCount), RunKeyRecordName().c_str()));
    // With a value hidden, the hooks' other lies are noise around it.
    const std::vector<FoundValue>& suspects =
        !found.hidden.empty() || everyValueMisread ? found.hidden : found.tampered;
    for (const FoundValue& value : suspects) {
        if (LooksLikeTrojanStartup(value))
            recorded.push_back(value);
    }
    return recorded.empty() ? ThreatNotFound : ThreatFound;
}

} // namespace

// The ordinary view is read before and after the native one: a value that
// another program adds or changes meanwhile (an updater at logon) shows in
// the second listing, and only what neither listing shows counts as hidden.
DetectionResult QuoraxCleaner::CompareViews()
{
    RegistryKey ordinaryKey;
    LONG openError = ERROR_SUCCESS;
    const bool ordinaryOpen = ordinaryKey.Open(kRunKeyPath, openError);
    if (!ordinaryOpen && openError != ERROR_FILE_NOT_FOUND) {
        RecordRunKeyNotOpened();
        return DetectionFailed;
    }
    std::vector<ViewedValue> firstListing;
    if (ordinaryOpen) {
        report::Record(report::Info, L"Values found using hooked api:");
        firstListing = ReadOrdinaryView(ordinaryKey);
        for (const ViewedValue& viewed : firstListing)
            ListValue(viewed.value);
        ordinaryKey.Close();
    }

    NTSTATUS status = kStatusSuccess;
    UniqueNativeKey nativeKey(OpenCurrentUserKeyNative(kRunKeyPath, &status));
    if (!ordinaryOpen && !nativeKey && status == kStatusObjectNameNotFound) {
        report::Record(report::Info, L"Registry key [" + RunKeyRecordName() + L"] does not exist");
        return ThreatNotFound;
    }
    // A key that only the native view opens is one the hooks hide whole:
    // every value in it would look hidden, the legitimate ones included.
    if (!ordinaryOpen || !nativeKey) {
        RecordRunKeyNotOpened();
        return DetectionFailed;
    }

    report::Record(report::Info, L"Values found using clean api:");
    std::vector<ViewedValue> nativeListing;
    wchar_t data[kDataCapacity / sizeof(wchar_t) + 1];
    for (ULONG index = 0; index < kValueLimit; ++index) {
        ViewedValue viewed;
        DWORD type = 0;
        DWORD size = kDataCapacity;
        const NativeRead read = EnumerateValueNative(nativeKey.get(), index, viewed.value.name, &type, data, &size);
        if (read == NativeRead::End)
            break;
        // A value that cannot be read whole is listed as far as it can be,
        // never compared, and the listing goes on.
        if (read == NativeRead::Failed)
            continue;
        if (read != NativeRead::DataTooLarge)
            TakeData(viewed, type, data, size);
        ListValue(viewed.value);
        if (read == NativeRead::Value)
            nativeListing.push_back(viewed);
    }
    nativeKey.reset();

    if (!ordinaryKey.Open(kRunKeyPath, openError)) {
        RecordRunKeyNotOpened();
        return DetectionFailed;
    }
    const std::vector<ViewedValue> secondListing = ReadOrdinaryView(ordinaryKey);
    ordinaryKey.Close();
    return TakeTrojanValues(Suspects(firstListing, nativeListing, secondListing), foundValues);
}


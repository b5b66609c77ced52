#include "cleaner/native/native_registry.h"
#include "platform/system_utilities.h"
#include "platform/text_format.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

NtOpenKeyFunction g_ntOpenKey = nullptr;
NtCloseFunction g_ntClose = nullptr;
NtQueryKeyFunction g_ntQueryKey = nullptr;
NtDeleteValueKeyFunction g_ntDeleteValueKey = nullptr;
NtEnumerateValueKeyFunction g_ntEnumerateValueKey = nullptr;
NtQueryValueKeyFunction g_ntQueryValueKey = nullptr;
NtSetValueKeyFunction g_ntSetValueKey = nullptr;
NtSetInformationFileFunction g_ntSetInformationFile = nullptr;
NtQueryInformationProcessFunction g_ntQueryInformationProcess = nullptr;
NtOpenProcessTokenFunction g_ntOpenProcessToken = nullptr;
NtQueryInformationTokenFunction g_ntQueryInformationToken = nullptr;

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

std::wstring SidText(const unsigned char* sid, size_t size)
{
    // Revision, sub-authority count, a 48-bit big-endian authority, then the
    // 32-bit sub-authorities (the documented SID layout, winnt.h).
    if (size < 8 || sid[0] != SID_REVISION || size < 8 + 4u * sid[1])
        return std::wstring();
    unsigned long long authority = 0;
    for (int at = 2; at < 8; ++at)
        authority = authority << 8 | sid[at];
    std::wstring text = FormatText(authority >> 32 ? L"S-1-0x%012I64X" : L"S-1-%I64u", authority);
    for (unsigned index = 0; index < sid[1]; ++index) {
        DWORD subAuthority = 0;
        std::memcpy(&subAuthority, sid + 8 + 4 * index, sizeof(subAuthority));
        text += FormatText(L"-%lu", static_cast<unsigned long>(subAuthority));
    }
    return text;
}

namespace {

std::wstring g_userSid;

} // namespace

const std::wstring& UserSidNative()
{
    return g_userSid;
}

void ReadUserSidNative()
{
    g_userSid = ProcessUserSidNative(CurrentProcessNative());
}

void ForgetUserSidNative()
{
    g_userSid.clear();
}

std::wstring ProcessUserSidNative(HANDLE process)
{
    HANDLE token = nullptr;
    if (g_ntOpenProcessToken(process, TOKEN_QUERY, &token) != kStatusSuccess)
        return std::wstring();
    const UniqueNativeToken owner(token);
    // TOKEN_USER: a SID_AND_ATTRIBUTES whose SID follows it in the answer.
    alignas(void*) unsigned char answer[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
    ULONG returned = 0;
    if (g_ntQueryInformationToken(token, kTokenUser, answer, sizeof(answer), &returned) != kStatusSuccess ||
        returned > sizeof(answer) || returned < sizeof(TOKEN_USER))
        return std::wstring();
    const auto* sid = static_cast<const unsigned char*>(reinterpret_cast<const TOKEN_USER*>(answer)->User.Sid);
    if (sid < answer + sizeof(TOKEN_USER) || sid >= answer + returned)
        return std::wstring();
    return SidText(sid, static_cast<size_t>(answer + returned - sid));
}

HANDLE OpenKeyNative(const std::wstring& nativeName, ACCESS_MASK access, NTSTATUS* status)
{
    NTSTATUS ignored = kStatusSuccess;
    NTSTATUS& result = status != nullptr ? *status : ignored;
    result = kStatusUnsuccessful;
    if (nativeName.empty())
        return nullptr;
    UNICODE_STRING name = CountedName(nativeName);
    OBJECT_ATTRIBUTES attributes = NameAttributes(name);

    HANDLE key = nullptr;
    result = g_ntOpenKey(&key, access | Registry64BitView(), &attributes);
    return result == kStatusSuccess ? key : nullptr;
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
        if (info.DataLength > *dataSize) {
            *dataSize = info.DataLength;
            return NativeRead::DataTooLarge;
        }
        std::copy_n(block + info.DataOffset, info.DataLength, static_cast<unsigned char*>(data));
        *dataSize = info.DataLength;
        // The terminator goes after the last byte, also after an odd one (an
        // installer's off-by-one): the data stays exactly what it holds.
        if (info.Type == REG_SZ || info.Type == REG_EXPAND_SZ || info.Type == REG_MULTI_SZ)
            std::fill_n(static_cast<unsigned char*>(data) + info.DataLength, sizeof(wchar_t), 0);
    }
    // The unnamed (default) value: read, but no value that could be hidden.
    return name.empty() ? NativeRead::Unnamed : NativeRead::Value;
}

OBJECT_ATTRIBUTES NameAttributes(UNICODE_STRING& name, ULONG extra)
{
    OBJECT_ATTRIBUTES attributes = {};
    attributes.Length = sizeof(OBJECT_ATTRIBUTES);
    attributes.ObjectName = &name;
    attributes.Attributes = OBJ_CASE_INSENSITIVE | extra;
    return attributes;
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

// Once the copy is no longer trusted, nothing more runs through it: the
// handle is left to the process's end.
void CloseNativeKey(HANDLE key)
{
    if (g_ntClose != nullptr)
        g_ntClose(key);
}

#include "cleaner/native/shared_user_data.h"

#include "platform/text_format.h"

#include <algorithm>
#include <cstring>

namespace {

// Offsets as the page is laid out since Windows 2000 (wdm.h, ntddk.h); the
// build number and the native architecture since Windows 10.
constexpr ULONG_PTR kSharedUserData = 0x7FFE0000;
constexpr size_t kSystemTime = 0x14;   // KSYSTEM_TIME: LowPart, High1Time, High2Time
constexpr size_t kNtSystemRoot = 0x30; // 260 characters
constexpr size_t kNtBuildNumber = 0x260;
constexpr size_t kNativeProcessorArchitecture = 0x26A;
constexpr size_t kNtMajorVersion = 0x26C;
constexpr size_t kNtMinorVersion = 0x270;
constexpr USHORT kArchitectureX86 = 0;
constexpr USHORT kArchitectureX64 = 9;
constexpr USHORT kArchitectureArm64 = 12;

const BYTE* SharedPage()
{
    return reinterpret_cast<const BYTE*>(kSharedUserData);
}

template <typename T> T Read(size_t offset, const BYTE* page = SharedPage())
{
    T value;
    std::memcpy(&value, page + offset, sizeof(value));
    return value;
}

} // namespace

std::wstring SharedSystemRoot()
{
    const auto* root = reinterpret_cast<const wchar_t*>(kSharedUserData + kNtSystemRoot);
    return std::wstring(root, std::find(root, root + MAX_PATH, L'\0'));
}

std::wstring SharedReleaseText()
{
    return ReleaseTextOf(SharedPage());
}

std::wstring ReleaseTextOf(const BYTE* page)
{
    const ULONG major = Read<ULONG>(kNtMajorVersion, page);
    const ULONG minor = Read<ULONG>(kNtMinorVersion, page);
    std::wstring text = FormatText(L"Windows %lu.%lu", major, minor);
    if (major < 10)
        return text;
    text += FormatText(L" build %lu", Read<ULONG>(kNtBuildNumber, page) & 0xFFFF);
    switch (Read<USHORT>(kNativeProcessorArchitecture, page)) {
    case kArchitectureX86:
        return text + L", x86";
    case kArchitectureX64:
        return text + L", x64";
    case kArchitectureArm64:
        return text + L", ARM64";
    default:
        return text;
    }
}

LONGLONG SharedSystemTime()
{
    // The kernel writes High2Time, LowPart, then High1Time: equal highs mean
    // a whole reading.
    for (;;) {
        const LONG high1 = Read<LONG>(kSystemTime + 4);
        const ULONG low = Read<ULONG>(kSystemTime);
        if (Read<LONG>(kSystemTime + 8) == high1)
            return static_cast<LONGLONG>(high1) << 32 | low;
    }
}

bool SharedMachineIsArm64()
{
    return MachineIsArm64Of(SharedPage());
}

bool MachineIsArm64Of(const BYTE* page)
{
    return Read<ULONG>(kNtMajorVersion, page) >= 10 &&
           Read<USHORT>(kNativeProcessorArchitecture, page) == kArchitectureArm64;
}

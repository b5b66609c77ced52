#include "cleaner/releases/shared_user_data.h"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace {

constexpr ULONG_PTR kSharedUserData = 0x7FFE0000;
constexpr ULONG kEveryRelease = VersionOf(5, 0);
constexpr ULONG kStillSo = ~0u;

// The layout as the vendor's headers give it (ntddk.h, wdm.h, whose
// assertions fix each offset), and as each release's own symbols show it
// (ntdiff/headers: XP SP3 and 7 SP1 hold SystemCall at 0x300, Windows 10
// QpcFrequency there and SystemCall, a flag, at 0x308); the facts of 11
// 24H2's 64-bit stubs, which test that flag at 0x308, agree.
const SharedFieldFacts kFields[] = {
    {SharedField::SystemTime, "SystemTime", 0x14, 12, kEveryRelease, kStillSo},
    {SharedField::NtSystemRoot, "NtSystemRoot", 0x30, 2 * MAX_PATH, kEveryRelease, kStillSo},
    {SharedField::NtBuildNumber, "NtBuildNumber", 0x260, 4, VersionOf(10, 0), kStillSo},
    {SharedField::NativeProcessorArchitecture, "NativeProcessorArchitecture", 0x26A, 2, VersionOf(10, 0), kStillSo},
    {SharedField::NtMajorVersion, "NtMajorVersion", 0x26C, 4, kEveryRelease, kStillSo},
    {SharedField::NtMinorVersion, "NtMinorVersion", 0x270, 4, kEveryRelease, kStillSo},
    {SharedField::SystemCall, "SystemCall", 0x300, 4, VersionOf(5, 1), VersionOf(6, 1)},
    {SharedField::QpcFrequency, "QpcFrequency", 0x300, 8, VersionOf(6, 2), kStillSo},
};

bool Holds(const SharedFieldFacts& facts, ULONG major, ULONG minor)
{
    const ULONG version = VersionOf(major, minor);
    return version >= facts.firstVersion && version <= facts.lastVersion;
}

ULONG Version(const BYTE* page, SharedField field)
{
    ULONG value = 0;
    std::memcpy(&value, page + FactsOf(field).offset, sizeof(value));
    return value;
}

} // namespace

const SharedFieldFacts& FactsOf(SharedField field)
{
    return *std::find_if(std::begin(kFields), std::end(kFields),
                         [&](const SharedFieldFacts& facts) { return facts.field == field; });
}

bool ReleaseHoldsField(ULONG major, ULONG minor, SharedField field)
{
    return Holds(FactsOf(field), major, minor);
}

const SharedFieldFacts* FieldAt(ULONG major, ULONG minor, size_t offset)
{
    const auto found = std::find_if(std::begin(kFields), std::end(kFields), [&](const SharedFieldFacts& facts) {
        return facts.offset == offset && Holds(facts, major, minor);
    });
    return found != std::end(kFields) ? found : nullptr;
}

const BYTE* SharedFieldIn(const BYTE* page, SharedField field)
{
    const ULONG major = Version(page, SharedField::NtMajorVersion);
    const ULONG minor = Version(page, SharedField::NtMinorVersion);
    return ReleaseHoldsField(major, minor, field) ? page + FactsOf(field).offset : nullptr;
}

const BYTE* SharedPage()
{
    return reinterpret_cast<const BYTE*>(kSharedUserData);
}

std::wstring SharedSystemRoot()
{
    const auto* root = reinterpret_cast<const wchar_t*>(SharedFieldIn(SharedPage(), SharedField::NtSystemRoot));
    return std::wstring(root, std::find(root, root + MAX_PATH, L'\0'));
}

LONGLONG SharedSystemTime()
{
    // The kernel writes High2Time, LowPart, then High1Time: equal highs mean
    // a whole reading.
    const auto* time = reinterpret_cast<const volatile ULONG*>(SharedFieldIn(SharedPage(), SharedField::SystemTime));
    for (;;) {
        const ULONG high1 = time[1];
        const ULONG low = time[0];
        if (time[2] == high1)
            return static_cast<LONGLONG>(static_cast<ULONGLONG>(high1) << 32 | low);
    }
}

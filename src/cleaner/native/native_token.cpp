#include "cleaner/native/native_token.h"

#include "cleaner/native/native_file.h"
#include "cleaner/releases/release_facts.h"

#include <vector>

NtQuerySecurityObjectFunction g_ntQuerySecurityObject = nullptr;
NtAccessCheckFunction g_ntAccessCheck = nullptr;

namespace {

constexpr int kTokenElevationType = 18;
constexpr int kTokenLinkedToken = 19;

// The file's owner, group, DACL and integrity label (which keeps a token of
// a lower level from writing up), through the copy.
bool ReadSecurityNative(HANDLE file, std::vector<unsigned char>& descriptor)
{
    constexpr SECURITY_INFORMATION kParts = OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION |
                                            DACL_SECURITY_INFORMATION | LABEL_SECURITY_INFORMATION;
    descriptor.assign(4096, 0);
    for (int attempt = 0; attempt < 2; ++attempt) {
        ULONG needed = 0;
        const NTSTATUS status = g_ntQuerySecurityObject(file, kParts, descriptor.data(),
                                                        static_cast<ULONG>(descriptor.size()), &needed);
        if (status == kStatusSuccess)
            return true;
        if (status != kStatusBufferTooSmall || needed <= descriptor.size() || needed > 1024 * 1024)
            return false;
        descriptor.assign(needed, 0);
    }
    return false;
}

// What the run's token tells of its elevation; 0 where it cannot be read.
int ElevationTypeNative(HANDLE token)
{
    int type = 0;
    ULONG returned = 0;
    return g_ntQueryInformationToken(token, kTokenElevationType, &type, sizeof(type), &returned) == kStatusSuccess &&
                   returned == sizeof(type)
               ? type
               : 0;
}

} // namespace

bool TokenMayWrite(HANDLE token, PSECURITY_DESCRIPTOR descriptor)
{
    GENERIC_MAPPING mapping = {FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE, FILE_ALL_ACCESS};
    alignas(PRIVILEGE_SET) unsigned char privileges[sizeof(PRIVILEGE_SET) + 8 * sizeof(LUID_AND_ATTRIBUTES)] = {};
    ULONG privilegesLength = sizeof(privileges);
    ACCESS_MASK granted = 0;
    NTSTATUS access = kStatusAccessDenied;
    if (g_ntAccessCheck(descriptor, token, MAXIMUM_ALLOWED, &mapping, reinterpret_cast<PPRIVILEGE_SET>(privileges),
                        &privilegesLength, &granted, &access) != kStatusSuccess ||
        access != kStatusSuccess)
        return false;
    return (granted & (FILE_WRITE_DATA | WRITE_DAC)) != 0;
}

bool UserCouldHaveWrittenNative(const std::wstring& nativeName)
{
    // Before Vista a user's token is never split: his programs run with the
    // rights this run has.
    if (!RunningReleaseHas(InformationClass::TokenElevationType))
        return true;
    HANDLE opened = nullptr;
    if (g_ntOpenProcessToken(CurrentProcessNative(), TOKEN_QUERY, &opened) != kStatusSuccess)
        return false;
    const UniqueNativeToken token(opened);
    const int elevation = ElevationTypeNative(token.get());
    if (elevation == kElevationDefault || elevation == kElevationLimited)
        return true;
    if (elevation != kElevationFull)
        return false;
    HANDLE linked = nullptr;
    ULONG returned = 0;
    const NTSTATUS status = g_ntQueryInformationToken(token.get(), kTokenLinkedToken, &linked, sizeof(linked), &returned);
    if (status != kStatusSuccess || linked == nullptr)
        return false;
    const UniqueNativeToken usersOwn(linked);
    const UniqueNativeHandle file(OpenFileNative(nativeName, READ_CONTROL, kShareAll, kFileNonDirectory));
    std::vector<unsigned char> descriptor;
    return file && ReadSecurityNative(file.get(), descriptor) && TokenMayWrite(usersOwn.get(), descriptor.data());
}

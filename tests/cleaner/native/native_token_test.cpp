#include "cleaner/native/native_file.h"
#include "cleaner/native/native_token.h"
#include "cleaner/native/private_library.h"
#include "support/case_label.h"
#include "support/scratch.h"

#include <gtest/gtest.h>

#include <sddl.h>

#include <string>
#include <vector>

namespace {

const SID_IDENTIFIER_AUTHORITY kNtAuthority = SECURITY_NT_AUTHORITY;

// The process's token, or its form with the Administrators group for deny
// only (as the filtered token of a split administrator holds it), as an
// identification token, the form the system links.
HANDLE IdentificationToken(bool filtered)
{
    HANDLE own = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_DUPLICATE | TOKEN_QUERY | TOKEN_ASSIGN_PRIMARY, &own))
        return nullptr;
    HANDLE base = own;
    PSID administrators = nullptr;
    ::AllocateAndInitializeSid(const_cast<SID_IDENTIFIER_AUTHORITY*>(&kNtAuthority), 2, SECURITY_BUILTIN_DOMAIN_RID,
                               DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0, 0, &administrators);
    SID_AND_ATTRIBUTES disabled = {administrators, 0};
    HANDLE restricted = nullptr;
    if (filtered && ::CreateRestrictedToken(own, 0, 1, &disabled, 0, nullptr, 0, nullptr, &restricted))
        base = restricted;
    ::FreeSid(administrators);
    HANDLE identification = nullptr;
    const bool made = (!filtered || base != own) && ::DuplicateToken(base, SecurityIdentification, &identification);
    if (restricted != nullptr)
        ::CloseHandle(restricted);
    ::CloseHandle(own);
    return made ? identification : nullptr;
}

std::wstring UserSid()
{
    HANDLE token = nullptr;
    ::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token);
    alignas(void*) unsigned char answer[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
    DWORD returned = 0;
    LPWSTR text = nullptr;
    std::wstring sid;
    if (::GetTokenInformation(token, TokenUser, answer, sizeof(answer), &returned) &&
        ::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(answer)->User.Sid, &text)) {
        sid = text;
        ::LocalFree(text);
    }
    ::CloseHandle(token);
    return sid;
}

} // namespace

// What the user's filtered token may write is what his programs, and the
// trojan in them, could have written: an administrators' file is not, his
// own is (an owner may always rewrite its DACL), and what the run's full
// token may write besides counts for nothing.
TEST(UserRights, TheFilteredTokenWritesOnlyWhatTheUserMay)
{
    PrivateLibrary copy; // the check is the copy's system call
    std::vector<HookFinding> differences;
    ASSERT_EQ(copy.Prepare(differences), L"");
    const std::wstring user = UserSid();
    ASSERT_FALSE(user.empty());
    const HANDLE full = IdentificationToken(false);
    const HANDLE filtered = IdentificationToken(true);
    ASSERT_NE(full, nullptr);
    ASSERT_NE(filtered, nullptr);
    const struct {
        const char* label;
        std::wstring descriptor;
        bool fullWrites;
        bool filteredWrites;
    } cases[] = {
        {"an administrator's install", L"O:BAG:BAD:(A;;FA;;;BA)(A;;FA;;;SY)(A;;0x1200a9;;;BU)", true, false},
        {"the user's own, read-only to him", L"O:" + user + L"G:BAD:(A;;0x1200a9;;;WD)", true, true},
        {"granted to him", L"O:BAG:BAD:(A;;FA;;;" + user + L")", true, true},
        {"granted to the users", L"O:BAG:BAD:(A;;0x1201bf;;;BU)", true, true},
        {"read by everyone, owned by the system", L"O:SYG:SYD:(A;;0x1200a9;;;WD)", false, false},
    };
    for (const auto& row : cases) {
        CASE_TRACE(row.label);
        PSECURITY_DESCRIPTOR descriptor = nullptr;
        ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(row.descriptor.c_str(), SDDL_REVISION_1,
                                                                           &descriptor, nullptr));
        EXPECT_EQ(TokenMayWrite(full, descriptor), row.fullWrites);
        EXPECT_EQ(TokenMayWrite(filtered, descriptor), row.filteredWrites);
        ::LocalFree(descriptor);
    }
    ::CloseHandle(full);
    ::CloseHandle(filtered);
}

// The run here is raised (Wine's user is a split administrator): the
// user's own file is his to have written, another owner's program is not.
TEST(UserRights, ARaisedRunTellsTheUsersFilesFromAnothers)
{
    PrivateLibrary copy;
    std::vector<HookFinding> differences;
    ASSERT_EQ(copy.Prepare(differences), L"");
    HANDLE token = nullptr;
    ASSERT_TRUE(::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token));
    TOKEN_ELEVATION_TYPE elevation = TokenElevationTypeDefault;
    DWORD returned = 0;
    ::GetTokenInformation(token, TokenElevationType, &elevation, sizeof(elevation), &returned);
    ::CloseHandle(token);
    ASSERT_EQ(elevation, TokenElevationTypeFull) << "this run is not raised: nothing here tells the files apart";
    ScratchFolder folder;
    const std::wstring own = folder.Path(L"upd.exe");
    WriteFileBytes(own, ProgramBytes("the user's"));
    EXPECT_TRUE(UserCouldHaveWrittenNative(NativeFileName(own)));
    wchar_t foreign[MAX_PATH] = L"";
    if (::GetEnvironmentVariableW(L"SCRATCH_FOREIGN_PROGRAM", foreign, MAX_PATH) == 0)
        GTEST_SKIP() << "no program of another owner could be made here";
    EXPECT_FALSE(UserCouldHaveWrittenNative(NativeFileName(foreign)));
    EXPECT_FALSE(UserCouldHaveWrittenNative(NativeFileName(folder.Path(L"gone.exe")))) << "a file that cannot be read";
}

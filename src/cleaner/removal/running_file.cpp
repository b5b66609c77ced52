#include "cleaner/removal/running_file.h"

#include "platform/file_paths.h"
#include "platform/bound_functions.h"
#include "platform/unique_resource.h"

#include <tlhelp32.h>

namespace {

constexpr DWORD kEndedExitCode = 1;
constexpr DWORD kExitWaitMilliseconds = 5000;
constexpr DWORD kProcessAccess = PROCESS_QUERY_INFORMATION | PROCESS_VM_READ | PROCESS_TERMINATE | SYNCHRONIZE;

// The TOKEN_USER of a process; empty when it cannot be read.
std::vector<BYTE> UserOf(HANDLE process)
{
    platform::UniqueHandle token;
    DWORD size = 0;
    if (!::OpenProcessToken(process, TOKEN_QUERY, token.put()))
        return {};
    ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    std::vector<BYTE> user(size);
    if (size < sizeof(TOKEN_USER) || !::GetTokenInformation(token.get(), TokenUser, user.data(), size, &size))
        return {};
    return user;
}

bool SameUser(const std::vector<BYTE>& one, const std::vector<BYTE>& other)
{
    return !one.empty() && !other.empty() &&
           ::EqualSid(reinterpret_cast<const TOKEN_USER*>(one.data())->User.Sid,
                      reinterpret_cast<const TOKEN_USER*>(other.data())->User.Sid);
}

std::wstring ImageOf(HANDLE process)
{
    wchar_t path[MAX_PATH * 4];
    DWORD length = MAX_PATH * 4;
    return ::QueryFullProcessImageNameW(process, 0, path, &length) ? std::wstring(path, length) : std::wstring();
}

} // namespace

std::vector<EndedProcess> EndProcessesRunningFrom(const std::wstring& path)
{
    std::vector<EndedProcess> ended;
    const std::wstring file = CanonicalPath(path);
    const std::vector<BYTE> ownUser = UserOf(::GetCurrentProcess());
    const platform::UniqueSnapshot snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (file.empty() || ownUser.empty() || !snapshot)
        return ended;
    PROCESSENTRY32W entry = {};
    entry.dwSize = sizeof(entry);
    for (BOOL more = ::Process32FirstW(snapshot.get(), &entry); more; more = ::Process32NextW(snapshot.get(), &entry)) {
        if (entry.th32ProcessID == ::GetCurrentProcessId())
            continue;
        const platform::UniqueHandle process(::OpenProcess(kProcessAccess, FALSE, entry.th32ProcessID));
        if (!process || !SameUser(UserOf(process.get()), ownUser))
            continue;
        const std::wstring image = ImageOf(process.get());
        if (image.empty() || CanonicalPath(image) != file)
            continue;
        if (::TerminateProcess(process.get(), kEndedExitCode) &&
            ::WaitForSingleObject(process.get(), kExitWaitMilliseconds) == WAIT_OBJECT_0)
            ended.push_back({entry.th32ProcessID, image});
    }
    return ended;
}

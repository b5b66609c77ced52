#include "cleaner/removal/running_file.h"

#include "cleaner/native/native_file.h"
#include "cleaner/native/native_process.h"

#include <cwctype>

namespace {

constexpr DWORD kExitWaitMilliseconds = 5000;
constexpr ACCESS_MASK kProcessAccess = PROCESS_QUERY_INFORMATION | PROCESS_TERMINATE | SYNCHRONIZE;

bool SameName(const std::wstring& one, const std::wstring& other)
{
    if (one.size() != other.size())
        return false;
    for (size_t at = 0; at < one.size(); ++at) {
        if (std::towupper(one[at]) != std::towupper(other[at]))
            return false;
    }
    return true;
}

} // namespace

std::vector<EndedProcess> EndProcessesRunningFrom(const std::wstring& fileName)
{
    std::vector<EndedProcess> ended;
    std::vector<ListedProcess> processes;
    const DWORD own = CurrentProcessIdNative();
    const std::wstring& ownUser = UserSidNative();
    if (fileName.empty() || own == 0 || ownUser.empty() || !ListProcessesNative(processes))
        return ended;
    for (const ListedProcess& listed : processes) {
        if (listed.id == own || listed.id == 0)
            continue;
        const UniqueNativeHandle process(OpenProcessNative(listed.id, kProcessAccess));
        if (!process || ProcessUserSidNative(process.get()) != ownUser)
            continue;
        const std::wstring image = ProcessImageNative(process.get());
        if (image.empty() || !SameName(image, fileName))
            continue;
        if (g_ntTerminateProcess(process.get(), kEndedByTheCleaner) == kStatusSuccess &&
            WaitUntilEnded(process.get(), kExitWaitMilliseconds))
            ended.push_back({listed.id, DosPathOfNative(image)});
    }
    return ended;
}

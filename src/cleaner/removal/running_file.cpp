#include "cleaner/removal/running_file.h"

#include "cleaner/native/native_file.h"
#include "cleaner/native/native_process.h"

namespace {

constexpr DWORD kExitWaitMilliseconds = 5000;
constexpr ACCESS_MASK kProcessAccess = PROCESS_QUERY_INFORMATION | PROCESS_TERMINATE | SYNCHRONIZE;

} // namespace

std::vector<EndedProcess> EndProcessesRunningFrom(const std::wstring& fileName)
{
    std::vector<EndedProcess> ended;
    const SystemFileNames file(std::vector<std::wstring>{fileName});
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
        // A program started by a short name is named so: compared long.
        const std::wstring image = ProcessImageNative(process.get());
        if (!file.Holds(image))
            continue;
        if (g_ntTerminateProcess(process.get(), kEndedByTheCleaner) == kStatusSuccess &&
            WaitUntilEnded(process.get(), kExitWaitMilliseconds))
            ended.push_back({listed.id, DosPathOfNative(image)});
    }
    return ended;
}

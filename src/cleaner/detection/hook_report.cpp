#include "cleaner/detection/hook_report.h"

#include "cleaner/native/native_process.h"
#include "cleaner/native/pe_image.h"
#include "platform/text_format.h"

#include <algorithm>
#include <cstring>
#include <cwchar>
#include <vector>

namespace {

// Enough for any of the usual patches (a 12-byte jump on x86_64).
constexpr size_t kComparedBytes = 16;

const char* const kRegistryFunctions[] = {
    "RegOpenKeyExW",    "RegEnumValueW",    "RegQueryValueExW",    "RegDeleteValueW",
    "RegOpenKeyExA",    "RegEnumValueA",    "RegQueryValueExA",    "RegDeleteValueA",
};
const wchar_t* const kRegistryModules[] = {L"advapi32.dll", L"kernelbase.dll"};

// Every function exported by the process's ntdll.dll whose first bytes
// differ from its file's, read through the file's own headers.
void FindNtdllHooks(const BYTE* system, const PeImage& file, std::vector<HookFinding>& found)
{
    const std::vector<PeImage::Relocation> relocations = file.Relocations();
    const ULONGLONG distance = reinterpret_cast<ULONG_PTR>(system) - file.ImageBase();
    // A function exported under two names (NtOpenKey, ZwOpenKey) is one.
    std::vector<DWORD> reported;
    for (const PeImage::Export& function : file.Exports()) {
        if (function.forwarded || !file.IsExecutable(function.rva) ||
            std::find(reported.begin(), reported.end(), function.rva) != reported.end())
            continue;
        const BYTE* own = system + function.rva;
        BYTE bytes[kComparedBytes];
        const BYTE* clean = file.At(function.rva, sizeof(bytes));
        if (clean == nullptr || !ReadMemoryNative(CurrentProcessNative(), own, bytes, sizeof(bytes)) ||
            FirstDifference(bytes, clean, sizeof(bytes), function.rva, relocations, distance) == sizeof(bytes))
            continue;
        found.push_back({L"ntdll!" + std::wstring(function.name.begin(), function.name.end()),
                         DescribeJumpTarget(FinalTarget(own))});
        reported.push_back(function.rva);
    }
}

// The registry functions of the ordinary view have no clean copy to compare
// with: one whose first instruction jumps out of the system's own modules
// is hooked. Forwarding stubs that jump into another system DLL are not.
void FindRegistryHooks(std::vector<HookFinding>& found)
{
    std::vector<const BYTE*> seen;
    for (const wchar_t* moduleName : kRegistryModules) {
        const HMODULE module = ::GetModuleHandleW(moduleName);
        if (module == nullptr)
            continue;
        for (const char* name : kRegistryFunctions) {
            const auto* code = reinterpret_cast<const BYTE*>(::GetProcAddress(module, name));
            if (code == nullptr || std::find(seen.begin(), seen.end(), code) != seen.end())
                continue;
            seen.push_back(code);
            const BYTE* target = FinalTarget(code);
            if (target == nullptr || IsSystemCode(target))
                continue;
            std::wstring label = moduleName;
            label = label.substr(0, label.find(L'.')) + L"!" + std::wstring(name, name + std::strlen(name));
            found.push_back({label, DescribeJumpTarget(target)});
        }
    }
}

// A transition pointer of the process that leads out of the system's code,
// or into code that is not its file's, sees every call made through the
// clean copy of ntdll.dll, too.
void FindTransitionHooks(const PeImage& file, bool wine, std::vector<HookFinding>& found)
{
    for (const SystemCallTransition& transition : OwnSystemCallTransitions(FactsOf(RunningRelease()), file)) {
        void* target = nullptr;
        if (!ReadMemoryNative(CurrentProcessNative(), transition.slot, &target, sizeof(target)) || target == nullptr)
            continue;
        const std::wstring problem = TransitionProblem(target, TransitionModule(transition.transition), wine);
        const char* name = TransitionName(transition.transition);
        if (!problem.empty())
            found.push_back({std::wstring(name, name + std::strlen(name)), problem});
    }
}

} // namespace

void FindHookedFunctions(const PeImage& ntdllFile, bool wine, std::vector<HookFinding>& found)
{
    const auto* ntdll = reinterpret_cast<const BYTE*>(::GetModuleHandleW(L"ntdll.dll"));
    FindNtdllHooks(ntdll, ntdllFile, found);
    FindTransitionHooks(ntdllFile, wine, found);
    FindRegistryHooks(found);
}

// The hook report of the debug mode: which functions of the process's own
// ntdll.dll differ from the private copy, which system-call transition and
// which registry functions of the ordinary view lead out of the system's
// code, and where to.
#include "cleaner/code_origin.h"
#include "cleaner/quorax_cleaner.h"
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

const IMAGE_NT_HEADERS* NtHeaders(HMODULE module)
{
    const auto* base = reinterpret_cast<const BYTE*>(module);
    return reinterpret_cast<const IMAGE_NT_HEADERS*>(base + reinterpret_cast<const IMAGE_DOS_HEADER*>(base)->e_lfanew);
}

// The copy's relocated slots: a value there differs between the two
// mappings by the difference of their bases, and that is no hook.
struct Relocation {
    DWORD rva;
    DWORD size;
};

std::vector<Relocation> Relocations(HMODULE module)
{
    std::vector<Relocation> relocations;
    const auto* base = reinterpret_cast<const BYTE*>(module);
    const IMAGE_DATA_DIRECTORY& directory =
        NtHeaders(module)->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_BASERELOC];
    for (DWORD offset = 0; offset + sizeof(IMAGE_BASE_RELOCATION) <= directory.Size;) {
        const auto* block = reinterpret_cast<const IMAGE_BASE_RELOCATION*>(base + directory.VirtualAddress + offset);
        if (block->SizeOfBlock < sizeof(IMAGE_BASE_RELOCATION))
            break;
        const auto* entries = reinterpret_cast<const WORD*>(block + 1);
        const DWORD count = (block->SizeOfBlock - sizeof(IMAGE_BASE_RELOCATION)) / sizeof(WORD);
        for (DWORD index = 0; index < count; ++index) {
            const int type = entries[index] >> 12;
            const DWORD rva = block->VirtualAddress + (entries[index] & 0xFFF);
            if (type == IMAGE_REL_BASED_HIGHLOW)
                relocations.push_back({rva, 4});
            else if (type == IMAGE_REL_BASED_DIR64)
                relocations.push_back({rva, 8});
        }
        offset += block->SizeOfBlock;
    }
    std::sort(relocations.begin(), relocations.end(),
              [](const Relocation& left, const Relocation& right) { return left.rva < right.rva; });
    return relocations;
}

// The same code, up to relocated slots that differ by the bases' distance.
bool SameCode(const BYTE* own, const BYTE* clean, size_t length, DWORD rva, const std::vector<Relocation>& relocations,
              ULONG_PTR distance)
{
    auto next = std::lower_bound(relocations.begin(), relocations.end(), rva > 8 ? rva - 8 : 0,
                                 [](const Relocation& relocation, DWORD value) { return relocation.rva < value; });
    for (size_t at = 0; at < length;) {
        while (next != relocations.end() && next->rva + next->size <= rva + at)
            ++next;
        if (next != relocations.end() && next->rva <= rva + at) {
            const size_t start = next->rva - rva; // may lie before the compared bytes: they are skipped then
            if (next->rva >= rva && start + next->size <= length) {
                ULONG_PTR ownValue = 0;
                ULONG_PTR cleanValue = 0;
                std::memcpy(&ownValue, own + start, next->size);
                std::memcpy(&cleanValue, clean + start, next->size);
                const ULONG_PTR mask = next->size == sizeof(ULONG_PTR) ? ~ULONG_PTR(0) : 0xFFFFFFFFu;
                if (((cleanValue + distance) & mask) != ownValue)
                    return false;
            }
            at = next->rva + next->size - rva;
            continue;
        }
        if (own[at] != clean[at])
            return false;
        ++at;
    }
    return true;
}

bool IsExecutable(const IMAGE_NT_HEADERS* headers, DWORD rva)
{
    const IMAGE_SECTION_HEADER* section = IMAGE_FIRST_SECTION(headers);
    for (WORD index = 0; index < headers->FileHeader.NumberOfSections; ++index, ++section) {
        if (rva >= section->VirtualAddress && rva < section->VirtualAddress + section->Misc.VirtualSize)
            return (section->Characteristics & IMAGE_SCN_MEM_EXECUTE) != 0;
    }
    return false;
}

// Every function exported by the process's ntdll.dll whose first bytes
// differ from the private copy's, read through the copy's own headers.
void FindNtdllHooks(HMODULE system, HMODULE copy, std::vector<HookFinding>& found)
{
    const IMAGE_NT_HEADERS* headers = NtHeaders(copy);
    const IMAGE_DATA_DIRECTORY& directory = headers->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
    const auto* copyBase = reinterpret_cast<const BYTE*>(copy);
    const auto* systemBase = reinterpret_cast<const BYTE*>(system);
    const auto* exports = reinterpret_cast<const IMAGE_EXPORT_DIRECTORY*>(copyBase + directory.VirtualAddress);
    const auto* names = reinterpret_cast<const DWORD*>(copyBase + exports->AddressOfNames);
    const auto* ordinals = reinterpret_cast<const WORD*>(copyBase + exports->AddressOfNameOrdinals);
    const auto* functions = reinterpret_cast<const DWORD*>(copyBase + exports->AddressOfFunctions);
    const std::vector<Relocation> relocations = Relocations(copy);
    const ULONG_PTR distance = reinterpret_cast<ULONG_PTR>(systemBase) - reinterpret_cast<ULONG_PTR>(copyBase);

    // A function exported under two names (NtOpenKey, ZwOpenKey) is one.
    std::vector<DWORD> reported;
    for (DWORD index = 0; index < exports->NumberOfNames; ++index) {
        const DWORD rva = functions[ordinals[index]];
        const bool forwarded = rva >= directory.VirtualAddress && rva < directory.VirtualAddress + directory.Size;
        if (forwarded || !IsExecutable(headers, rva) || std::find(reported.begin(), reported.end(), rva) != reported.end())
            continue;
        const BYTE* own = systemBase + rva;
        const BYTE* clean = copyBase + rva;
        const size_t length = std::min(ReadableLength(own, kComparedBytes), ReadableLength(clean, kComparedBytes));
        if (SameCode(own, clean, length, rva, relocations, distance))
            continue;
        const char* name = reinterpret_cast<const char*>(copyBase + names[index]);
        found.push_back({L"ntdll!" + std::wstring(name, name + std::strlen(name)), DescribeJumpTarget(FinalTarget(own))});
        reported.push_back(rva);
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

// A transition pointer that leads out of the system's code sees every call
// made through the clean copy of ntdll.dll, too.
void FindTransitionHooks(std::vector<HookFinding>& found)
{
    SystemCallTransition transitions[kSystemCallTransitions];
    FindSystemCallTransitions(transitions);
    for (const SystemCallTransition& transition : transitions) {
        if (transition.slot == nullptr || IsSystemTransition(*transition.slot))
            continue;
        const std::wstring name(transition.name, transition.name + std::strlen(transition.name));
        found.push_back({L"ntdll!" + name, DescribeJumpTarget(static_cast<const BYTE*>(*transition.slot))});
    }
}

} // namespace

void QuoraxCleaner::ReportHookedFunctions()
{
    scan.hooksExamined = true;
    scan.hooks.clear();
    if (libraryModule)
        FindNtdllHooks(::GetModuleHandleW(L"ntdll.dll"), libraryModule.get(), scan.hooks);
    FindTransitionHooks(scan.hooks);
    FindRegistryHooks(scan.hooks);
    WriteHookRecords(scan);
}

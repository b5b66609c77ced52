// The hook report of the debug mode: which functions of the process's own
// ntdll.dll differ from the private copy, and which registry functions of
// the ordinary view start with a jump out of the system's code, and where to.
#include "cleaner/quorax_cleaner.h"
#include "platform/text_format.h"

#include <algorithm>
#include <cstring>
#include <cwchar>
#include <vector>

namespace {

// Enough for any of the usual patches (a 12-byte jump on x86_64).
constexpr size_t kComparedBytes = 16;
constexpr int kMostHops = 4;

const char* const kRegistryFunctions[] = {
    "RegOpenKeyExW",    "RegEnumValueW",    "RegQueryValueExW",    "RegDeleteValueW",
    "RegOpenKeyExA",    "RegEnumValueA",    "RegQueryValueExA",    "RegDeleteValueA",
};
const wchar_t* const kRegistryModules[] = {L"advapi32.dll", L"kernelbase.dll"};

// How many bytes from address on can be read without a fault, up to wanted.
size_t ReadableLength(const void* address, size_t wanted)
{
    size_t readable = 0;
    while (readable < wanted) {
        MEMORY_BASIC_INFORMATION region;
        const auto* at = static_cast<const BYTE*>(address) + readable;
        if (::VirtualQuery(at, &region, sizeof(region)) != sizeof(region) || region.State != MEM_COMMIT ||
            (region.Protect & (PAGE_NOACCESS | PAGE_GUARD)) != 0)
            break;
        readable += static_cast<const BYTE*>(region.BaseAddress) + region.RegionSize - at;
    }
    return std::min(readable, wanted);
}

bool Read(const void* address, void* out, size_t size)
{
    if (ReadableLength(address, size) < size)
        return false;
    std::memcpy(out, address, size);
    return true;
}

// The place a patch's first instruction jumps to, or null when it is none
// of the usual forms or its pointer cannot be read.
const BYTE* FirstJumpTarget(const BYTE* code)
{
    BYTE bytes[kComparedBytes] = {};
    const size_t length = ReadableLength(code, sizeof(bytes));
    std::memcpy(bytes, code, length);
    int32_t displacement = 0;
    if (length >= 5 && bytes[0] == 0xE9) { // jmp rel32
        std::memcpy(&displacement, bytes + 1, 4);
        return code + 5 + displacement;
    }
    if (length >= 2 && bytes[0] == 0xEB) // jmp rel8, into a hot-patch pad
        return code + 2 + static_cast<int8_t>(bytes[1]);
    if (length >= 6 && bytes[0] == 0xFF && bytes[1] == 0x25) { // jmp [mem]
        std::memcpy(&displacement, bytes + 2, 4);
#if defined(_WIN64)
        const BYTE* slot = code + 6 + displacement; // relative to the next instruction
#else
        const BYTE* slot = reinterpret_cast<const BYTE*>(static_cast<ULONG_PTR>(static_cast<uint32_t>(displacement)));
#endif
        const BYTE* target = nullptr;
        return Read(slot, &target, sizeof(target)) ? target : nullptr;
    }
    if (length >= 6 && bytes[0] == 0x68 && bytes[5] == 0xC3) { // push imm32; ret
        uint32_t target = 0;
        std::memcpy(&target, bytes + 1, 4);
        return reinterpret_cast<const BYTE*>(static_cast<ULONG_PTR>(target));
    }
#if defined(_WIN64)
    if (length >= 12 && bytes[0] == 0x48 && bytes[1] == 0xB8 && bytes[10] == 0xFF && bytes[11] == 0xE0) {
        const BYTE* target = nullptr; // mov rax, imm64; jmp rax
        std::memcpy(&target, bytes + 2, sizeof(target));
        return target;
    }
#endif
    return nullptr;
}

// Follows a patch's jumps for a few hops, as long as they lead somewhere
// readable; a jump into unmapped memory is reported, not followed.
const BYTE* FinalTarget(const BYTE* code)
{
    const BYTE* at = FirstJumpTarget(code);
    for (int hop = 1; at != nullptr && hop < kMostHops && ReadableLength(at, 1) == 1; ++hop) {
        const BYTE* next = FirstJumpTarget(at);
        if (next == nullptr)
            break;
        at = next;
    }
    return at;
}

std::wstring ModuleFileOf(const BYTE* address)
{
    MEMORY_BASIC_INFORMATION region;
    if (::VirtualQuery(address, &region, sizeof(region)) != sizeof(region) || region.Type != MEM_IMAGE)
        return std::wstring();
    wchar_t path[MAX_PATH];
    const DWORD length = ::GetModuleFileNameW(static_cast<HMODULE>(region.AllocationBase), path, MAX_PATH);
    return length > 0 && length < MAX_PATH ? std::wstring(path, length) : std::wstring();
}

std::wstring Hex(const void* address)
{
    return FormatText(L"0x%p", address);
}

// How a hook whose jumps end at target is described after "is hooked".
std::wstring DescribeHook(const BYTE* target)
{
    if (target == nullptr)
        return L": its code differs from the clean copy of ntdll.dll";
    if (ReadableLength(target, 1) == 0)
        return L": it jumps to " + Hex(target) + L", into unmapped memory";
    const std::wstring module = ModuleFileOf(target);
    if (module.empty())
        return L": it jumps to " + Hex(target) + L", into memory that belongs to no module";
    return L" by " + module;
}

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
        found.push_back({L"ntdll!" + std::wstring(name, name + std::strlen(name)), DescribeHook(FinalTarget(own))});
        reported.push_back(rva);
    }
}

bool IsInFolder(const std::wstring& path, const std::wstring& folder)
{
    return path.size() > folder.size() && ::_wcsnicmp(path.c_str(), folder.c_str(), folder.size()) == 0 &&
           path[folder.size()] == L'\\';
}

// The registry functions of the ordinary view have no clean copy to compare
// with: one whose first instruction jumps out of the system's own modules
// is hooked. Forwarding stubs that jump into another system DLL are not.
void FindRegistryHooks(std::vector<HookFinding>& found)
{
    wchar_t systemFolder[MAX_PATH] = L"";
    ::GetSystemDirectoryW(systemFolder, MAX_PATH);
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
            if (target == nullptr ||
                (ReadableLength(target, 1) == 1 && IsInFolder(ModuleFileOf(target), systemFolder)))
                continue;
            std::wstring label = moduleName;
            label = label.substr(0, label.find(L'.')) + L"!" + std::wstring(name, name + std::strlen(name));
            found.push_back({label, DescribeHook(target)});
        }
    }
}

} // namespace

void QuoraxCleaner::ReportHookedFunctions()
{
    scan.hooksExamined = true;
    scan.hooks.clear();
    if (libraryModule)
        FindNtdllHooks(::GetModuleHandleW(L"ntdll.dll"), libraryModule.get(), scan.hooks);
    FindRegistryHooks(scan.hooks);
    WriteHookRecords(scan);
}

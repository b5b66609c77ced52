#include "cleaner/native/code_origin.h"

#include "cleaner/native/pe_image.h"

#include "platform/bound_functions.h"
#include "platform/system_utilities.h"
#include "platform/text_format.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <cwchar>

namespace {

constexpr size_t kJumpBytes = 16; // the longest of the usual patches, and more
constexpr int kMostHops = 4;

bool Read(const void* address, void* out, size_t size)
{
    if (ReadableLength(address, size) < size)
        return false;
    std::memcpy(out, address, size);
    return true;
}

bool ReadHere(const void* address, void* out, size_t size)
{
    return Read(address, out, size);
}

bool QueryRegion(const void* address, MEMORY_BASIC_INFORMATION& region)
{
    return ::VirtualQuery(address, &region, sizeof(region)) == sizeof(region);
}

bool IsInFolder(const std::wstring& path, const std::wstring& folder)
{
    return !folder.empty() && path.size() > folder.size() &&
           ::_wcsnicmp(path.c_str(), folder.c_str(), folder.size()) == 0 && path[folder.size()] == L'\\';
}

std::wstring Hex(const void* address)
{
    return FormatText(L"0x%p", address);
}

} // namespace

std::wstring DosPathOfMappedFile(const std::wstring& mapped)
{
    if (mapped.compare(0, 4, L"\\??\\") == 0)
        return mapped.substr(4);
    for (wchar_t letter = L'A'; letter <= L'Z'; ++letter) {
        const wchar_t drive[] = {letter, L':', L'\0'};
        wchar_t device[MAX_PATH] = L"";
        if (::QueryDosDeviceW(drive, device, MAX_PATH) == 0)
            continue;
        const size_t length = std::wcslen(device);
        if (length > 0 && mapped.size() > length && mapped.compare(0, length, device) == 0 && mapped[length] == L'\\')
            return drive + mapped.substr(length);
    }
    return std::wstring();
}

size_t ReadableLength(const void* address, size_t wanted)
{
    size_t readable = 0;
    while (readable < wanted) {
        MEMORY_BASIC_INFORMATION region;
        const auto* at = static_cast<const BYTE*>(address) + readable;
        if (!QueryRegion(at, region) || region.State != MEM_COMMIT || (region.Protect & (PAGE_NOACCESS | PAGE_GUARD)) != 0)
            break;
        readable += static_cast<const BYTE*>(region.BaseAddress) + region.RegionSize - at;
    }
    return std::min(readable, wanted);
}

// The place a patch's first instruction jumps to, or null when it is none
// of the usual forms or its bytes cannot be read.
const BYTE* FirstJumpTarget(const BYTE* code, const MemoryReader& read)
{
    BYTE bytes[kJumpBytes] = {};
    size_t length = sizeof(bytes);
    while (length > 0 && !read(code, bytes, length))
        length = length > 6 ? 6 : length > 2 ? 2 : 0; // the longest form that still fits before a page's end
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
        return read(slot, &target, sizeof(target)) ? target : nullptr;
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

// A jump into unreadable memory is reported, not followed.
const BYTE* FinalTarget(const BYTE* code, const MemoryReader& read)
{
    const BYTE* at = FirstJumpTarget(code, read);
    BYTE probe = 0;
    for (int hop = 1; at != nullptr && hop < kMostHops && read(at, &probe, 1); ++hop) {
        const BYTE* next = FirstJumpTarget(at, read);
        if (next == nullptr)
            break;
        at = next;
    }
    return at;
}

const BYTE* FinalTarget(const BYTE* code)
{
    return FinalTarget(code, &ReadHere);
}

// The loader names the modules it loaded. What it does not list has the
// name of the file it maps: the genuine transition of a WoW64 process leads
// into wow64cpu.dll of the 64-bit system folder, an image that 64-bit
// Windows 10 maps outside the 32-bit loader's list, and a plain mapped view
// under Wine.
std::wstring ModuleFileOf(const BYTE* address)
{
    MEMORY_BASIC_INFORMATION region;
    if (!QueryRegion(address, region) || (region.Type != MEM_IMAGE && region.Type != MEM_MAPPED))
        return std::wstring();
    wchar_t path[MAX_PATH];
    const DWORD length = region.Type == MEM_IMAGE ? ::GetModuleFileNameW(static_cast<HMODULE>(region.AllocationBase),
                                                                         path, MAX_PATH)
                                                  : 0;
    if (length > 0 && length < MAX_PATH)
        return std::wstring(path, length);
    const std::wstring mapped = SizedAnswer([&](wchar_t* buffer, DWORD size) {
        return ::GetMappedFileNameW(::GetCurrentProcess(), const_cast<BYTE*>(address), buffer, size);
    });
    return DosPathOfMappedFile(mapped);
}

bool IsSystemCode(const BYTE* address)
{
    if (ReadableLength(address, 1) == 0)
        return false;
    const std::wstring module = ModuleFileOf(address);
    return IsInFolder(module, SystemFolder()) || IsInFolder(module, Wow64SystemFolder());
}

std::wstring DescribeJumpTarget(const BYTE* target, const wchar_t* otherwise)
{
    if (target == nullptr)
        return otherwise;
    if (ReadableLength(target, 1) == 0)
        return L": it jumps to " + Hex(target) + L", into unmapped memory";
    const std::wstring module = ModuleFileOf(target);
    if (module.empty())
        return L": it jumps to " + Hex(target) + L", into memory that belongs to no module";
    return L" by " + module;
}

bool CodeMatchesItsFile(const BYTE* code, std::wstring& file)
{
    MEMORY_BASIC_INFORMATION region;
    if (!QueryRegion(code, region) || region.Type != MEM_IMAGE)
        return true;
    file = ModuleFileOf(code);
    const platform::UniqueFileHandle handle(OpenImageFile(file));
    const ImageFileView view(handle.get());
    const PeImage image = view.Image();
    if (file.empty() || !image.Valid())
        return false;
    const auto* base = static_cast<const BYTE*>(region.AllocationBase);
    const ULONGLONG distance = reinterpret_cast<ULONG_PTR>(base) - image.ImageBase();
    const std::vector<PeImage::Relocation> relocations = image.Relocations();
    // The loader writes the import address table, which linkers may place
    // in the code section: the one part of it that is not the file's.
    const IMAGE_DATA_DIRECTORY imports = image.Directory(IMAGE_DIRECTORY_ENTRY_IAT);
    const auto matches = [&](DWORD rva, size_t length) {
        const BYTE* clean = image.At(rva, length);
        return length == 0 || (clean != nullptr && ReadableLength(base + rva, length) == length &&
                               FirstDifference(base + rva, clean, length, rva, relocations, distance) == length);
    };
    for (const IMAGE_SECTION_HEADER& section : image.Sections()) {
        const DWORD start = section.VirtualAddress;
        const DWORD end = start + PeImage::FileBytesOf(section);
        if ((section.Characteristics & IMAGE_SCN_MEM_EXECUTE) == 0)
            continue;
        const DWORD skipFrom = std::clamp<DWORD>(imports.VirtualAddress, start, end);
        const DWORD skipTo = std::clamp<DWORD>(imports.VirtualAddress + imports.Size, skipFrom, end);
        if (!matches(start, skipFrom - start) || !matches(skipTo, end - skipTo))
            return false;
    }
    return true;
}

void FindSystemCallTransitions(SystemCallTransition (&found)[kSystemCallTransitions])
{
    const HMODULE system = ::GetModuleHandleW(L"ntdll.dll");
    found[0] = {"ntdll!Wow64Transition", "Wow64Transition", nullptr, L"wow64cpu.dll"};
    found[1] = {"ntdll!__wine_syscall_dispatcher", "__wine_syscall_dispatcher", nullptr, nullptr};
    for (size_t index = 0; index < 2; ++index)
        found[index].slot = reinterpret_cast<void**>(::GetProcAddress(system, found[index].exportName));
#if defined(_WIN64)
    // Wine's 64-bit stubs call through a pointer of the shared user data.
    constexpr ULONG_PTR kWineSystemCall = 0x7FFE1000;
    found[2] = {"SharedUserData+0x1000", nullptr, RunsUnderWine() ? reinterpret_cast<void**>(kWineSystemCall) : nullptr,
                nullptr};
#else
    constexpr ULONG_PTR kSharedSystemCall = 0x7FFE0300; // KUSER_SHARED_DATA.SystemCall
    constexpr size_t kTebWow32Reserved = 0xC0;         // what fs:[0C0h] calls
    BYTE* teb = nullptr; // its own address, at fs:[18h]; the SDK's reader trips the compiler's bounds check
    asm("movl %%fs:0x18, %0" : "=r"(teb));
    if (RunsUnderWow64())
        found[2] = {"TEB!WOW32Reserved", nullptr, reinterpret_cast<void**>(teb + kTebWow32Reserved), L"wow64cpu.dll"};
    else
        found[2] = {"SharedUserData!SystemCall", nullptr, reinterpret_cast<void**>(kSharedSystemCall), L"ntdll.dll"};
#endif
}

bool TransitionRegionCounts(DWORD state, DWORD type, bool systemFile, const std::wstring& file,
                            const wchar_t* module, bool wine)
{
    if (wine)
        return state != MEM_COMMIT || systemFile;
    const size_t separator = file.rfind(L'\\');
    const std::wstring name = separator == std::wstring::npos ? file : file.substr(separator + 1);
    return state == MEM_COMMIT && type == MEM_IMAGE && systemFile && module != nullptr &&
           _wcsicmp(name.c_str(), module) == 0;
}

bool IsSystemTransition(const void* target, const wchar_t* module)
{
    // Null where the native stubs enter the kernel themselves and use none.
    if (target == nullptr)
        return true;
    const auto* code = static_cast<const BYTE*>(target);
    MEMORY_BASIC_INFORMATION region;
    if (!QueryRegion(code, region))
        return false;
    const bool committed = region.State == MEM_COMMIT;
    return TransitionRegionCounts(region.State, region.Type, committed && IsSystemCode(code),
                                  committed ? ModuleFileOf(code) : std::wstring(), module, RunsUnderWine());
}

std::wstring TransitionProblem(const void* target, const wchar_t* module)
{
    const auto* code = static_cast<const BYTE*>(target);
    if (!IsSystemTransition(code, module))
        return DescribeJumpTarget(code);
    std::wstring file;
    if (code != nullptr && !CodeMatchesItsFile(code, file))
        return L": the code it leads to is not what its file [" + file + L"] holds";
    return std::wstring();
}

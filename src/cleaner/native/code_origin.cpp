#include "cleaner/native/code_origin.h"

#include "cleaner/native/native_file.h"
#include "cleaner/native/native_process.h"
#include "cleaner/native/pe_image.h"
#include "cleaner/releases/shared_user_data.h"
#include "platform/text_format.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <cwchar>

namespace {

constexpr size_t kJumpBytes = 16; // the longest of the usual patches, and more
constexpr int kMostHops = 4;

bool ReadHere(const void* address, void* out, size_t size)
{
    return ReadCommittedMemory(CurrentProcessNative(), address, out, size);
}

bool Readable(const MEMORY_BASIC_INFORMATION& region)
{
    return region.State == MEM_COMMIT && (region.Protect & (PAGE_NOACCESS | PAGE_GUARD)) == 0;
}

wchar_t Folded(wchar_t letter)
{
    return letter >= L'a' && letter <= L'z' ? static_cast<wchar_t>(letter - L'a' + L'A') : letter;
}

// Whether text begins with prefix, ASCII letters of either case alike.
bool BeginsWith(const std::wstring& text, const std::wstring& prefix)
{
    return text.size() >= prefix.size() &&
           std::equal(prefix.begin(), prefix.end(), text.begin(),
                      [](wchar_t one, wchar_t other) { return Folded(one) == Folded(other); });
}

std::wstring FileNameOf(const std::wstring& path)
{
    const size_t separator = path.rfind(L'\\');
    return separator == std::wstring::npos ? path : path.substr(separator + 1);
}

bool SameName(const std::wstring& one, const wchar_t* other)
{
    return other != nullptr && one.size() == std::wcslen(other) && BeginsWith(one, other);
}

std::wstring Hex(const void* address)
{
    return FormatText(L"0x%p", address);
}

// The image's bytes from rva on, length of them, as this process holds them.
bool ImageBytes(const BYTE* base, DWORD rva, size_t length, std::vector<BYTE>& bytes)
{
    bytes.resize(length);
    return length == 0 || ReadHere(base + rva, bytes.data(), length);
}

} // namespace

namespace {

// The place a patch's first instruction jumps to, or null when it is none
// of the forms that hooking libraries write or its bytes cannot be read. A
// call counts only as a patch's first instruction: the code it leads into
// may call anything.
const BYTE* FirstJumpTarget(const BYTE* code, const MemoryReader& read, bool callsCount)
{
    BYTE bytes[kJumpBytes] = {};
    size_t length = sizeof(bytes);
    while (length > 0 && !read(code, bytes, length))
        length = length > 6 ? 6 : length > 2 ? 2 : 0; // the longest form that still fits before a page's end
    int32_t displacement = 0;
    if (length >= 5 && (bytes[0] == 0xE9 || (callsCount && bytes[0] == 0xE8))) { // jmp rel32, call rel32
        std::memcpy(&displacement, bytes + 1, 4);
        return code + 5 + displacement;
    }
    if (length >= 2 && bytes[0] == 0xEB) // jmp rel8, into a hot-patch pad
        return code + 2 + static_cast<int8_t>(bytes[1]);
    if (length >= 6 && bytes[0] == 0xFF && (bytes[1] == 0x25 || (callsCount && bytes[1] == 0x15))) { // jmp [mem], call [mem]
        std::memcpy(&displacement, bytes + 2, 4);
#if defined(_WIN64)
        const BYTE* slot = code + 6 + displacement; // relative to the next instruction
#else
        const BYTE* slot = reinterpret_cast<const BYTE*>(static_cast<ULONG_PTR>(static_cast<uint32_t>(displacement)));
#endif
        const BYTE* target = nullptr;
        return read(slot, &target, sizeof(target)) ? target : nullptr;
    }
    uint32_t low = 0;
    if (length >= 6 && bytes[0] == 0x68 && bytes[5] == 0xC3) { // push imm32; ret
        std::memcpy(&low, bytes + 1, 4);
        return reinterpret_cast<const BYTE*>(static_cast<ULONG_PTR>(low));
    }
#if defined(_WIN64)
    // push low; mov dword [rsp+4], high; ret
    static const BYTE store[] = {0xC7, 0x44, 0x24, 0x04};
    if (length >= 14 && bytes[0] == 0x68 && std::memcmp(bytes + 5, store, sizeof(store)) == 0 && bytes[13] == 0xC3) {
        uint32_t high = 0;
        std::memcpy(&low, bytes + 1, 4);
        std::memcpy(&high, bytes + 9, 4);
        return reinterpret_cast<const BYTE*>(static_cast<ULONG_PTR>(high) << 32 | low);
    }
    // mov reg, imm64; jmp reg (rax to r15)
    const bool extended = bytes[0] == 0x49;
    const BYTE reg = static_cast<BYTE>(bytes[1] - 0xB8);
    const size_t jump = extended ? 11 : 10;
    if (length >= jump + 2 && (bytes[0] == 0x48 || extended) && bytes[1] >= 0xB8 &&
        bytes[1] <= 0xBF && (!extended || bytes[10] == 0x41) && bytes[jump] == 0xFF && bytes[jump + 1] == 0xE0 + reg) {
        const BYTE* target = nullptr;
        std::memcpy(&target, bytes + 2, sizeof(target));
        return target;
    }
#else
    // mov reg, imm32; jmp reg
    if (length >= 7 && bytes[0] >= 0xB8 && bytes[0] <= 0xBF && bytes[5] == 0xFF && bytes[6] == 0xE0 + (bytes[0] - 0xB8)) {
        std::memcpy(&low, bytes + 1, 4);
        return reinterpret_cast<const BYTE*>(static_cast<ULONG_PTR>(low));
    }
#endif
    return nullptr;
}

} // namespace

// A jump into unreadable memory is reported, not followed.
const BYTE* FinalTarget(const BYTE* code, const MemoryReader& read)
{
    const BYTE* at = FirstJumpTarget(code, read, true);
    BYTE probe = 0;
    for (int hop = 1; at != nullptr && hop < kMostHops && read(at, &probe, 1); ++hop) {
        const BYTE* next = FirstJumpTarget(at, read, false);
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

const BYTE* PatchTarget(const BYTE* function, size_t firstDifference, const MemoryReader& read, bool* fromStart)
{
    const BYTE* target = FinalTarget(function + firstDifference, read);
    const bool again = target == nullptr && firstDifference != 0;
    if (fromStart != nullptr)
        *fromStart = again;
    return again ? FinalTarget(function, read) : target;
}

std::wstring ModuleFileOf(const BYTE* address)
{
    MEMORY_BASIC_INFORMATION region;
    if (!QueryRegionNative(CurrentProcessNative(), address, region) ||
        (region.Type != MEM_IMAGE && region.Type != MEM_MAPPED))
        return std::wstring();
    return DosPathOfNative(MappedFileNative(CurrentProcessNative(), address));
}


bool IsInSystemFolders(const std::wstring& nativeName, const std::wstring& windowsFolder)
{
    return !windowsFolder.empty() && (BeginsWith(nativeName, windowsFolder + L"\\System32\\") ||
                                      BeginsWith(nativeName, windowsFolder + L"\\SysWOW64\\"));
}

bool IsSystemCode(const BYTE* address)
{
    MEMORY_BASIC_INFORMATION region;
    if (!QueryRegionNative(CurrentProcessNative(), address, region) || !Readable(region) ||
        (region.Type != MEM_IMAGE && region.Type != MEM_MAPPED))
        return false;
    return IsInSystemFolders(MappedFileNative(CurrentProcessNative(), address), WindowsFolderNative());
}

std::wstring DescribeJumpTarget(const BYTE* target, const wchar_t* otherwise)
{
    if (target == nullptr)
        return otherwise;
    MEMORY_BASIC_INFORMATION region;
    if (!QueryRegionNative(CurrentProcessNative(), target, region) || !Readable(region))
        return L": it jumps to " + Hex(target) + L", into unmapped memory";
    const std::wstring module = ModuleFileOf(target);
    if (module.empty())
        return L": it jumps to " + Hex(target) + L", into memory that belongs to no module";
    return L" by " + module;
}

bool CodeMatchesItsFile(const BYTE* code, size_t onlyAround, std::wstring& file)
{
    MEMORY_BASIC_INFORMATION region;
    if (!QueryRegionNative(CurrentProcessNative(), code, region) || region.Type != MEM_IMAGE)
        return true;
    const std::wstring mapped = MappedFileNative(CurrentProcessNative(), code);
    file = DosPathOfNative(mapped);
    if (file.empty())
        file = mapped;
    std::vector<unsigned char> bytes;
    if (mapped.empty() || !ReadImageFileNative(mapped, kLargestModuleFile, bytes))
        return false;
    const PeImage image(bytes.data(), bytes.size(), PeImage::FileLayout);
    if (!image.Valid())
        return false;
    const auto* base = static_cast<const BYTE*>(region.AllocationBase);
    const ULONGLONG distance = reinterpret_cast<ULONG_PTR>(base) - image.ImageBase();
    const std::vector<PeImage::Relocation> relocations = image.Relocations();
    // The loader writes the import address table, which linkers may place
    // in the code section: the one part of it that is not the file's.
    const IMAGE_DATA_DIRECTORY imports = image.Directory(IMAGE_DIRECTORY_ENTRY_IAT);
    std::vector<BYTE> own;
    const auto matches = [&](DWORD rva, size_t length) {
        const BYTE* clean = image.At(rva, length);
        return length == 0 || (clean != nullptr && ImageBytes(base, rva, length, own) &&
                               FirstDifference(own.data(), clean, length, rva, relocations, distance) == length);
    };
    const DWORD codeRva = static_cast<DWORD>(code - base);
    for (const IMAGE_SECTION_HEADER& section : image.Sections()) {
        DWORD start = section.VirtualAddress;
        DWORD end = start + PeImage::FileBytesOf(section);
        if ((section.Characteristics & IMAGE_SCN_MEM_EXECUTE) == 0)
            continue;
        if (onlyAround != 0 && (codeRva < start || codeRva >= end))
            continue;
        if (onlyAround != 0) {
            start = codeRva;
            end = static_cast<DWORD>(std::min<size_t>(end, codeRva + onlyAround));
        }
        const DWORD skipFrom = std::clamp<DWORD>(imports.VirtualAddress, start, end);
        const DWORD skipTo = std::clamp<DWORD>(imports.VirtualAddress + imports.Size, skipFrom, end);
        if (!matches(start, skipFrom - start) || !matches(skipTo, end - skipTo))
            return false;
    }
    return true;
}

std::vector<SystemCallTransition> OwnSystemCallTransitions(const ReleaseFacts& facts, const PeImage& file)
{
    TransitionPlaces places;
    places.sharedPage = SharedPage();
    places.ntdllBase = reinterpret_cast<const BYTE*>(::GetModuleHandleW(L"ntdll.dll"));
    places.exportRva = [&](const char* name) { return file.ExportRva(name); };
#if !defined(_WIN64)
    // The thread's own address, at fs:[18h]; the SDK's reader trips the
    // compiler's bounds check.
    asm("movl %%fs:0x18, %0" : "=r"(places.teb));
#endif
    return FindSystemCallTransitions(facts, places);
}

bool TransitionRegionCounts(DWORD state, DWORD type, bool systemFile, const std::wstring& file,
                            const wchar_t* module, bool wine)
{
    if (wine)
        return state != MEM_COMMIT || systemFile;
    return state == MEM_COMMIT && type == MEM_IMAGE && systemFile && SameName(FileNameOf(file), module);
}

namespace {

bool IsSystemTransition(const void* target, const wchar_t* module, bool wine)
{
    MEMORY_BASIC_INFORMATION region;
    if (!QueryRegionNative(CurrentProcessNative(), target, region))
        return false;
    const bool committed = region.State == MEM_COMMIT;
    const std::wstring mapped = committed ? MappedFileNative(CurrentProcessNative(), target) : std::wstring();
    return TransitionRegionCounts(region.State, region.Type,
                                  !mapped.empty() && IsInSystemFolders(mapped, WindowsFolderNative()), mapped, module,
                                  wine);
}

} // namespace

std::wstring TransitionProblem(const void* target, const wchar_t* module, bool wine)
{
    // The bytes of the process's own ntdll.dll at its transition: the rest
    // of it is what the trojan patches, and no system call runs through it.
    constexpr size_t kOwnNtdllBytes = 32;
    const auto* code = static_cast<const BYTE*>(target);
    if (!IsSystemTransition(code, module, wine))
        return DescribeJumpTarget(code);
    std::wstring file;
    if (!CodeMatchesItsFile(code, SameName(std::wstring(module != nullptr ? module : L""), L"ntdll.dll") ? kOwnNtdllBytes : 0,
                            file))
        return L": the code it leads to is not what its file [" + file + L"] holds";
    return std::wstring();
}

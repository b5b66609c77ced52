#include "cleaner/sweep/own_patches.h"

#include "cleaner/native/code_origin.h"
#include "cleaner/native/copy_proof.h"
#include "cleaner/native/pe_image.h"
#include "platform/text_format.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

bool IsTheTrojansCode(ULONG_PTR start, const SystemFileNames& trojanFiles, std::wstring& module)
{
    MEMORY_BASIC_INFORMATION region = {};
    const auto* code = reinterpret_cast<const void*>(start);
    if (start == 0 || !QueryRegionNative(CurrentProcessNative(), code, region) || region.State != MEM_COMMIT)
        return false;
    if (region.Type == MEM_PRIVATE)
        return IsCodeOfNoFile(region);
    const std::wstring mapped = MappedFileNative(CurrentProcessNative(), code);
    module = DosPathOfNative(mapped);
    return trojanFiles.Holds(mapped);
}

namespace {

// Differences closer together than a jump is long belong to one patch.
constexpr size_t kJoined = 16;
// A patch that its first differing byte does not begin is followed from
// the start of the function that holds it, when that lies this close.
constexpr DWORD kFunctionStartReach = 64;

// The bases of the images mapped in this process, as its regions show them.
std::vector<const BYTE*> OwnImages()
{
    std::vector<const BYTE*> bases;
    MEMORY_BASIC_INFORMATION region = {};
    for (const BYTE* address = nullptr; QueryRegionNative(CurrentProcessNative(), address, region);) {
        const auto* base = static_cast<const BYTE*>(region.AllocationBase);
        if (region.Type == MEM_IMAGE && std::find(bases.begin(), bases.end(), base) == bases.end())
            bases.push_back(base);
        const BYTE* next = static_cast<const BYTE*>(region.BaseAddress) + region.RegionSize;
        if (next <= address)
            break;
        address = next;
    }
    return bases;
}

// One module of this process and the file it was loaded from.
struct OwnModule {
    const BYTE* base;
    std::wstring mapped; // the file's name as the system gives it
    std::wstring file;
    std::vector<unsigned char> bytes;
    PeImage image;
    std::vector<PeImage::Relocation> relocations;
    std::vector<DWORD> functionStarts;
    ULONGLONG distance;
};

// The file's bytes of [rva, rva + length) as the loader would have placed
// them here: each relocated slot that overlaps them moved by the distance
// between the bases. Empty when the file does not hold them.
std::vector<BYTE> RelocatedFileBytes(const OwnModule& module, DWORD rva, size_t length)
{
    const BYTE* clean = module.image.At(rva, length);
    if (clean == nullptr)
        return std::vector<BYTE>();
    std::vector<BYTE> bytes(clean, clean + length);
    for (const PeImage::Relocation& slot : module.relocations) {
        if (slot.rva + slot.size <= rva || slot.rva >= rva + length)
            continue;
        const BYTE* held = module.image.At(slot.rva, slot.size);
        if (held == nullptr)
            continue;
        ULONGLONG value = 0;
        std::memcpy(&value, held, slot.size);
        value += module.distance;
        BYTE moved[8];
        std::memcpy(moved, &value, sizeof(moved));
        for (DWORD at = 0; at < slot.size; ++at) {
            const DWORD byte = slot.rva + at;
            if (byte >= rva && byte < rva + length)
                bytes[byte - rva] = moved[at];
        }
    }
    return bytes;
}

// The start of the exported function that holds rva; 0 when none does.
DWORD FunctionHolding(const OwnModule& module, DWORD rva)
{
    const auto next = std::upper_bound(module.functionStarts.begin(), module.functionStarts.end(), rva);
    return next != module.functionStarts.begin() ? *(next - 1) : 0;
}

// Where the patch that differs from rva on leads, followed from there or
// from the start of the function that holds it, when that lies close;
// from says where it was followed from.
const BYTE* PatchTarget(const OwnModule& module, DWORD rva, DWORD function, DWORD& from)
{
    const MemoryReader read = [](const void* address, void* out, size_t size) {
        return ReadCommittedMemory(CurrentProcessNative(), address, out, size);
    };
    from = rva;
    if (function == 0 || rva - function >= kFunctionStartReach)
        return FinalTarget(module.base + rva, read);
    bool fromStart = false;
    const BYTE* target = ::PatchTarget(module.base + function, rva - function, read, &fromStart);
    if (fromStart)
        from = function;
    return target;
}

std::wstring ExportNameAt(const PeImage& image, DWORD rva)
{
    for (const PeImage::Export& entry : image.Exports()) {
        if (entry.rva == rva && !entry.forwarded)
            return WidenedAscii(entry.name);
    }
    return std::wstring();
}

// Writes bytes over this process's own image, through the copy: true when
// it holds them afterwards.
bool WriteOwnImage(const BYTE* address, const void* bytes, size_t size)
{
    PVOID page = const_cast<BYTE*>(address);
    SIZE_T length = size;
    ULONG previous = 0;
    if (g_ntProtectVirtualMemory(CurrentProcessNative(), &page, &length, PAGE_EXECUTE_READWRITE, &previous) !=
        kStatusSuccess)
        return false;
    SIZE_T written = 0;
    g_ntWriteVirtualMemory(CurrentProcessNative(), const_cast<BYTE*>(address), const_cast<void*>(bytes), size,
                           &written);
    page = const_cast<BYTE*>(address);
    length = size;
    ULONG restored = 0;
    g_ntProtectVirtualMemory(CurrentProcessNative(), &page, &length, previous, &restored);
    std::vector<BYTE> now(size);
    return ReadMemoryNative(CurrentProcessNative(), address, now.data(), now.size()) &&
           std::memcmp(now.data(), bytes, size) == 0;
}

// Where the stretch that differs from first on ends: differences closer
// than kJoined to each other belong to it.
size_t EndOfStretch(const std::vector<BYTE>& own, const std::vector<BYTE>& clean, size_t first)
{
    size_t end = first + 1;
    for (size_t at = end; at < own.size() && at < end + kJoined; ++at) {
        if (own[at] != clean[at])
            end = at + 1;
    }
    return end;
}

void UndoPatchesIn(const OwnModule& module, const SystemFileNames& trojanFiles, std::vector<OwnPatch>& found)
{
    const IMAGE_DATA_DIRECTORY imports = module.image.Directory(IMAGE_DIRECTORY_ENTRY_IAT);
    for (const IMAGE_SECTION_HEADER& section : module.image.Sections()) {
        const DWORD start = section.VirtualAddress;
        std::vector<BYTE> own(PeImage::FileBytesOf(section));
        if ((section.Characteristics & IMAGE_SCN_MEM_EXECUTE) == 0 || own.empty() ||
            !ReadMemoryNative(CurrentProcessNative(), module.base + start, own.data(), own.size()))
            continue;
        // The whole section as the loader placed it: a patch over a
        // relocated slot is told and undone byte by byte.
        const std::vector<BYTE> clean = RelocatedFileBytes(module, start, own.size());
        if (clean.size() != own.size())
            continue;
        for (size_t first = 0; first < own.size();) {
            first = static_cast<size_t>(std::mismatch(own.begin() + first, own.end(), clean.begin() + first).first -
                                        own.begin());
            if (first >= own.size())
                break;
            const size_t end = EndOfStretch(own, clean, first);
            const DWORD rva = start + static_cast<DWORD>(first);
            first = end;
            // The loader's import address table, where a linker put it in code.
            if (rva >= imports.VirtualAddress && rva < imports.VirtualAddress + imports.Size)
                continue;
            const DWORD function = FunctionHolding(module, rva);
            DWORD from = rva;
            const BYTE* target = PatchTarget(module, rva, function, from);
            std::wstring targetModule;
            if (target == nullptr || !IsTheTrojansCode(reinterpret_cast<ULONG_PTR>(target), trojanFiles, targetModule))
                continue;
            OwnPatch patch;
            patch.module = module.file;
            patch.function = function != 0 ? ExportNameAt(module.image, function) : std::wstring();
            patch.address = reinterpret_cast<ULONG_PTR>(module.base + rva);
            patch.target = reinterpret_cast<ULONG_PTR>(target);
            from = std::max(from, start);
            const std::vector<BYTE> bytes(clean.begin() + (from - start), clean.begin() + end);
            patch.undone = WriteOwnImage(module.base + from, bytes.data(), bytes.size());
            found.push_back(patch);
        }
    }
}

// The name of the export at that entry of the export address table, forwarded or not.
std::wstring ExportNameOfEntry(const PeImage& image, DWORD index)
{
    for (const PeImage::Export& entry : image.Exports()) {
        if (entry.index == index)
            return WidenedAscii(entry.name);
    }
    return std::wstring();
}

// The file name at the end of a path, or of a module's name.
std::wstring BaseName(const std::wstring& path)
{
    const size_t slash = path.find_last_of(L"\\/");
    return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

// The module loaded by that name: the one of the system's folders, or else
// the only one; null when there is none, or only several of elsewhere.
const OwnModule* ModuleNamed(const std::vector<OwnModule>& modules, const std::wstring& name)
{
    const OwnModule* found = nullptr;
    size_t count = 0;
    for (const OwnModule& module : modules) {
        if (_wcsicmp(BaseName(module.mapped).c_str(), name.c_str()) != 0)
            continue;
        if (IsInsideSystemFoldersNative(module.mapped))
            return &module;
        found = &module;
        ++count;
    }
    return count == 1 ? found : nullptr;
}

// Where an import leads as the loader resolves it, from the files of the
// modules loaded, through their forwarders; 0 when it cannot be told so.
ULONG_PTR ResolveImport(const std::vector<OwnModule>& modules, PeImage::Import import)
{
    constexpr int kMostForwards = 8;
    std::wstring module = WidenedAscii(import.module);
    for (int forward = 0; forward < kMostForwards; ++forward) {
        const OwnModule* exporter = ModuleNamed(modules, module);
        if (exporter == nullptr)
            return 0;
        const PeImage::ExportTarget target = exporter->image.Resolve(import.name, import.ordinal);
        if (target.rva != 0)
            return reinterpret_cast<ULONG_PTR>(exporter->base) + target.rva;
        // "module.name" or "module.#ordinal"; a module's name may hold dots.
        const size_t dot = target.forwarder.rfind('.');
        if (dot == std::string::npos || dot == 0 || dot + 1 == target.forwarder.size())
            return 0;
        module = WidenedAscii(target.forwarder.substr(0, dot)) + L".dll";
        const std::string rest = target.forwarder.substr(dot + 1);
        import.name = rest[0] == '#' ? std::string() : rest;
        import.ordinal = rest[0] == '#' ? static_cast<WORD>(std::strtoul(rest.c_str() + 1, nullptr, 10)) : 0;
    }
    return 0;
}

void UndoImportsIn(const OwnModule& module, const std::vector<OwnModule>& modules, const SystemFileNames& trojanFiles,
                   std::vector<OwnPatch>& found)
{
    for (const PeImage::Import& import : module.image.Imports()) {
        const BYTE* slot = module.base + import.slot;
        ULONG_PTR leads = 0;
        std::wstring unused;
        if (!ReadMemoryNative(CurrentProcessNative(), slot, &leads, sizeof(leads)) ||
            !IsTheTrojansCode(leads, trojanFiles, unused))
            continue;
        OwnPatch patch;
        patch.place = OwnPatch::ImportTable;
        patch.module = module.file;
        patch.function = WidenedAscii(import.module) + L"!" +
                         (import.name.empty() ? L"#" + std::to_wstring(import.ordinal) : WidenedAscii(import.name));
        patch.address = reinterpret_cast<ULONG_PTR>(slot);
        patch.target = leads;
        const ULONG_PTR resolved = ResolveImport(modules, import);
        patch.undone = resolved != 0 && WriteOwnImage(slot, &resolved, sizeof(resolved));
        found.push_back(patch);
    }
}

void UndoExportsIn(const OwnModule& module, const SystemFileNames& trojanFiles, std::vector<OwnPatch>& found)
{
    // The directory first: moved, it would name another table.
    const IMAGE_DATA_DIRECTORY directory = module.image.Directory(IMAGE_DIRECTORY_ENTRY_EXPORT);
    const BYTE* cleanDirectory = module.image.At(directory.VirtualAddress, sizeof(IMAGE_EXPORT_DIRECTORY));
    IMAGE_EXPORT_DIRECTORY own = {};
    if (directory.VirtualAddress == 0 || cleanDirectory == nullptr ||
        !ReadMemoryNative(CurrentProcessNative(), module.base + directory.VirtualAddress, &own, sizeof(own)))
        return;
    if (std::memcmp(&own, cleanDirectory, sizeof(own)) != 0) {
        OwnPatch patch;
        patch.place = OwnPatch::ExportTable;
        patch.module = module.file;
        patch.address = reinterpret_cast<ULONG_PTR>(module.base + directory.VirtualAddress);
        patch.undone = WriteOwnImage(module.base + directory.VirtualAddress, cleanDirectory, sizeof(own));
        found.push_back(patch);
    }
    const DWORD table = module.image.ExportTableRva();
    const DWORD count = module.image.ExportTableCount();
    const BYTE* clean = module.image.At(table, size_t(count) * sizeof(DWORD));
    std::vector<DWORD> entries(count);
    if (clean == nullptr || count == 0 ||
        !ReadMemoryNative(CurrentProcessNative(), module.base + table, entries.data(), entries.size() * sizeof(DWORD)))
        return;
    for (DWORD index = 0; index < count; ++index) {
        DWORD file = 0;
        std::memcpy(&file, clean + size_t(index) * sizeof(DWORD), sizeof(file));
        // An rva from the image's base, as the loader adds it.
        const ULONG_PTR leads = reinterpret_cast<ULONG_PTR>(module.base) + entries[index];
        std::wstring unused;
        if (entries[index] == file || !IsTheTrojansCode(leads, trojanFiles, unused))
            continue;
        OwnPatch patch;
        patch.place = OwnPatch::ExportTable;
        patch.module = module.file;
        patch.function = ExportNameOfEntry(module.image, index);
        patch.address = reinterpret_cast<ULONG_PTR>(module.base + table) + index * sizeof(DWORD);
        patch.target = leads;
        patch.undone = WriteOwnImage(reinterpret_cast<const BYTE*>(patch.address), &file, sizeof(file));
        found.push_back(patch);
    }
}

} // namespace

std::vector<OwnPatch> UndoOwnPatches(const SystemFileNames& trojanFiles)
{
    const std::vector<const BYTE*> bases = OwnImages();
    std::vector<OwnModule> modules;
    modules.reserve(bases.size()); // each image reads bytes that must not move
    for (const BYTE* base : bases) {
        const std::wstring mapped = MappedFileNative(CurrentProcessNative(), base);
        std::vector<unsigned char> bytes;
        if (mapped.empty() || !ReadImageFileNative(mapped, kLargestModuleFile, bytes))
            continue;
        const std::wstring file = DosPathOfNative(mapped);
        // A vector's bytes stay where they are as it moves into place.
        PeImage image(bytes.data(), bytes.size(), PeImage::FileLayout);
        if (!image.Valid() || image.Machine() != kOwnMachine)
            continue;
        const ULONGLONG distance = reinterpret_cast<ULONG_PTR>(base) - image.ImageBase();
        modules.push_back({base, mapped, file.empty() ? mapped : file, std::move(bytes), image, image.Relocations(),
                           FunctionStarts(image), distance});
    }
    std::vector<OwnPatch> found;
    for (const OwnModule& module : modules) {
        std::wstring unused;
        // The trojan's own image is its code, not a patch of the cleaner's.
        if (IsTheTrojansCode(reinterpret_cast<ULONG_PTR>(module.base), trojanFiles, unused))
            continue;
        UndoPatchesIn(module, trojanFiles, found);
        UndoExportsIn(module, trojanFiles, found);
        UndoImportsIn(module, modules, trojanFiles, found);
    }
    return found;
}

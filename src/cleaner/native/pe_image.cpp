#include "cleaner/native/pe_image.h"

#include "streams/raw_file.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr size_t kLongestExportName = 512;
constexpr uint64_t kLargestImageFile = 64 * 1024 * 1024;

bool Fits(size_t offset, size_t length, size_t size)
{
    return offset <= size && length <= size - offset;
}

template <typename T>
bool ReadAt(const BYTE* bytes, size_t size, size_t offset, T& out)
{
    if (!Fits(offset, sizeof(T), size))
        return false;
    std::memcpy(&out, bytes + offset, sizeof(T));
    return true;
}

DWORD SpanOf(const IMAGE_SECTION_HEADER& section)
{
    return section.Misc.VirtualSize != 0 ? section.Misc.VirtualSize : section.SizeOfRawData;
}

} // namespace

PeImage::PeImage(const BYTE* bytes, size_t size, Layout layout) : bytes(bytes), size(size), layout(layout)
{
    IMAGE_DOS_HEADER dos;
    DWORD signature = 0;
    if (!ReadAt(bytes, size, 0, dos) || dos.e_magic != IMAGE_DOS_SIGNATURE || dos.e_lfanew < 0)
        return;
    const size_t nt = static_cast<size_t>(dos.e_lfanew);
    if (!ReadAt(bytes, size, nt, signature) || signature != IMAGE_NT_SIGNATURE ||
        !ReadAt(bytes, size, nt + sizeof(signature), fileHeader))
        return;
    const size_t optional = nt + sizeof(signature) + sizeof(IMAGE_FILE_HEADER);
    WORD magic = 0;
    DWORD directoryCount = 0;
    ReadAt(bytes, size, optional, magic);
    const size_t fixed = magic == IMAGE_NT_OPTIONAL_HDR32_MAGIC
                             ? ReadOptionalHeader<IMAGE_OPTIONAL_HEADER32>(optional, directoryCount)
                         : magic == IMAGE_NT_OPTIONAL_HDR64_MAGIC
                             ? ReadOptionalHeader<IMAGE_OPTIONAL_HEADER64>(optional, directoryCount)
                             : 0;
    if (fixed == 0)
        return;
    const size_t roomForDirectories = (fileHeader.SizeOfOptionalHeader - fixed) / sizeof(IMAGE_DATA_DIRECTORY);
    directories.resize(std::min<size_t>({directoryCount, roomForDirectories, IMAGE_NUMBEROF_DIRECTORY_ENTRIES}));
    if (!Fits(optional + fixed, directories.size() * sizeof(IMAGE_DATA_DIRECTORY), size))
        return;
    std::memcpy(directories.data(), bytes + optional + fixed, directories.size() * sizeof(IMAGE_DATA_DIRECTORY));
    const size_t sectionTable = optional + fileHeader.SizeOfOptionalHeader;
    sections.resize(fileHeader.NumberOfSections);
    if (!Fits(sectionTable, sections.size() * sizeof(IMAGE_SECTION_HEADER), size)) {
        sections.clear();
        return;
    }
    std::memcpy(sections.data(), bytes + sectionTable, sections.size() * sizeof(IMAGE_SECTION_HEADER));
    valid = true;
}

template <typename Header>
size_t PeImage::ReadOptionalHeader(size_t offset, DWORD& directoryCount)
{
    constexpr size_t kFixed = offsetof(Header, DataDirectory);
    Header header;
    if (fileHeader.SizeOfOptionalHeader < kFixed || !Fits(offset, kFixed, size))
        return 0;
    std::memcpy(&header, bytes + offset, kFixed);
    imageBase = header.ImageBase;
    sizeOfImage = header.SizeOfImage;
    sizeOfHeaders = header.SizeOfHeaders;
    directoryCount = header.NumberOfRvaAndSizes;
    return kFixed;
}

const IMAGE_SECTION_HEADER* PeImage::SectionOf(DWORD rva) const
{
    for (const IMAGE_SECTION_HEADER& section : sections) {
        if (rva >= section.VirtualAddress && rva - section.VirtualAddress < SpanOf(section))
            return &section;
    }
    return nullptr;
}

const BYTE* PeImage::Locate(DWORD rva, size_t& available) const
{
    available = 0;
    size_t offset = rva;
    size_t end = std::min<size_t>(size, layout == MappedLayout ? sizeOfImage : sizeOfHeaders);
    const IMAGE_SECTION_HEADER* section = layout == FileLayout ? SectionOf(rva) : nullptr;
    if (section != nullptr) {
        const DWORD within = rva - section->VirtualAddress;
        if (within >= section->SizeOfRawData)
            return nullptr;
        offset = static_cast<size_t>(section->PointerToRawData) + within;
        end = std::min<size_t>(size, static_cast<size_t>(section->PointerToRawData) + section->SizeOfRawData);
    }
    if (!valid || offset >= end)
        return nullptr;
    available = end - offset;
    return bytes + offset;
}

const BYTE* PeImage::At(DWORD rva, size_t length) const
{
    size_t available = 0;
    const BYTE* at = Locate(rva, available);
    return at != nullptr && length <= available ? at : nullptr;
}

bool PeImage::IsExecutable(DWORD rva) const
{
    const IMAGE_SECTION_HEADER* section = SectionOf(rva);
    return section != nullptr && (section->Characteristics & IMAGE_SCN_MEM_EXECUTE) != 0;
}

IMAGE_DATA_DIRECTORY PeImage::Directory(int index) const
{
    return static_cast<size_t>(index) < directories.size() ? directories[index] : IMAGE_DATA_DIRECTORY{};
}

bool PeImage::ReadExportDirectory(IMAGE_EXPORT_DIRECTORY& exports) const
{
    const IMAGE_DATA_DIRECTORY directory = Directory(IMAGE_DIRECTORY_ENTRY_EXPORT);
    const BYTE* header = At(directory.VirtualAddress, sizeof(exports));
    if (directory.VirtualAddress == 0 || header == nullptr)
        return false;
    std::memcpy(&exports, header, sizeof(exports));
    return true;
}

std::string PeImage::TextAt(DWORD rva, size_t longest) const
{
    size_t available = 0;
    const auto* text = reinterpret_cast<const char*>(Locate(rva, available));
    const size_t length = text != nullptr ? strnlen(text, std::min(available, longest)) : 0;
    return length == 0 || length == available || length == longest ? std::string() : std::string(text, length);
}

template <typename Visit>
void PeImage::VisitExports(Visit visit) const
{
    const IMAGE_DATA_DIRECTORY directory = Directory(IMAGE_DIRECTORY_ENTRY_EXPORT);
    IMAGE_EXPORT_DIRECTORY exports;
    if (!ReadExportDirectory(exports))
        return;
    const BYTE* names = At(exports.AddressOfNames, size_t(exports.NumberOfNames) * sizeof(DWORD));
    const BYTE* ordinals = At(exports.AddressOfNameOrdinals, size_t(exports.NumberOfNames) * sizeof(WORD));
    const BYTE* functions = At(exports.AddressOfFunctions, size_t(exports.NumberOfFunctions) * sizeof(DWORD));
    if (names == nullptr || ordinals == nullptr || functions == nullptr)
        return;
    for (DWORD index = 0; index < exports.NumberOfNames; ++index) {
        DWORD nameRva = 0;
        WORD ordinal = 0;
        DWORD rva = 0;
        std::memcpy(&nameRva, names + size_t(index) * sizeof(DWORD), sizeof(nameRva));
        std::memcpy(&ordinal, ordinals + size_t(index) * sizeof(WORD), sizeof(ordinal));
        if (ordinal >= exports.NumberOfFunctions)
            continue;
        std::memcpy(&rva, functions + size_t(ordinal) * sizeof(DWORD), sizeof(rva));
        size_t available = 0;
        const auto* name = reinterpret_cast<const char*>(Locate(nameRva, available));
        const size_t length = name != nullptr ? strnlen(name, std::min(available, kLongestExportName)) : 0;
        if (length == 0 || length == available || length == kLongestExportName)
            continue; // no name, or none that ends where it may
        const bool forwarded = rva >= directory.VirtualAddress && rva - directory.VirtualAddress < directory.Size;
        if (!visit(name, length, rva, forwarded, ordinal))
            return;
    }
}

std::vector<PeImage::Export> PeImage::Exports() const
{
    std::vector<Export> found;
    VisitExports([&](const char* name, size_t length, DWORD rva, bool forwarded, DWORD index) {
        found.push_back({std::string(name, length), rva, forwarded, index});
        return true;
    });
    return found;
}

DWORD PeImage::ExportRva(const char* name) const
{
    DWORD found = 0;
    const size_t wanted = std::strlen(name);
    VisitExports([&](const char* candidate, size_t length, DWORD rva, bool forwarded, DWORD) {
        if (length != wanted || std::memcmp(candidate, name, length) != 0)
            return true;
        found = !forwarded && rva < sizeOfImage ? rva : 0;
        return false;
    });
    return found;
}

PeImage::ExportTarget PeImage::Resolve(const std::string& name, WORD ordinal) const
{
    IMAGE_EXPORT_DIRECTORY exports;
    if (!ReadExportDirectory(exports))
        return ExportTarget();
    DWORD index = name.empty() && ordinal >= exports.Base ? ordinal - exports.Base : exports.NumberOfFunctions;
    const BYTE* names = At(exports.AddressOfNames, size_t(exports.NumberOfNames) * sizeof(DWORD));
    const BYTE* ordinals = At(exports.AddressOfNameOrdinals, size_t(exports.NumberOfNames) * sizeof(WORD));
    for (DWORD at = 0; !name.empty() && names != nullptr && ordinals != nullptr && at < exports.NumberOfNames; ++at) {
        DWORD nameRva = 0;
        std::memcpy(&nameRva, names + size_t(at) * sizeof(DWORD), sizeof(nameRva));
        if (TextAt(nameRva, kLongestExportName) != name)
            continue;
        WORD found = 0;
        std::memcpy(&found, ordinals + size_t(at) * sizeof(WORD), sizeof(found));
        index = found;
        break;
    }
    const BYTE* functions = At(exports.AddressOfFunctions, size_t(exports.NumberOfFunctions) * sizeof(DWORD));
    if (functions == nullptr || index >= exports.NumberOfFunctions)
        return ExportTarget();
    ExportTarget target;
    std::memcpy(&target.rva, functions + size_t(index) * sizeof(DWORD), sizeof(target.rva));
    const IMAGE_DATA_DIRECTORY directory = Directory(IMAGE_DIRECTORY_ENTRY_EXPORT);
    if (target.rva >= directory.VirtualAddress && target.rva - directory.VirtualAddress < directory.Size) {
        target.forwarder = TextAt(target.rva, kLongestExportName);
        target.rva = 0;
    }
    return target.rva < sizeOfImage ? target : ExportTarget();
}

DWORD PeImage::ExportTableRva() const
{
    IMAGE_EXPORT_DIRECTORY exports;
    return ReadExportDirectory(exports) ? exports.AddressOfFunctions : 0;
}

DWORD PeImage::ExportTableCount() const
{
    IMAGE_EXPORT_DIRECTORY exports;
    return ReadExportDirectory(exports) ? exports.NumberOfFunctions : 0;
}

namespace {

// An import lookup table's entry, of this program's width.
#if defined(_WIN64)
using Thunk = ULONGLONG;
constexpr Thunk kByOrdinal = IMAGE_ORDINAL_FLAG64;
#else
using Thunk = DWORD;
constexpr Thunk kByOrdinal = IMAGE_ORDINAL_FLAG32;
#endif

} // namespace

std::vector<PeImage::Import> PeImage::Imports() const
{
    std::vector<Import> imports;
    const IMAGE_DATA_DIRECTORY directory = Directory(IMAGE_DIRECTORY_ENTRY_IMPORT);
    if (directory.VirtualAddress == 0 || Machine() != kOwnMachine)
        return imports;
    constexpr size_t kLongestModuleName = 260;
    for (DWORD offset = 0;; offset += sizeof(IMAGE_IMPORT_DESCRIPTOR)) {
        IMAGE_IMPORT_DESCRIPTOR descriptor;
        const BYTE* at = At(directory.VirtualAddress + offset, sizeof(descriptor));
        if (at == nullptr)
            break;
        std::memcpy(&descriptor, at, sizeof(descriptor));
        if (descriptor.Name == 0 || descriptor.FirstThunk == 0)
            break;
        const std::string module = TextAt(descriptor.Name, kLongestModuleName);
        // Without a lookup table, the file's address table names them.
        const DWORD lookup = descriptor.OriginalFirstThunk != 0 ? descriptor.OriginalFirstThunk : descriptor.FirstThunk;
        for (DWORD index = 0;; ++index) {
            Thunk entry = 0;
            const BYTE* thunk = At(lookup + index * sizeof(Thunk), sizeof(Thunk));
            if (thunk == nullptr)
                break;
            std::memcpy(&entry, thunk, sizeof(entry));
            if (entry == 0)
                break;
            Import import;
            import.module = module;
            import.slot = descriptor.FirstThunk + index * static_cast<DWORD>(sizeof(Thunk));
            if ((entry & kByOrdinal) != 0)
                import.ordinal = static_cast<WORD>(entry & 0xFFFF);
            else
                import.name = TextAt(static_cast<DWORD>(entry) + sizeof(WORD), kLongestExportName); // past its hint
            imports.push_back(import);
        }
    }
    return imports;
}

DWORD PeImage::FileBytesOf(const IMAGE_SECTION_HEADER& section)
{
    return std::min(section.SizeOfRawData, SpanOf(section));
}

std::vector<PeImage::Relocation> PeImage::Relocations() const
{
    std::vector<Relocation> relocations;
    const IMAGE_DATA_DIRECTORY directory = Directory(IMAGE_DIRECTORY_ENTRY_BASERELOC);
    for (DWORD offset = 0; offset + sizeof(IMAGE_BASE_RELOCATION) <= directory.Size;) {
        IMAGE_BASE_RELOCATION block;
        const BYTE* at = At(directory.VirtualAddress + offset, sizeof(block));
        if (at == nullptr)
            break;
        std::memcpy(&block, at, sizeof(block));
        const BYTE* entries = At(directory.VirtualAddress + offset, block.SizeOfBlock);
        if (block.SizeOfBlock < sizeof(block) || entries == nullptr)
            break;
        entries += sizeof(block);
        const DWORD count = (block.SizeOfBlock - sizeof(block)) / sizeof(WORD);
        for (DWORD index = 0; index < count; ++index) {
            WORD entry = 0;
            std::memcpy(&entry, entries + index * sizeof(WORD), sizeof(entry));
            const DWORD rva = block.VirtualAddress + (entry & 0xFFF);
            if (entry >> 12 == IMAGE_REL_BASED_HIGHLOW)
                relocations.push_back({rva, 4});
            else if (entry >> 12 == IMAGE_REL_BASED_DIR64)
                relocations.push_back({rva, 8});
        }
        offset += block.SizeOfBlock;
    }
    std::sort(relocations.begin(), relocations.end(),
              [](const Relocation& left, const Relocation& right) { return left.rva < right.rva; });
    return relocations;
}

size_t FirstDifference(const BYTE* own, const BYTE* clean, size_t length, DWORD rva,
                       const std::vector<PeImage::Relocation>& relocations, ULONGLONG distance)
{
    auto next = std::lower_bound(relocations.begin(), relocations.end(), rva > 8 ? rva - 8 : 0,
                                 [](const PeImage::Relocation& relocation, DWORD value) { return relocation.rva < value; });
    for (size_t at = 0; at < length;) {
        while (next != relocations.end() && next->rva + next->size <= rva + at)
            ++next;
        if (next == relocations.end() || next->rva > rva + at) {
            // Plain bytes, up to the next relocated slot.
            const size_t end = next == relocations.end() ? length : std::min<size_t>(length, next->rva - rva);
            const auto differs = std::mismatch(own + at, own + end, clean + at).first;
            if (differs != own + end)
                return static_cast<size_t>(differs - own);
            at = end;
            continue;
        }
        // A slot that begins before the compared bytes or runs past them
        // cannot be told whole: its bytes count as relocated.
        const size_t start = next->rva - rva;
        if (next->rva >= rva && start + next->size <= length) {
            ULONGLONG ownValue = 0;
            ULONGLONG cleanValue = 0;
            std::memcpy(&ownValue, own + start, next->size);
            std::memcpy(&cleanValue, clean + start, next->size);
            const ULONGLONG mask = next->size == 8 ? ~0ULL : 0xFFFFFFFFULL;
            if (((cleanValue + distance) & mask) != ownValue)
                return start;
        }
        at = next->rva + next->size - rva;
    }
    return length;
}

namespace {

// Memory for an image of size bytes: anywhere, or for a 32-bit image in a
// 64-bit process, below 4 GB (its preferred base first, then every 64 KB
// boundary below 2 GB from 256 MB on).
void* ImageMemory(const PeImage& file)
{
    const SIZE_T size = file.SizeOfImage();
    if (sizeof(void*) == 4 || file.Machine() != IMAGE_FILE_MACHINE_I386)
        return ::VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    if (void* preferred = file.ImageBase() < 0x80000000ULL
                              ? ::VirtualAlloc(reinterpret_cast<void*>(static_cast<ULONG_PTR>(file.ImageBase())), size,
                                               MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE)
                              : nullptr)
        return preferred;
    for (ULONG_PTR at = 0x10000000; at + size < 0x80000000ULL; at += 0x10000) {
        if (void* memory = ::VirtualAlloc(reinterpret_cast<void*>(at), size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE))
            return memory;
    }
    return nullptr;
}

} // namespace

platform::UniqueVirtualMemory MapImageCopy(const PeImage& file)
{
    platform::UniqueVirtualMemory mapping(file.Valid() ? ImageMemory(file) : nullptr);
    auto* image = static_cast<BYTE*>(mapping.get());
    const BYTE* headers = file.At(0, file.SizeOfHeaders());
    if (!mapping || headers == nullptr || file.SizeOfHeaders() > file.SizeOfImage())
        return platform::UniqueVirtualMemory();
    std::memcpy(image, headers, file.SizeOfHeaders());
    for (const IMAGE_SECTION_HEADER& section : file.Sections()) {
        // Nothing runs or reads what the loader may discard (relocations,
        // and the debug sections that make most of Wine's file): not read.
        const DWORD length = (section.Characteristics & IMAGE_SCN_MEM_DISCARDABLE) ? 0 : PeImage::FileBytesOf(section);
        const BYTE* raw = file.At(section.VirtualAddress, length);
        if (length == 0)
            continue;
        if (raw == nullptr || section.VirtualAddress > file.SizeOfImage() ||
            length > file.SizeOfImage() - section.VirtualAddress)
            return platform::UniqueVirtualMemory();
        std::memcpy(image + section.VirtualAddress, raw, length);
    }
    const ULONGLONG distance = reinterpret_cast<ULONG_PTR>(image) - file.ImageBase();
    for (const PeImage::Relocation& relocation : file.Relocations()) {
        if (relocation.rva > file.SizeOfImage() || relocation.size > file.SizeOfImage() - relocation.rva)
            continue;
        ULONGLONG value = 0; // the low bytes of a 32-bit slot, little-endian
        std::memcpy(&value, image + relocation.rva, relocation.size);
        value += distance;
        std::memcpy(image + relocation.rva, &value, relocation.size);
    }
    return mapping;
}

platform::UniqueFileHandle OpenImageFile(const std::wstring& path)
{
    return platform::UniqueFileHandle(streams::OpenFileHandle(
        path.c_str(), streams::OptionRead | streams::OptionRestrictSharing | streams::OptionNoWow64Redirection,
        OPEN_EXISTING));
}

ImageFileView::ImageFileView(HANDLE file)
{
    const uint64_t length = streams::MoveFilePointer(file, 0, FILE_END);
    if (length == streams::kSeekFailed || length == 0 || length > kLargestImageFile)
        return;
    mapping.reset(::CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr));
    if (mapping)
        view.reset(::MapViewOfFile(mapping.get(), FILE_MAP_READ, 0, 0, 0));
    if (view)
        size = static_cast<size_t>(length);
}

#include "cleaner/native/pe_image.h"
#include "platform/system_utilities.h"
#include "support/case_label.h"
#include "support/scratch.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

namespace {

#if defined(_WIN64)
constexpr bool kOwn64Bit = true;
#else
constexpr bool kOwn64Bit = false;
#endif

// The view outlives the handle it was made from, as a mapping does.
ImageFileView ViewOf(const std::wstring& path)
{
    const platform::UniqueFileHandle file(OpenImageFile(path));
    ImageFileView view(file.get());
    EXPECT_TRUE(view.Valid()) << Narrow(path);
    return view;
}

// The system folder's ntdll.dll is 64-bit wherever Windows is, read by its
// own name under WoW64 too; the 32-bit folder's is 32-bit. Each is read
// alike, and the one this process runs reads as the loader mapped it.
TEST(PeImageTest, ReadsTheSystemLibraryOfEitherWidth)
{
    const bool windows64Bit = kOwn64Bit || RunsUnderWow64();
    struct Row {
        std::wstring folder;
        WORD machine;
    };
    std::vector<Row> cases = {{SystemFolder(), windows64Bit ? WORD(IMAGE_FILE_MACHINE_AMD64) : WORD(IMAGE_FILE_MACHINE_I386)}};
    // A 64-bit prefix of Wine without its 32-bit side has the folder, empty.
    if (::GetFileAttributesW((Wow64SystemFolder() + L"\\ntdll.dll").c_str()) != INVALID_FILE_ATTRIBUTES)
        cases.push_back({Wow64SystemFolder(), IMAGE_FILE_MACHINE_I386});
    const auto* running = reinterpret_cast<const BYTE*>(::GetModuleHandleW(L"ntdll.dll"));
    for (const Row& row : cases) {
        CASE_TRACE(Narrow(row.folder));
        const ImageFileView view = ViewOf(row.folder + L"\\ntdll.dll");
        const PeImage file = view.Image();
        ASSERT_TRUE(file.Valid());
        EXPECT_EQ(file.Machine(), row.machine);
        const DWORD openKey = file.ExportRva("NtOpenKey");
        EXPECT_NE(openKey, 0u);
        EXPECT_TRUE(file.IsExecutable(openKey));
        EXPECT_NE(file.At(openKey, 16), nullptr);
        EXPECT_EQ(file.ExportRva("NoSuchFunction"), 0u);
        const std::vector<PeImage::Relocation> relocations = file.Relocations();
        EXPECT_TRUE(std::is_sorted(relocations.begin(), relocations.end(),
                                   [](const PeImage::Relocation& left, const PeImage::Relocation& right) {
                                       return left.rva < right.rva;
                                   }));
        if ((row.machine == IMAGE_FILE_MACHINE_AMD64) != kOwn64Bit)
            continue;
        const PeImage mapped(running, file.SizeOfImage(), PeImage::MappedLayout);
        ASSERT_TRUE(mapped.Valid());
        EXPECT_EQ(running + openKey, reinterpret_cast<const BYTE*>(::GetProcAddress(
                                         reinterpret_cast<HMODULE>(const_cast<BYTE*>(running)), "NtOpenKey")));
        EXPECT_EQ(mapped.Exports().size(), file.Exports().size());
        EXPECT_EQ(mapped.ExportRva("NtEnumerateValueKey"), file.ExportRva("NtEnumerateValueKey"));
    }
}

// A small mapped image of either width with one code section and an export
// directory naming one function; each case breaks one field.
template <typename Headers>
class SmallImage {
public:
    static constexpr bool kWide = sizeof(Headers) == sizeof(IMAGE_NT_HEADERS64);
    static constexpr DWORD kSize = 0x400;
    static constexpr DWORD kNtOffset = 0x40;
    static constexpr DWORD kExports = 0x200;
    static constexpr DWORD kCode = 0x300;

    SmallImage() : bytes(kSize)
    {
        auto& dos = As<IMAGE_DOS_HEADER>(0);
        dos.e_magic = IMAGE_DOS_SIGNATURE;
        dos.e_lfanew = kNtOffset;
        auto& nt = Nt();
        nt.Signature = IMAGE_NT_SIGNATURE;
        nt.FileHeader.Machine = kWide ? IMAGE_FILE_MACHINE_AMD64 : IMAGE_FILE_MACHINE_I386;
        nt.FileHeader.NumberOfSections = 1;
        nt.FileHeader.SizeOfOptionalHeader = sizeof(nt.OptionalHeader);
        nt.OptionalHeader.Magic = kWide ? IMAGE_NT_OPTIONAL_HDR64_MAGIC : IMAGE_NT_OPTIONAL_HDR32_MAGIC;
        nt.OptionalHeader.SizeOfImage = kSize;
        nt.OptionalHeader.SizeOfHeaders = 0x200;
        nt.OptionalHeader.NumberOfRvaAndSizes = IMAGE_NUMBEROF_DIRECTORY_ENTRIES;
        nt.OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT] = {kExports, 0x60};
        auto& section = As<IMAGE_SECTION_HEADER>(kNtOffset + sizeof(Headers));
        section.VirtualAddress = kCode;
        section.Misc.VirtualSize = 0x100;
        section.SizeOfRawData = 0x100;
        section.PointerToRawData = kCode;
        section.Characteristics = IMAGE_SCN_MEM_EXECUTE | IMAGE_SCN_MEM_READ;
        auto& exports = As<IMAGE_EXPORT_DIRECTORY>(kExports);
        exports.NumberOfFunctions = 1;
        exports.NumberOfNames = 1;
        exports.AddressOfFunctions = kExports + 0x30;
        exports.AddressOfNames = kExports + 0x34;
        exports.AddressOfNameOrdinals = kExports + 0x38;
        As<DWORD>(kExports + 0x30) = kCode + 0x10;
        As<DWORD>(kExports + 0x34) = kExports + 0x40;
        std::memcpy(&bytes[kExports + 0x40], "Fn", 3);
    }

    template <typename T> T& As(size_t offset) { return *reinterpret_cast<T*>(&bytes[offset]); }
    Headers& Nt() { return As<Headers>(kNtOffset); }
    IMAGE_EXPORT_DIRECTORY& Exports() { return As<IMAGE_EXPORT_DIRECTORY>(kExports); }

    std::vector<BYTE> bytes;
};

// Headers and directories that do not fit are read as nothing, never past
// the bytes held.
template <typename Headers>
void ExpectWhatDoesNotFitIsNotRead()
{
    using SmallImage = ::SmallImage<Headers>;
    const struct {
        const char* label;
        std::function<void(SmallImage&)> breakIt;
        bool valid;
        DWORD exportRva; // of "Fn"
    } cases[] = {
        {"intact", [](SmallImage&) {}, true, SmallImage::kCode + 0x10},
        {"headers past the end", [](SmallImage& image) { image.bytes.resize(SmallImage::kNtOffset + 8); }, false, 0},
        {"a negative header offset", [](SmallImage& image) { image.template As<IMAGE_DOS_HEADER>(0).e_lfanew = -4; }, false, 0},
        {"a header offset past the end",
         [](SmallImage& image) { image.template As<IMAGE_DOS_HEADER>(0).e_lfanew = 0x7FFFFFF0; }, false, 0},
        {"an unknown optional header", [](SmallImage& image) { image.Nt().OptionalHeader.Magic = 0x107; }, false, 0},
        {"an optional header too short for itself",
         [](SmallImage& image) { image.Nt().FileHeader.SizeOfOptionalHeader = 8; }, false, 0},
        {"more sections than bytes", [](SmallImage& image) { image.Nt().FileHeader.NumberOfSections = 0xFFFF; },
         false, 0},
        {"exports past the end",
         [](SmallImage& image) {
             image.Nt().OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT].VirtualAddress = 0xFFFFFFF0;
         },
         true, 0},
        {"more names than bytes", [](SmallImage& image) { image.Exports().NumberOfNames = 0x7FFFFFFF; }, true, 0},
        {"an ordinal past the functions", [](SmallImage& image) { image.template As<WORD>(SmallImage::kExports + 0x38) = 5; },
         true, 0},
        {"a name that runs to the end",
         [](SmallImage& image) {
             image.template As<DWORD>(SmallImage::kExports + 0x34) = SmallImage::kSize - 2;
             image.bytes[SmallImage::kSize - 2] = 'F';
             image.bytes[SmallImage::kSize - 1] = 'n';
         },
         true, 0},
        {"a forwarded export",
         [](SmallImage& image) { image.template As<DWORD>(SmallImage::kExports + 0x30) = SmallImage::kExports + 0x50; }, true,
         0},
        {"an export past the image", [](SmallImage& image) { image.template As<DWORD>(SmallImage::kExports + 0x30) = 0x10000; },
         true, 0},
    };
    for (const auto& row : cases) {
        CASE_TRACE(std::string(row.label) + (SmallImage::kWide ? ", 64-bit" : ", 32-bit"));
        SmallImage image;
        row.breakIt(image);
        const PeImage read(image.bytes.data(), image.bytes.size(), PeImage::MappedLayout);
        EXPECT_EQ(read.Valid(), row.valid);
        EXPECT_EQ(read.ExportRva("Fn"), row.exportRva);
        EXPECT_EQ(read.At(SmallImage::kSize - 4, 8), nullptr);
        if (row.exportRva != 0) {
            EXPECT_TRUE(read.IsExecutable(row.exportRva));
            EXPECT_EQ(read.Machine(), SmallImage::kWide ? IMAGE_FILE_MACHINE_AMD64 : IMAGE_FILE_MACHINE_I386);
        }
    }
}

TEST(PeImageTest, WhatDoesNotFitIsNotRead)
{
    ExpectWhatDoesNotFitIsNotRead<IMAGE_NT_HEADERS32>();
    ExpectWhatDoesNotFitIsNotRead<IMAGE_NT_HEADERS64>();
}

// Code compares equal up to relocated slots that differ by exactly the
// distance between the bases, of either width.
TEST(PeImageTest, FirstDifferenceAllowsOnlyRelocatedSlots)
{
    const std::vector<PeImage::Relocation> relocations = {{0x1004, 4}, {0x1010, 8}};
    const ULONGLONG distance = 0x10000000ULL;
    const BYTE clean[24] = {0x8B, 0xFF, 0x55, 0x8B, 0x00, 0x10, 0x40, 0x00, 0xC3, 0x90, 0x90, 0x90,
                            0x90, 0x90, 0x90, 0x90, 0x00, 0x20, 0x40, 0x00, 0x01, 0x00, 0x00, 0x00};
    const struct {
        const char* label;
        size_t at;
        BYTE value;
        DWORD rva;    // of the compared bytes' first
        size_t start; // of the bytes compared
        size_t difference;
    } cases[] = {
        {"relocated by the distance", 0, 0, 0x1000, 0, 24},
        {"a byte of code", 1, 0xCC, 0x1000, 0, 1},
        {"a 32-bit slot", 5, 0x11, 0x1000, 0, 4},
        {"a 64-bit slot's high half", 22, 0x02, 0x1000, 0, 16},
        {"a slot that begins before the compared bytes", 6, 0x77, 0x1006, 6, 18},
    };
    for (const auto& row : cases) {
        CASE_TRACE(row.label);
        BYTE own[24];
        std::memcpy(own, clean, sizeof(own));
        own[7] = 0x10; // 0x00401000 + distance
        own[19] = 0x10; // 0x0000000100402000 + distance
        if (row.at != 0)
            own[row.at] = row.value;
        EXPECT_EQ(FirstDifference(own + row.start, clean + row.start, sizeof(own) - row.start, row.rva, relocations,
                                  distance),
                  row.difference);
    }
}

} // namespace

#pragma once
// Reads a PE image held in memory, either as its file lies on disk or as it
// is mapped (sections at their relative addresses). The bytes may come from
// the trojan's hands: every read is checked against their size, and an
// image whose headers do not fit is no image at all. Images of both widths
// are read alike, whatever this program's own.
#include "platform/unique_resource.h"

#include <windows.h>

#include <cstddef>
#include <string>
#include <vector>

// The machine of this program's own images, and of the modules it loads.
#if defined(_WIN64)
constexpr WORD kOwnMachine = IMAGE_FILE_MACHINE_AMD64;
#else
constexpr WORD kOwnMachine = IMAGE_FILE_MACHINE_I386;
#endif

class PeImage {
public:
    enum Layout { FileLayout, MappedLayout };

    // An exported name and where it leads.
    struct Export {
        std::string name;
        DWORD rva;
        bool forwarded; // to another DLL's export: no code of this image
    };

    // A slot the loader adds the distance between bases to.
    struct Relocation {
        DWORD rva;
        DWORD size; // 4 or 8
    };

    PeImage(const BYTE* bytes, size_t size, Layout layout);

    // The headers fit and say PE, of either width.
    bool Valid() const { return valid; }
    WORD Machine() const { return fileHeader.Machine; }
    ULONGLONG ImageBase() const { return imageBase; }
    DWORD SizeOfImage() const { return sizeOfImage; }
    DWORD SizeOfHeaders() const { return sizeOfHeaders; }
    const std::vector<IMAGE_SECTION_HEADER>& Sections() const { return sections; }
    // How many bytes of a section the file holds and a mapping shows.
    static DWORD FileBytesOf(const IMAGE_SECTION_HEADER& section);

    // length bytes at rva, or null when they are not all in the image. In
    // the file's layout a section's bytes past its raw data are not there.
    const BYTE* At(DWORD rva, size_t length) const;
    bool IsExecutable(DWORD rva) const;
    // Every named export, in the export directory's order.
    std::vector<Export> Exports() const;
    // The rva of an exported name inside this image; 0 when there is none,
    // or it is forwarded or lies past the image's end.
    DWORD ExportRva(const char* name) const;
    // Sorted by rva.
    std::vector<Relocation> Relocations() const;
    // A data directory (IMAGE_DIRECTORY_ENTRY_...); empty when the headers
    // have none of that index.
    IMAGE_DATA_DIRECTORY Directory(int index) const;

private:
    // Calls visit(name, length, rva, forwarded) for each named export whose
    // name ends inside the image, until it answers false.
    template <typename Visit> void VisitExports(Visit visit) const;
    // The fields of either width's optional header that precede its data
    // directories; their length, or 0 when they do not fit.
    template <typename Header> size_t ReadOptionalHeader(size_t offset, DWORD& directoryCount);
    const IMAGE_SECTION_HEADER* SectionOf(DWORD rva) const;
    // Where rva lies in the bytes held, and how many of them follow it up to
    // the end of what holds it (the image, or the section's raw data).
    const BYTE* Locate(DWORD rva, size_t& available) const;

    const BYTE* bytes;
    size_t size;
    Layout layout;
    bool valid = false;
    IMAGE_FILE_HEADER fileHeader = {};
    ULONGLONG imageBase = 0;
    DWORD sizeOfImage = 0;
    DWORD sizeOfHeaders = 0;
    std::vector<IMAGE_DATA_DIRECTORY> directories;
    std::vector<IMAGE_SECTION_HEADER> sections;
};

// Where code at rva first differs from the clean bytes of the same image,
// up to relocated slots that differ by exactly the distance between the two
// bases (own base minus clean base); length when it does not differ.
size_t FirstDifference(const BYTE* own, const BYTE* clean, size_t length, DWORD rva,
                       const std::vector<PeImage::Relocation>& relocations, ULONGLONG distance);

// The file's headers and sections laid out as the loader would, at a place
// of this program's own, relocated for it; the sections the loader may
// discard (relocations, debug data) are left empty. No loader function
// runs. An image of 32-bit code lies where 32-bit addresses reach it, in a
// 64-bit process too. Empty when the file's layout does not fit.
platform::UniqueVirtualMemory MapImageCopy(const PeImage& file);

// An image's file, opened by this program itself for reading, with writes
// denied to everyone while it is held (under WoW64, the 64-bit system
// folder's own files by their own names).
platform::UniqueFileHandle OpenImageFile(const std::wstring& path);

// A read-only view of a whole image file, as it lies on disk: only the
// pages read are read (a system library's debug sections are most of it).
// Empty when the file cannot be mapped or is larger than any system
// library. The image read from it is valid while the view lives.
class ImageFileView {
public:
    explicit ImageFileView(HANDLE file);
    bool Valid() const { return static_cast<bool>(view); }
    PeImage Image() const { return PeImage(static_cast<const BYTE*>(view.get()), size, PeImage::FileLayout); }

private:
    platform::UniqueHandle mapping;
    platform::UniqueMappedView view;
    size_t size = 0;
};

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
        DWORD index;    // its entry of the export address table
    };

    // A function the image imports, and the slot of its import address
    // table that the loader fills with its address.
    struct Import {
        std::string module;   // as the import directory names it
        std::string name;     // empty for an import by ordinal
        WORD ordinal = 0;     // by ordinal only
        DWORD slot = 0;       // rva of its slot
    };

    // Where an export leads: code of this image at rva, or another DLL's
    // export, named "module.name" or "module.#ordinal".
    struct ExportTarget {
        DWORD rva = 0;
        std::string forwarder;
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
    // What an import asks of this image: by name, or by ordinal when name
    // is empty; nothing (rva 0, no forwarder) when it exports no such
    // function.
    ExportTarget Resolve(const std::string& name, WORD ordinal) const;
    // The export address table: where it lies and how many rvas it holds;
    // 0 and 0 when the image exports nothing.
    DWORD ExportTableRva() const;
    DWORD ExportTableCount() const;
    // Every import of the directory, each with its slot; those of an image
    // of another width than this program's are not read.
    std::vector<Import> Imports() const;
    // Sorted by rva.
    std::vector<Relocation> Relocations() const;
    // A data directory (IMAGE_DIRECTORY_ENTRY_...); empty when the headers
    // have none of that index.
    IMAGE_DATA_DIRECTORY Directory(int index) const;

private:
    // The export directory; false when the image has none that fits.
    bool ReadExportDirectory(IMAGE_EXPORT_DIRECTORY& exports) const;
    // The text that starts at rva and ends inside the image, up to longest
    // characters; empty when it does not.
    std::string TextAt(DWORD rva, size_t longest) const;
    // Calls visit(name, length, rva, forwarded, index) for each named export whose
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

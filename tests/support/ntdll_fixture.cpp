// Builds an ntdll.dll of a released Windows build from what was read of its
// file (the facts in tests/cleaner/native/windows-stubs): an image of the
// build's width and base whose exports lead to each function's bytes as
// read, with the code its stubs call, its exported data slots, and a base
// relocation for every address of the image the bytes hold. The facts list
// the functions the cleaner called when they were read; one it calls since
// gets a stub of the build's own plain shape (NtClose's bytes), as every
// plain system call of that build has. Beside each, its forged twin, whose
// NtReadFile starts with a jump instead, as a patch would.
//
//   ntdll_fixture OUTDIR FACTS...   writes OUTDIR\<facts' name>.dll and -forged.dll
#include "cleaner/native/private_library.h"

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr DWORD kSectionAlignment = 0x1000;
constexpr DWORD kFileAlignment = 0x200;
constexpr DWORD kHeadersSize = 0x400;

DWORD Aligned(DWORD value, DWORD alignment)
{
    return (value + alignment - 1) / alignment * alignment;
}

struct Facts {
    bool wide = false; // 64-bit
    WORD version[4] = {}; // its file version, as its version resource gives it
    ULONGLONG imageBase = 0;
    std::map<std::string, DWORD> dataExports; // Wow64Transition
    std::map<std::string, DWORD> codeExports; // KiFastSystemCall
    std::map<std::string, std::pair<DWORD, std::vector<BYTE>>> functions;
    std::vector<std::pair<DWORD, std::vector<BYTE>>> code;
};

std::vector<BYTE> HexBytes(std::istringstream& words)
{
    std::vector<BYTE> bytes;
    for (std::string word; words >> word;)
        bytes.push_back(static_cast<BYTE>(std::stoul(word, nullptr, 16)));
    return bytes;
}

bool ReadFacts(const char* path, Facts& facts)
{
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string kind, name, rvaWord, rvaText, bytesWord;
        words >> kind;
        if (kind == "#") {
            facts.wide = line.find("64-bit") != std::string::npos;
            std::string file, version;
            words >> file >> version;
            std::istringstream parts(version);
            std::string part;
            for (WORD& number : facts.version) {
                if (file == "ntdll.dll" && std::getline(parts, part, '.'))
                    number = static_cast<WORD>(std::stoul(part));
            }
        } else if (kind == "image-base") {
            words >> rvaText;
            facts.imageBase = std::stoull(rvaText, nullptr, 16);
        } else if (kind == "export") {
            words >> name >> rvaWord >> rvaText;
            (name == "Wow64Transition" ? facts.dataExports : facts.codeExports)[name] =
                static_cast<DWORD>(std::stoul(rvaText, nullptr, 16));
        } else if (kind == "function") {
            words >> name >> rvaWord >> rvaText >> bytesWord;
            facts.functions[name] = {static_cast<DWORD>(std::stoul(rvaText, nullptr, 16)), HexBytes(words)};
        } else if (kind == "code") {
            words >> rvaWord >> rvaText >> bytesWord;
            facts.code.push_back({static_cast<DWORD>(std::stoul(rvaText, nullptr, 16)), HexBytes(words)});
        }
    }
    return facts.imageBase != 0 && facts.functions.count("NtClose") == 1;
}

template <typename T> void Put(std::vector<BYTE>& out, size_t at, const T& value)
{
    if (out.size() < at + sizeof(T))
        out.resize(at + sizeof(T));
    std::memcpy(out.data() + at, &value, sizeof(T));
}

void PutBytes(std::vector<BYTE>& out, size_t at, const std::vector<BYTE>& bytes)
{
    if (out.size() < at + bytes.size())
        out.resize(at + bytes.size());
    std::copy(bytes.begin(), bytes.end(), out.begin() + at);
}

// The whole image as mapped, then written out section by section.
struct Layout {
    DWORD textEnd = 0;  // .text from kSectionAlignment
    DWORD dataStart = 0, dataEnd = 0;
    DWORD exportStart = 0, exportEnd = 0;
    DWORD relocStart = 0, relocEnd = 0;
    DWORD resourceStart = 0, resourceEnd = 0;
};

// The resource directory of one version resource (RT_VERSION, 1, English),
// at rva: its VS_FIXEDFILEINFO gives the file's version, from which the
// checker of ntdll.dll files tells the release.
std::vector<BYTE> VersionResource(DWORD rva, const WORD (&version)[4])
{
    std::vector<BYTE> bytes(0x48, 0);
    const auto directory = [&](size_t at, DWORD id, DWORD target) {
        IMAGE_RESOURCE_DIRECTORY header = {};
        header.NumberOfIdEntries = 1;
        Put(bytes, at, header);
        Put(bytes, at + sizeof(header), id);
        Put(bytes, at + sizeof(header) + 4, target);
    };
    directory(0x00, 16, 0x80000000 | 0x18);   // RT_VERSION
    directory(0x18, 1, 0x80000000 | 0x30);    // its name
    directory(0x30, 0x409, 0x48);             // its language: the data entry
    const DWORD data = 0x58;
    IMAGE_RESOURCE_DATA_ENTRY entry = {};
    entry.OffsetToData = rva + data;
    const std::wstring key = L"VS_VERSION_INFO";
    const size_t valueAt = Aligned(static_cast<DWORD>(6 + (key.size() + 1) * sizeof(wchar_t)), 4);
    entry.Size = static_cast<DWORD>(valueAt + sizeof(VS_FIXEDFILEINFO));
    Put(bytes, 0x48, entry);
    const WORD header[3] = {static_cast<WORD>(entry.Size), static_cast<WORD>(sizeof(VS_FIXEDFILEINFO)), 0};
    Put(bytes, data, header);
    PutBytes(bytes, data + 6,
             std::vector<BYTE>(reinterpret_cast<const BYTE*>(key.c_str()),
                               reinterpret_cast<const BYTE*>(key.c_str() + key.size() + 1)));
    VS_FIXEDFILEINFO fixed = {};
    fixed.dwSignature = VS_FFI_SIGNATURE;
    fixed.dwStrucVersion = VS_FFI_STRUCVERSION;
    fixed.dwFileVersionMS = static_cast<DWORD>(version[0]) << 16 | version[1];
    fixed.dwFileVersionLS = static_cast<DWORD>(version[2]) << 16 | version[3];
    fixed.dwProductVersionMS = fixed.dwFileVersionMS;
    fixed.dwProductVersionLS = fixed.dwFileVersionLS;
    fixed.dwFileOS = VOS_NT_WINDOWS32;
    fixed.dwFileType = VFT_DLL;
    Put(bytes, data + valueAt, fixed);
    return bytes;
}

bool Build(const Facts& facts, const std::vector<std::string>& forged, const char* out)
{
    // Every function the cleaner calls is there.
    std::map<std::string, std::pair<DWORD, std::vector<BYTE>>> functions = facts.functions;
    // A stub and the start of the next: 32 bytes hold the longest plain one (24).
    std::vector<BYTE> plain(facts.functions.at("NtClose").second);
    plain.resize(32);
    DWORD textEnd = 0;
    for (const auto& function : functions)
        textEnd = std::max<DWORD>(textEnd, function.second.first + static_cast<DWORD>(function.second.second.size()));
    for (const auto& block : facts.code)
        textEnd = std::max<DWORD>(textEnd, block.first + static_cast<DWORD>(block.second.size()));
    for (const auto& code : facts.codeExports)
        textEnd = std::max<DWORD>(textEnd, code.second + 16);
    for (const char* name : NativeFunctionNames()) {
        if (functions.count(name) == 0 && !IsOptionalNativeFunction(name)) {
            functions[name] = {textEnd, plain};
            textEnd += static_cast<DWORD>(plain.size());
        }
    }
    for (const std::string& name : forged) {
        auto& bytes = functions.at(name).second;
        bytes[0] = 0xE9; // a jump past the stub's end
        const int32_t distance = 0x40;
        std::memcpy(&bytes[1], &distance, sizeof(distance));
    }
    Layout layout;
    layout.textEnd = Aligned(textEnd, kSectionAlignment);
    DWORD next = layout.textEnd;
    if (!facts.dataExports.empty()) {
        DWORD low = ~0u, high = 0;
        for (const auto& data : facts.dataExports) {
            low = std::min(low, data.second);
            high = std::max<DWORD>(high, data.second + 8);
        }
        if (low < layout.textEnd)
            return false;
        layout.dataStart = low / kSectionAlignment * kSectionAlignment;
        layout.dataEnd = Aligned(high, kSectionAlignment);
        next = layout.dataEnd;
    }
    std::vector<BYTE> image(next, 0);
    std::fill(image.begin() + kSectionAlignment, image.begin() + layout.textEnd, BYTE{0xCC});
    for (const auto& function : functions)
        PutBytes(image, function.second.first, function.second.second);
    for (const auto& block : facts.code)
        PutBytes(image, block.first, block.second);

    // The export directory: every name, sorted, with its own rva.
    std::map<std::string, DWORD> exports;
    for (const auto& function : functions)
        exports[function.first] = function.second.first;
    exports.insert(facts.codeExports.begin(), facts.codeExports.end());
    exports.insert(facts.dataExports.begin(), facts.dataExports.end());
    layout.exportStart = next;
    const DWORD count = static_cast<DWORD>(exports.size());
    const DWORD functionsAt = layout.exportStart + sizeof(IMAGE_EXPORT_DIRECTORY);
    const DWORD namesAt = functionsAt + 4 * count;
    const DWORD ordinalsAt = namesAt + 4 * count;
    DWORD stringsAt = ordinalsAt + 2 * count;
    IMAGE_EXPORT_DIRECTORY directory = {};
    directory.Name = stringsAt;
    directory.Base = 1;
    directory.NumberOfFunctions = count;
    directory.NumberOfNames = count;
    directory.AddressOfFunctions = functionsAt;
    directory.AddressOfNames = namesAt;
    directory.AddressOfNameOrdinals = ordinalsAt;
    const std::string dllName = "ntdll.dll";
    PutBytes(image, stringsAt, std::vector<BYTE>(dllName.begin(), dllName.end() + 1));
    stringsAt += static_cast<DWORD>(dllName.size() + 1);
    WORD index = 0;
    for (const auto& entry : exports) {
        Put(image, functionsAt + 4 * index, entry.second);
        Put(image, namesAt + 4 * index, stringsAt);
        Put(image, ordinalsAt + 2 * index, index);
        PutBytes(image, stringsAt, std::vector<BYTE>(entry.first.begin(), entry.first.end() + 1));
        stringsAt += static_cast<DWORD>(entry.first.size() + 1);
        ++index;
    }
    Put(image, layout.exportStart, directory);
    layout.exportEnd = Aligned(stringsAt, kSectionAlignment);
    image.resize(layout.exportEnd, 0);

    // A relocation for each address of the image that the 32-bit code holds.
    const DWORD sizeOfImage = layout.exportEnd + kSectionAlignment;
    std::vector<DWORD> slots;
    for (DWORD at = kSectionAlignment; !facts.wide && at + 4 <= layout.textEnd;) {
        DWORD value = 0;
        std::memcpy(&value, image.data() + at, 4);
        const bool inside = value >= facts.imageBase && value - facts.imageBase < sizeOfImage;
        if (inside)
            slots.push_back(at);
        at += inside ? 4 : 1;
    }
    std::vector<BYTE> relocations;
    for (size_t first = 0; first < slots.size();) {
        const DWORD page = slots[first] & ~0xFFFu;
        size_t last = first;
        while (last < slots.size() && (slots[last] & ~0xFFFu) == page)
            ++last;
        const DWORD entries = static_cast<DWORD>(last - first);
        const DWORD blockSize = 8 + Aligned(2 * entries, 4);
        const size_t at = relocations.size();
        relocations.resize(at + blockSize, 0);
        std::memcpy(&relocations[at], &page, 4);
        std::memcpy(&relocations[at + 4], &blockSize, 4);
        for (size_t slot = first; slot < last; ++slot) {
            const WORD entry = static_cast<WORD>(IMAGE_REL_BASED_HIGHLOW << 12 | (slots[slot] & 0xFFF));
            std::memcpy(&relocations[at + 8 + 2 * (slot - first)], &entry, 2);
        }
        first = last;
    }
    layout.relocStart = layout.exportEnd;
    layout.relocEnd = layout.relocStart + kSectionAlignment;
    PutBytes(image, layout.relocStart, relocations);
    image.resize(layout.relocEnd, 0);
    layout.resourceStart = layout.relocEnd;
    layout.resourceEnd = layout.resourceStart + kSectionAlignment;
    const std::vector<BYTE> resource = VersionResource(layout.resourceStart, facts.version);
    PutBytes(image, layout.resourceStart, resource);
    image.resize(layout.resourceEnd, 0);

    // The headers, then each section's bytes at its place in the file.
    struct Section {
        const char* name;
        DWORD start, end, characteristics;
    };
    std::vector<Section> sections = {{".text", kSectionAlignment, layout.textEnd,
                                      IMAGE_SCN_CNT_CODE | IMAGE_SCN_MEM_EXECUTE | IMAGE_SCN_MEM_READ}};
    if (layout.dataEnd != 0)
        sections.push_back({".data", layout.dataStart, layout.dataEnd,
                            IMAGE_SCN_CNT_INITIALIZED_DATA | IMAGE_SCN_MEM_READ | IMAGE_SCN_MEM_WRITE});
    sections.push_back({".edata", layout.exportStart, layout.exportEnd, IMAGE_SCN_CNT_INITIALIZED_DATA | IMAGE_SCN_MEM_READ});
    sections.push_back({".reloc", layout.relocStart, layout.relocEnd,
                        IMAGE_SCN_CNT_INITIALIZED_DATA | IMAGE_SCN_MEM_READ | IMAGE_SCN_MEM_DISCARDABLE});
    sections.push_back({".rsrc", layout.resourceStart, layout.resourceEnd,
                        IMAGE_SCN_CNT_INITIALIZED_DATA | IMAGE_SCN_MEM_READ});
    std::vector<BYTE> file(kHeadersSize, 0);
    IMAGE_DOS_HEADER dos = {};
    dos.e_magic = IMAGE_DOS_SIGNATURE;
    dos.e_lfanew = 0x80;
    Put(file, 0, dos);
    Put(file, 0x80, DWORD{IMAGE_NT_SIGNATURE});
    IMAGE_FILE_HEADER header = {};
    header.Machine = facts.wide ? IMAGE_FILE_MACHINE_AMD64 : IMAGE_FILE_MACHINE_I386;
    header.NumberOfSections = static_cast<WORD>(sections.size());
    header.SizeOfOptionalHeader = facts.wide ? sizeof(IMAGE_OPTIONAL_HEADER64) : sizeof(IMAGE_OPTIONAL_HEADER32);
    header.Characteristics = IMAGE_FILE_EXECUTABLE_IMAGE | IMAGE_FILE_DLL;
    Put(file, 0x84, header);
    const auto fill = [&](auto& optional) {
        optional.SectionAlignment = kSectionAlignment;
        optional.FileAlignment = kFileAlignment;
        optional.SizeOfImage = layout.resourceEnd;
        optional.SizeOfHeaders = kHeadersSize;
        optional.Subsystem = IMAGE_SUBSYSTEM_WINDOWS_CUI;
        optional.NumberOfRvaAndSizes = IMAGE_NUMBEROF_DIRECTORY_ENTRIES;
        optional.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT] = {layout.exportStart, stringsAt - layout.exportStart};
        optional.DataDirectory[IMAGE_DIRECTORY_ENTRY_BASERELOC] = {layout.relocStart,
                                                                   static_cast<DWORD>(relocations.size())};
        optional.DataDirectory[IMAGE_DIRECTORY_ENTRY_RESOURCE] = {layout.resourceStart,
                                                                  static_cast<DWORD>(resource.size())};
    };
    const size_t sectionTable = 0x84 + sizeof(IMAGE_FILE_HEADER) + header.SizeOfOptionalHeader;
    if (facts.wide) {
        IMAGE_OPTIONAL_HEADER64 optional = {};
        optional.Magic = IMAGE_NT_OPTIONAL_HDR64_MAGIC;
        optional.ImageBase = facts.imageBase;
        fill(optional);
        Put(file, 0x84 + sizeof(IMAGE_FILE_HEADER), optional);
    } else {
        IMAGE_OPTIONAL_HEADER32 optional = {};
        optional.Magic = IMAGE_NT_OPTIONAL_HDR32_MAGIC;
        optional.ImageBase = static_cast<DWORD>(facts.imageBase);
        fill(optional);
        Put(file, 0x84 + sizeof(IMAGE_FILE_HEADER), optional);
    }
    file.resize(kHeadersSize, 0);
    for (size_t index = 0; index < sections.size(); ++index) {
        const Section& section = sections[index];
        IMAGE_SECTION_HEADER entry = {};
        std::memcpy(entry.Name, section.name, std::strlen(section.name));
        entry.VirtualAddress = section.start;
        entry.Misc.VirtualSize = section.end - section.start;
        entry.SizeOfRawData = section.end - section.start;
        entry.PointerToRawData = static_cast<DWORD>(file.size());
        entry.Characteristics = section.characteristics;
        Put(file, sectionTable + index * sizeof(entry), entry);
        file.insert(file.end(), image.begin() + section.start, image.begin() + section.end);
    }
    std::ofstream written(out, std::ios::binary);
    written.write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
    return static_cast<bool>(written);
}

} // namespace

int wmain(int argc, wchar_t** wideArguments)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: ntdll_fixture OUTDIR FACTS...\n");
        return 2;
    }
    std::vector<std::string> arguments;
    for (int index = 0; index < argc; ++index) {
        const std::wstring wide = wideArguments[index];
        arguments.push_back(std::string(wide.begin(), wide.end())); // paths of ASCII
    }
    for (size_t index = 2; index < arguments.size(); ++index) {
        const std::string& path = arguments[index];
        const size_t start = path.find_last_of("\\/") + 1;
        const size_t end = path.rfind(".txt");
        const std::string name = arguments[1] + "\\" + path.substr(start, end == std::string::npos ? end : end - start);
        Facts facts;
        if (!ReadFacts(path.c_str(), facts) || facts.functions.count("NtReadFile") == 0 ||
            !Build(facts, {}, (name + ".dll").c_str()) || !Build(facts, {"NtReadFile"}, (name + "-forged.dll").c_str())) {
            std::fprintf(stderr, "%s: no fixture could be made\n", path.c_str());
            return 1;
        }
    }
    return 0;
}

#include "cleaner/native/copy_proof.h"

#include "platform/text_format.h"

#include <algorithm>
#include <cstring>

const char* const kExportedTransitions[2] = {"Wow64Transition", "__wine_syscall_dispatcher"};

namespace {

// The longest stub of any release (41 bytes: 32-bit NtQueryInformationProcess
// of 64-bit Windows 10), with room to spare; code that a stub calls runs on
// for at most as many bytes before it leaves for the system (Windows 10
// 1507's inline Wow64SystemServiceCall, 29 bytes, is the longest known).
constexpr DWORD kLongestStub = 64;
constexpr DWORD kCalledCode = 64;

const char* const kShapeProven[] = {"NtOpenFile", "NtReadFile", "NtClose"};

// The end of the executable section that holds rva; 0 when none does.
DWORD CodeEnd(const PeImage& file, DWORD rva)
{
    for (const IMAGE_SECTION_HEADER& section : file.Sections()) {
        const DWORD end = section.VirtualAddress + PeImage::FileBytesOf(section);
        if ((section.Characteristics & IMAGE_SCN_MEM_EXECUTE) != 0 && rva >= section.VirtualAddress && rva < end)
            return end;
    }
    return 0;
}

// Where a relocated slot of the file leads, as an rva; 0 when outside it.
DWORD TargetOf(const PeImage& file, const PeImage::Relocation& relocation)
{
    ULONGLONG value = 0;
    const BYTE* slot = file.At(relocation.rva, relocation.size);
    if (slot == nullptr)
        return 0;
    std::memcpy(&value, slot, relocation.size);
    const ULONGLONG rva = value - file.ImageBase();
    return value >= file.ImageBase() && rva < file.SizeOfImage() ? static_cast<DWORD>(rva) : 0;
}

} // namespace

bool IsProvenByShape(const char* name)
{
    return std::any_of(std::begin(kShapeProven), std::end(kShapeProven),
                       [&](const char* proven) { return std::strcmp(proven, name) == 0; });
}

std::vector<DWORD> FunctionStarts(const PeImage& file)
{
    std::vector<DWORD> starts;
    for (const PeImage::Export& function : file.Exports()) {
        if (!function.forwarded && file.IsExecutable(function.rva))
            starts.push_back(function.rva);
    }
    std::sort(starts.begin(), starts.end());
    starts.erase(std::unique(starts.begin(), starts.end()), starts.end());
    return starts;
}

std::vector<CodeRange> CodeThatRuns(const PeImage& file, DWORD rva, const std::vector<DWORD>& functionStarts,
                                    const std::vector<PeImage::Relocation>& relocations)
{
    std::vector<CodeRange> ranges;
    const DWORD codeEnd = CodeEnd(file, rva);
    if (codeEnd == 0)
        return ranges;
    const auto next = std::upper_bound(functionStarts.begin(), functionStarts.end(), rva);
    const DWORD end = std::min({codeEnd, rva + kLongestStub, next != functionStarts.end() ? *next : codeEnd});
    ranges.push_back({rva, end - rva});
    const auto first = std::lower_bound(relocations.begin(), relocations.end(), rva,
                                        [](const PeImage::Relocation& relocation, DWORD value) { return relocation.rva < value; });
    for (auto relocation = first; relocation != relocations.end() && relocation->rva < end; ++relocation) {
        const DWORD target = TargetOf(file, *relocation);
        const DWORD targetEnd = target != 0 ? CodeEnd(file, target) : 0;
        if (targetEnd != 0)
            ranges.push_back({target, std::min(targetEnd - target, kCalledCode)});
    }
    return ranges;
}

std::vector<CodeRange> Joined(std::vector<CodeRange> ranges)
{
    std::sort(ranges.begin(), ranges.end(), [](const CodeRange& left, const CodeRange& right) { return left.rva < right.rva; });
    std::vector<CodeRange> joined;
    for (const CodeRange& range : ranges) {
        if (!joined.empty() && range.rva <= joined.back().rva + joined.back().length)
            joined.back().length = std::max(joined.back().length, range.rva + range.length - joined.back().rva);
        else
            joined.push_back(range);
    }
    return joined;
}

StubPlaces PlacesOf(const PeImage& file, const BYTE* copy)
{
    StubPlaces places;
    places.machine = file.Machine();
    places.image = copy;
    places.size = file.SizeOfImage();
    const size_t pointer = file.Machine() == IMAGE_FILE_MACHINE_AMD64 ? 8 : 4;
    for (const char* name : kExportedTransitions) {
        const DWORD rva = file.ExportRva(name);
        if (rva != 0 && rva <= file.SizeOfImage() - pointer)
            places.transitionSlots.push_back(copy + rva);
    }
    return places;
}

std::wstring StaticProblem(const PeImage& file, const BYTE* copy, const StubPlaces& places, const char* name)
{
    const DWORD rva = file.ExportRva(name);
    if (rva == 0)
        return L"ntdll!" + WidenedAscii(name) + L" is not exported";
    if (!file.IsExecutable(rva))
        return L"ntdll!" + WidenedAscii(name) + L" is no code";
    if (IsProvenByShape(name) && StubShapeOf(copy + rva, places) == nullptr)
        return L"ntdll!" + WidenedAscii(name) + L" is no system-call stub of a shape this program knows: " +
               StubBytes(copy + rva, places);
    return std::wstring();
}

bool IsWinesNtdll(const PeImage& file)
{
    return file.ExportRva("wine_get_version") != 0;
}

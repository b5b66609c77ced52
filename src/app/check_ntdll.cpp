// Tells whether the cleaner's private copy of ntdll.dll, made from a given
// ntdll.dll file of any Windows release and either width, passes every proof
// that does not need the running system: each function the cleaner calls
// is exported code, the ones that read the system's own file are system-
// call stubs of a known shape (through the transition slots the file's
// exports give), and what runs of every function lies in its code. Support
// engineers run it on a customer's file before the cleaner is shipped
// there. One line per function that fails, with its bytes; exit code 0
// only when every file passes.
#include "cleaner/native/copy_proof.h"
#include "cleaner/native/pe_image.h"
#include "cleaner/native/private_library.h"

#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// What a running process hands the copy in each transition slot: any
// pointer but null (a stub through an empty slot would jump to 0).
constexpr ULONG_PTR kHandedOver = 0x10000;
constexpr DWORD kLargestFile = 64 * 1024 * 1024;

bool ReadWholeFile(const wchar_t* path, std::vector<unsigned char>& bytes)
{
    const HANDLE file = ::CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    const DWORD size = ::GetFileSize(file, nullptr);
    bytes.resize(size != INVALID_FILE_SIZE && size <= kLargestFile ? size : 0);
    DWORD read = 0;
    const bool whole = !bytes.empty() && ::ReadFile(file, bytes.data(), size, &read, nullptr) && read == size;
    ::CloseHandle(file);
    return whole;
}

void FillTransitionSlots(const PeImage& file, BYTE* copy)
{
    const size_t pointer = file.Machine() == IMAGE_FILE_MACHINE_AMD64 ? 8 : 4;
    for (const char* name : kExportedTransitions) {
        const DWORD rva = file.ExportRva(name);
        if (rva != 0 && rva <= file.SizeOfImage() - pointer)
            std::memcpy(copy + rva, &kHandedOver, pointer);
    }
}

// The problems of one file, each a line; none when it passes.
std::vector<std::wstring> ProblemsOf(const wchar_t* path, size_t& comparedBytes, bool& wine)
{
    std::vector<unsigned char> bytes;
    if (!ReadWholeFile(path, bytes))
        return {L"it cannot be read"};
    const PeImage file(bytes.data(), bytes.size(), PeImage::FileLayout);
    if (!file.Valid() || (file.Machine() != IMAGE_FILE_MACHINE_I386 && file.Machine() != IMAGE_FILE_MACHINE_AMD64))
        return {L"it is no image of x86 or x64 code"};
    const platform::UniqueVirtualMemory mapping = MapImageCopy(file);
    auto* copy = static_cast<BYTE*>(mapping.get());
    if (copy == nullptr)
        return {L"its sections do not fit its image"};
    FillTransitionSlots(file, copy);
    wine = IsWinesNtdll(file);
    const StubPlaces places = PlacesOf(file, copy);
    const std::vector<DWORD> starts = FunctionStarts(file);
    const std::vector<PeImage::Relocation> relocations = file.Relocations();
    std::vector<std::wstring> problems;
    std::vector<CodeRange> running;
    for (const char* name : NativeFunctionNames()) {
        if (file.ExportRva(name) == 0 && IsOptionalNativeFunction(name))
            continue;
        const std::wstring problem = StaticProblem(file, copy, places, name);
        if (!problem.empty()) {
            problems.push_back(problem);
            continue;
        }
        const std::vector<CodeRange> ranges = CodeThatRuns(file, file.ExportRva(name), starts, relocations);
        running.insert(running.end(), ranges.begin(), ranges.end());
    }
    comparedBytes = 0;
    for (const CodeRange& range : Joined(running))
        comparedBytes += range.length;
    return problems;
}

} // namespace

int wmain(int argc, wchar_t** argv)
{
    if (argc < 2) {
        std::fwprintf(stderr, L"usage: check_ntdll ntdll.dll...\n");
        return 2;
    }
    int failed = 0;
    for (int index = 1; index < argc; ++index) {
        size_t compared = 0;
        bool wine = false;
        const std::vector<std::wstring> problems = ProblemsOf(argv[index], compared, wine);
        for (const std::wstring& problem : problems)
            std::wprintf(L"%ls: FAILS: %ls\n", argv[index], problem.c_str());
        if (problems.empty())
            std::wprintf(L"%ls: passes (%u functions; %u bytes compared at each proof; its transitions judged by "
                         L"the rules of %ls)\n",
                         argv[index], static_cast<unsigned>(NativeFunctionNames().size()),
                         static_cast<unsigned>(compared), wine ? L"Wine" : L"Windows");
        failed += problems.empty() ? 0 : 1;
    }
    return failed == 0 ? 0 : 1;
}

// Tells whether the cleaner's private copy of ntdll.dll, made from a given
// ntdll.dll file of any Windows release and either width, passes every proof
// that does not need the running system: each function the cleaner calls
// is exported code, the ones that read the system's own file are system-
// call stubs of a known shape (through the transition slots the file's
// exports give), and what runs of every function lies in its code. It also
// names the transitions the cleaner would prove on the file's release (as
// its version resource gives it; --wow64 before the files that are the
// 32-bit ntdll.dll of 64-bit Windows), from the table the cleaner takes them
// from, and fails one that the release would not hold where it is read.
// Support engineers run it on a customer's file before the cleaner is
// shipped there. One line per function that fails, with its bytes; exit
// code 0 only when every file passes.
#include "cleaner/native/copy_proof.h"
#include "cleaner/native/pe_image.h"
#include "cleaner/native/private_library.h"
#include "cleaner/releases/release_facts.h"
#include "cleaner/releases/shared_user_data.h"

#include <windows.h>

#include <cstdio>
#include <cstring>
#include <cwchar>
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

// The release a file is of, as its version resource gives it, and how a
// process runs it: its width, and WoW64 as the caller says. False when it
// has no version resource.
bool ReleaseOfFile(const wchar_t* path, const PeImage& file, bool wow64, Release& release)
{
    DWORD ignored = 0;
    std::vector<BYTE> information(::GetFileVersionInfoSizeW(path, &ignored));
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    if (information.empty() || !::GetFileVersionInfoW(path, 0, static_cast<DWORD>(information.size()), information.data()) ||
        !::VerQueryValueW(information.data(), L"\\", reinterpret_cast<void**>(&fixed), &length) ||
        length < sizeof(*fixed))
        return false;
    release.major = HIWORD(fixed->dwFileVersionMS);
    release.minor = LOWORD(fixed->dwFileVersionMS);
    release.wide = file.Machine() == IMAGE_FILE_MACHINE_AMD64;
    release.wow64 = wow64;
    release.wine = IsWinesNtdll(file);
    // The shared user data tells the build and the machine from Windows 10 on.
    if (release.major >= 10) {
        release.build = HIWORD(fixed->dwFileVersionLS);
        release.architecture = release.wide || wow64 ? PROCESSOR_ARCHITECTURE_AMD64 : PROCESSOR_ARCHITECTURE_INTEL;
    }
    return true;
}

// The transitions the cleaner would prove on the file's release, found as
// the cleaner finds them in a process of its own (a page laid out as the
// release's shared user data, a thread's environment block, the copy at
// copy), and why one of them could not be read there.
std::wstring TransitionsOf(const Release& release, const PeImage& file, const BYTE* copy,
                           std::vector<std::wstring>& problems)
{
    std::vector<BYTE> page(0x2000), teb(0x1000);
    const auto put = [&](SharedField field, const void* value) {
        std::memcpy(&page[FactsOf(field).offset], value, FactsOf(field).size);
    };
    put(SharedField::NtMajorVersion, &release.major);
    put(SharedField::NtMinorVersion, &release.minor);
    put(SharedField::NtBuildNumber, &release.build);
    put(SharedField::NativeProcessorArchitecture, &release.architecture);
    TransitionPlaces places;
    places.sharedPage = page.data();
    places.teb = release.wide ? nullptr : teb.data();
    places.ntdllBase = copy;
    places.exportRva = [&](const char* name) { return file.ExportRva(name); };
    std::wstring names;
    for (const SystemCallTransition& found : FindSystemCallTransitions(FactsOf(release), places)) {
        const char* name = TransitionName(found.transition);
        names += (names.empty() ? L"" : L", ") + std::wstring(name, name + std::strlen(name));
        const std::wstring problem = TransitionFieldProblem(release, found.transition, places.exportRva);
        if (!problem.empty())
            problems.push_back(problem);
    }
    const std::wstring unprovable = UnprovableProblem(release);
    if (!unprovable.empty())
        problems.push_back(L"this program cannot prove its system calls: " + unprovable);
    return names.empty() ? L"none" : names;
}

// The problems of one file, each a line; none when it passes.
std::vector<std::wstring> ProblemsOf(const wchar_t* path, bool wow64, size_t& comparedBytes, bool& wine,
                                     std::wstring& transitions)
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
    std::vector<std::wstring> problems;
    Release release;
    if (ReleaseOfFile(path, file, wow64, release))
        transitions = TransitionsOf(release, file, copy, problems);
    else
        problems.push_back(L"it has no version resource to tell its release by");
    const StubPlaces places = PlacesOf(file, copy);
    const std::vector<DWORD> starts = FunctionStarts(file);
    const std::vector<PeImage::Relocation> relocations = file.Relocations();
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
        std::fwprintf(stderr, L"usage: check_ntdll [--wow64] ntdll.dll...\n");
        return 2;
    }
    int failed = 0;
    bool wow64 = false;
    for (int index = 1; index < argc; ++index) {
        if (std::wcscmp(argv[index], L"--wow64") == 0) {
            wow64 = true;
            continue;
        }
        size_t compared = 0;
        bool wine = false;
        std::wstring transitions;
        const std::vector<std::wstring> problems = ProblemsOf(argv[index], wow64, compared, wine, transitions);
        if (!transitions.empty())
            std::wprintf(L"%ls: transitions: %ls\n", argv[index], transitions.c_str());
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

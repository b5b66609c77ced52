#include "cleaner/native/private_library.h"

#include "cleaner/native/native_file.h"
#include "cleaner/native/native_thread.h"
#include "cleaner/native/native_token.h"
#include "cleaner/native/native_registry.h"
#include "cleaner/native/pe_image.h"
#include "cleaner/releases/release_facts.h"
#include "cleaner/releases/shared_user_data.h"
#include "platform/system_utilities.h"
#include "platform/text_format.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <cwchar>
#include <iterator>
#include <vector>

namespace {

constexpr int kNameCandidates = 1000;
// Larger than any system's ntdll.dll (Wine's, with its debug sections, is
// a few MB).
constexpr size_t kLargestSystemFile = 64 * 1024 * 1024;
// What a transition leads to that is compared at each proof: its entry
// into the system, and more.
constexpr size_t kTransitionBytes = 32;

// Each entry point's export name and the variable that holds it.
struct NativeEntry {
    const char* name;
    void** function;
};
const NativeEntry kNativeEntries[] = {
    {"NtOpenKey", reinterpret_cast<void**>(&g_ntOpenKey)},
    {"NtClose", reinterpret_cast<void**>(&g_ntClose)},
    {"NtQueryKey", reinterpret_cast<void**>(&g_ntQueryKey)},
    {"NtDeleteValueKey", reinterpret_cast<void**>(&g_ntDeleteValueKey)},
    {"NtEnumerateValueKey", reinterpret_cast<void**>(&g_ntEnumerateValueKey)},
    {"NtQueryValueKey", reinterpret_cast<void**>(&g_ntQueryValueKey)},
    {"NtSetValueKey", reinterpret_cast<void**>(&g_ntSetValueKey)},
    {"NtSetInformationFile", reinterpret_cast<void**>(&g_ntSetInformationFile)},
    {"NtQueryInformationProcess", reinterpret_cast<void**>(&g_ntQueryInformationProcess)},
    {"NtOpenProcessToken", reinterpret_cast<void**>(&g_ntOpenProcessToken)},
    {"NtQueryInformationToken", reinterpret_cast<void**>(&g_ntQueryInformationToken)},
    {"NtQuerySystemInformation", reinterpret_cast<void**>(&g_ntQuerySystemInformation)},
    {"NtOpenProcess", reinterpret_cast<void**>(&g_ntOpenProcess)},
    {"NtReadVirtualMemory", reinterpret_cast<void**>(&g_ntReadVirtualMemory)},
    {"NtQueryVirtualMemory", reinterpret_cast<void**>(&g_ntQueryVirtualMemory)},
    {"NtSuspendProcess", reinterpret_cast<void**>(&g_ntSuspendProcess)},
    {"NtResumeProcess", reinterpret_cast<void**>(&g_ntResumeProcess)},
    {"NtOpenFile", reinterpret_cast<void**>(&g_ntOpenFile)},
    {"NtReadFile", reinterpret_cast<void**>(&g_ntReadFile)},
    {"NtQueryObject", reinterpret_cast<void**>(&g_ntQueryObject)},
    {"NtDelayExecution", reinterpret_cast<void**>(&g_ntDelayExecution)},
    {"NtOpenThread", reinterpret_cast<void**>(&g_ntOpenThread)},
    {"NtQueryInformationThread", reinterpret_cast<void**>(&g_ntQueryInformationThread)},
    {"NtSuspendThread", reinterpret_cast<void**>(&g_ntSuspendThread)},
    {"NtResumeThread", reinterpret_cast<void**>(&g_ntResumeThread)},
    {"NtGetContextThread", reinterpret_cast<void**>(&g_ntGetContextThread)},
    {"NtSetContextThread", reinterpret_cast<void**>(&g_ntSetContextThread)},
    {"NtQueryAttributesFile", reinterpret_cast<void**>(&g_ntQueryAttributesFile)},
    {"NtQueryInformationFile", reinterpret_cast<void**>(&g_ntQueryInformationFile)},
    {"NtOpenSymbolicLinkObject", reinterpret_cast<void**>(&g_ntOpenSymbolicLinkObject)},
    {"NtQuerySymbolicLinkObject", reinterpret_cast<void**>(&g_ntQuerySymbolicLinkObject)},
    {"NtTerminateProcess", reinterpret_cast<void**>(&g_ntTerminateProcess)},
    {"NtQuerySecurityObject", reinterpret_cast<void**>(&g_ntQuerySecurityObject)},
    {"NtAccessCheck", reinterpret_cast<void**>(&g_ntAccessCheck)},
    {"NtProtectVirtualMemory", reinterpret_cast<void**>(&g_ntProtectVirtualMemory)},
    {"NtWriteVirtualMemory", reinterpret_cast<void**>(&g_ntWriteVirtualMemory)},
};

// An entry point of the copy, by its export in the file: never another
// module's, never outside the copy's code.
const BYTE* CodeOf(const PeImage& file, const BYTE* copy, const char* name)
{
    const DWORD rva = file.ExportRva(name);
    return rva != 0 && file.IsExecutable(rva) ? copy + rva : nullptr;
}

DWORD ProtectionOf(const IMAGE_SECTION_HEADER& section)
{
    const bool executable = (section.Characteristics & IMAGE_SCN_MEM_EXECUTE) != 0;
    if (section.Characteristics & IMAGE_SCN_MEM_WRITE)
        return executable ? PAGE_EXECUTE_READWRITE : PAGE_READWRITE;
    return executable ? PAGE_EXECUTE_READ : PAGE_READONLY;
}

// Code runs only from the code sections, and nothing writes over them.
bool ProtectSections(const PeImage& file, BYTE* copy)
{
    DWORD previous = 0;
    if (!::VirtualProtect(copy, file.SizeOfHeaders(), PAGE_READONLY, &previous))
        return false;
    for (const IMAGE_SECTION_HEADER& section : file.Sections()) {
        const DWORD span = std::max(section.Misc.VirtualSize, section.SizeOfRawData);
        if (span != 0 && !::VirtualProtect(copy + section.VirtualAddress, span, ProtectionOf(section), &previous))
            return false;
    }
    return true;
}

// The exports that lead to code, by address, and of one address the Nt
// name before the Zw one: a difference is named after the function that
// holds it.
std::vector<PeImage::Export> FunctionsByAddress(const PeImage& file)
{
    std::vector<PeImage::Export> functions = file.Exports();
    functions.erase(std::remove_if(functions.begin(), functions.end(),
                                   [&](const PeImage::Export& candidate) {
                                       return candidate.forwarded || !file.IsExecutable(candidate.rva);
                                   }),
                    functions.end());
    std::sort(functions.begin(), functions.end(), [](const PeImage::Export& left, const PeImage::Export& right) {
        return left.rva != right.rva ? left.rva < right.rva : left.name < right.name;
    });
    return functions;
}

// Records the function of the copy that holds rva, and where its start
// leads; answers where the next function begins.
size_t RecordDifference(const std::vector<PeImage::Export>& functions, const BYTE* copy, DWORD rva,
                        std::vector<HookFinding>& found)
{
    const auto after = [](DWORD value, const PeImage::Export& function) { return value < function.rva; };
    const auto next = std::upper_bound(functions.begin(), functions.end(), rva, after);
    std::wstring name = FormatText(L"ntdll.dll+0x%lX", static_cast<unsigned long>(rva));
    const BYTE* start = copy + rva;
    if (next != functions.begin()) {
        const auto holder = std::lower_bound(
            functions.begin(), next, (next - 1)->rva,
            [](const PeImage::Export& function, DWORD value) { return function.rva < value; });
        name = L"ntdll!" + WidenedAscii(holder->name);
        start = copy + holder->rva;
    }
    found.push_back({name, DescribeJumpTarget(FinalTarget(start), L": its code differs from its file")});
    return next != functions.end() ? next->rva : SIZE_MAX;
}

// Whether the loader keeps a section as the file holds it: its code, and
// what it only reads. Written data (the transition slots among it) is the
// process's own, and the loader discards relocations and debug data.
bool KeptAsTheFileHoldsIt(const IMAGE_SECTION_HEADER& section)
{
    const DWORD kind = section.Characteristics;
    return (kind & IMAGE_SCN_MEM_DISCARDABLE) == 0 &&
           ((kind & IMAGE_SCN_MEM_EXECUTE) != 0 || (kind & IMAGE_SCN_MEM_WRITE) == 0);
}

// Each function of the copy whose code or read-only data is no longer the
// file's, relocated for the copy's base, but for the slots the copy was
// handed its transitions in. Every such section is compared whole: a patch
// anywhere in the copy is found, not only at the start of a function, and
// so is an export that leads elsewhere.
void FindDifferences(const PeImage& file, const BYTE* copy, const std::vector<CodeRange>& handedOver,
                     std::vector<HookFinding>& found)
{
    const std::vector<PeImage::Relocation> relocations = file.Relocations();
    const ULONGLONG distance = reinterpret_cast<ULONG_PTR>(copy) - file.ImageBase();
    std::vector<PeImage::Export> functions; // read at the first difference: a clean copy has none
    for (const IMAGE_SECTION_HEADER& section : file.Sections()) {
        const DWORD length = PeImage::FileBytesOf(section);
        const BYTE* clean = file.At(section.VirtualAddress, length);
        if (!KeptAsTheFileHoldsIt(section) || length == 0 || clean == nullptr)
            continue;
        const BYTE* own = copy + section.VirtualAddress;
        for (size_t at = 0; at < length;) {
            at += FirstDifference(own + at, clean + at, length - at, static_cast<DWORD>(section.VirtualAddress + at),
                                  relocations, distance);
            const DWORD rva = static_cast<DWORD>(section.VirtualAddress + at);
            const auto ours = std::find_if(handedOver.begin(), handedOver.end(), [&](const CodeRange& slot) {
                return rva >= slot.rva && rva - slot.rva < slot.length;
            });
            if (at < length && ours != handedOver.end()) {
                at = ours->rva + ours->length - section.VirtualAddress;
                continue;
            }
            if (at < length && functions.empty())
                functions = FunctionsByAddress(file);
            if (at < length)
                at = std::max<size_t>(at + 1, RecordDifference(functions, copy, static_cast<DWORD>(section.VirtualAddress + at),
                                                       found) - section.VirtualAddress);
        }
    }
}

// A 32-bit process on 64-bit Windows, as the system tells through the
// copy: it has a 32-bit PEB of WoW64's. Windows 2000 knows no such class and
// answers an error: no WoW64 there.
bool Wow64AsTheSystemTells()
{
#if defined(_WIN64)
    return false;
#else
    ULONG_PTR wow64Peb = 0;
    return AskWow64Peb(CurrentProcessNative(), wow64Peb) && wow64Peb != 0;
#endif
}

// The system's ntdll.dll of this process's width, by its native name: the
// Windows folder as the shared user data holds it (which no function of the
// process hands over), its 32-bit system folder under WoW64.
std::wstring SystemNtdllNativeName()
{
    return L"\\??\\" + SharedSystemRoot() + (RunsUnderWow64() ? L"\\SysWOW64\\ntdll.dll" : L"\\System32\\ntdll.dll");
}

std::wstring Described(const std::vector<HookFinding>& found)
{
    std::wstring text;
    for (const HookFinding& difference : found)
        text += (text.empty() ? L"" : L"; ") + difference.function + L" is hooked" + difference.description;
    return text;
}

const wchar_t kNotTrusted[] = L"The private copy of ntdll.dll cannot be trusted: ";
const wchar_t kNoProcedures[] = L"Couldn't get procedures addresses from ntdll.dll";

} // namespace

void ForgetNativeFunctions()
{
    for (const NativeEntry& entry : kNativeEntries)
        *entry.function = nullptr;
}

bool NativeFunctionsResolved()
{
    return std::all_of(std::begin(kNativeEntries), std::end(kNativeEntries), [](const NativeEntry& entry) {
        return *entry.function != nullptr || IsOptionalNativeFunction(entry.name);
    });
}

// Windows 2000 has no NtSuspendProcess nor NtResumeProcess: the sweep then
// ends the trojan's programs without suspending them first.
bool IsOptionalNativeFunction(const char* name)
{
    return std::strcmp(name, "NtSuspendProcess") == 0 || std::strcmp(name, "NtResumeProcess") == 0;
}

bool NativeFunctionServed(const char* name)
{
    return std::any_of(std::begin(kNativeEntries), std::end(kNativeEntries), [&](const NativeEntry& entry) {
        return std::strcmp(entry.name, name) == 0 && *entry.function != nullptr;
    });
}

std::vector<const char*> NativeFunctionNames()
{
    std::vector<const char*> names;
    for (const NativeEntry& entry : kNativeEntries)
        names.push_back(entry.name);
    return names;
}

std::wstring TempDirectory()
{
    wchar_t directory[MAX_PATH] = L"";
    ::GetTempPathW(MAX_PATH, directory);
    return directory;
}

std::wstring MakeUniqueTempFileName(const std::wstring& directory)
{
    // Without a folder the copy would land in the current folder; refuse.
    if (directory.empty())
        return std::wstring();
    std::wstring prefix = directory;
    if (prefix.back() != L'\\' && prefix.back() != L'/')
        prefix += L'\\';

    const unsigned long long now = static_cast<unsigned long long>(::_time64(nullptr));
    for (int candidate = 0; candidate < kNameCandidates; ++candidate) {
        const std::wstring path = prefix + FormatText(L"%016I64X.tmp", now + static_cast<unsigned long long>(candidate));
        if (::GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES)
            return path;
    }
    return std::wstring();
}

PrivateLibrary::~PrivateLibrary()
{
    // The copy must be unloaded before its file can go; one whose entry the
    // process's end keeps stays mapped for it (it is memory of its own, no
    // view of the file).
    const auto* copy = static_cast<const BYTE*>(copyImage.get());
    const auto* end = reinterpret_cast<const BYTE*>(EndOfProcessNative());
    if (copy != nullptr && end >= copy && end < copy + static_cast<size_t>(copyImageSize))
        copyImage.release();
    Unload();
    if (tempCopyPath.empty())
        return;
    ::SetFileAttributesW(tempCopyPath.c_str(), FILE_ATTRIBUTE_NORMAL);
    if (!::DeleteFileW(tempCopyPath.c_str()))
        ::MoveFileExW(tempCopyPath.c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT);
}

// The entry points point into the copy: they go with it.
void PrivateLibrary::Unload()
{
    const auto* copy = static_cast<const BYTE*>(copyImage.get());
    const auto* end = reinterpret_cast<const BYTE*>(EndOfProcessNative());
    if (copy != nullptr && end >= copy && end < copy + static_cast<size_t>(copyImageSize))
        KeepEndOfProcess(nullptr);
    systemFile.clear();
    entryRvas.clear();
    runningCode.clear();
    runningBytes.clear();
    transitions.clear();
    transitionFindings.clear();
    ForgetUserSidNative();
    if (copyImage)
        ForgetNativeFunctions();
    copyImage.reset();
}

std::wstring PrivateLibrary::Prepare(std::vector<HookFinding>& differences)
{
    differences.clear();
    const std::wstring source = SystemFilePath(L"ntdll.dll");
    tempCopyPath = MakeUniqueTempFileName(TempDirectory());
    if (!::CopyFileW(source.c_str(), tempCopyPath.c_str(), FALSE))
        return L"Couldn't copy [" + source + L"] to [" + tempCopyPath + L"]";

    // The copy is mapped from its file's bytes as this program read them;
    // the file is needed no more once the system's own has been read.
    Unload();
    {
        const std::wstring notLoaded = L"Couldn't load ntdll.dll from [" + tempCopyPath + L"]";
        const platform::UniqueFileHandle copyFile = OpenImageFile(tempCopyPath);
        const ImageFileView view(copyFile.get());
        const PeImage file = view.Image();
        if (!file.Valid() || file.Machine() != kOwnMachine)
            return notLoaded;
        copyImage = MapImageCopy(file);
        copyImageSize = file.SizeOfImage();
        if (!copyImage || !ProtectSections(file, static_cast<BYTE*>(copyImage.get())))
            return notLoaded;
        const std::wstring problem = Bootstrap(file, static_cast<BYTE*>(copyImage.get()));
        if (!problem.empty()) {
            ForgetNativeFunctions();
            return problem;
        }
    }
    const std::wstring name = SystemNtdllNativeName();
    if (!ReadImageFileNative(name, kLargestSystemFile, systemFile)) {
        ForgetNativeFunctions();
        return L"The system's ntdll.dll cannot be read through the private copy: [" + name + L"]";
    }
    const PeImage system(systemFile.data(), systemFile.size(), PeImage::FileLayout);
    std::wstring problem = MatchesTheSystemsFile(system, static_cast<const BYTE*>(copyImage.get()));
    if (problem.empty())
        problem = ProveTransitions(system, differences);
    // Which keys exist, which view a name means and where the stubs leave
    // the copy all follow from it: a denial would leave the 64-bit keys
    // unread.
    if (problem.empty() && Wow64AsTheSystemTells() != RunsUnderWow64())
        problem = L"IsWow64Process answers otherwise than the system about this process running under WoW64: "
                  L"the keys of 64-bit Windows cannot be told";
    if (!problem.empty()) {
        systemFile.clear();
        ForgetNativeFunctions();
        return problem;
    }
    RecordWhatRuns(system);
    // The user's SID, between this proof and the next.
    ReadUserSidNative();
    problem = Verify(differences);
    if (problem.empty() && EndOfProcessArmed())
        KeepEndOfProcess(g_ntTerminateProcess);
    return problem;
}

// Before the system's file is read, the copy is what its own file made it:
// the process's transitions are handed over (its stubs would jump to 0
// without them), and the few functions that read that file must be system
// calls of a known shape.
std::wstring PrivateLibrary::Bootstrap(const PeImage& file, BYTE* copy)
{
    wine = IsWinesNtdll(file);
    KnowTheSystemIsWine(wine);
    release = RunningRelease();
    const std::wstring unprovable = UnprovableProblem(release);
    if (!unprovable.empty())
        return kNoProcedures + std::wstring(L": ") + unprovable;
    for (const SystemCallTransition& transition : OwnSystemCallTransitions(FactsOf(release), file)) {
        const char* exportName = TransitionExport(transition.transition);
        const DWORD rva = exportName != nullptr ? file.ExportRva(exportName) : 0;
        if (rva == 0 || rva > file.SizeOfImage() - sizeof(void*))
            continue;
        void* value = nullptr;
        std::memcpy(&value, transition.slot, sizeof(value));
        DWORD previous = 0;
        if (!::VirtualProtect(copy + rva, sizeof(value), PAGE_READWRITE, &previous))
            return kNoProcedures;
        std::memcpy(copy + rva, &value, sizeof(value));
        ::VirtualProtect(copy + rva, sizeof(value), previous, &previous);
        transitions.push_back({transition.transition, reinterpret_cast<void* const*>(copy + rva), value, {}});
    }
    for (const NativeEntry& entry : kNativeEntries) {
        *entry.function = const_cast<BYTE*>(CodeOf(file, copy, entry.name));
        if (*entry.function == nullptr && !IsOptionalNativeFunction(entry.name))
            return kNoProcedures;
    }
    const StubPlaces places = PlacesOf(file, copy);
    std::wstring problems;
    for (const char* name : NativeFunctionNames()) {
        const std::wstring problem = IsProvenByShape(name) ? StaticProblem(file, copy, places, name) : std::wstring();
        problems += (problems.empty() || problem.empty() ? L"" : L"; ") + problem;
    }
    if (problems.empty())
        return std::wstring();
    return kNotTrusted + problems + L" (on " + ReleaseText(release) + L")";
}

// Once the functions that read it are proven, the copy reads the system's
// own ntdll.dll itself, and all it keeps as the file holds it must be that
// file's: a copied file or a view that was forged (a jump written in, a
// call number swapped for another's, an export led elsewhere) shows here.
// Wine's copy and the system's Wine agree, or neither is.
std::wstring PrivateLibrary::MatchesTheSystemsFile(const PeImage& system, const BYTE* copy)
{
    const std::wstring name = SystemNtdllNativeName();
    std::vector<HookFinding> found;
    const bool fits = system.Valid() && system.Machine() == kOwnMachine && IsWinesNtdll(system) == wine;
    std::vector<CodeRange> handedOver;
    for (const ProvenTransition& transition : transitions)
        handedOver.push_back({static_cast<DWORD>(reinterpret_cast<const BYTE*>(transition.slot) - copy),
                              static_cast<DWORD>(sizeof(void*))});
    if (fits)
        FindDifferences(system, copy, handedOver, found);
    if (fits && found.empty()) {
        for (const NativeEntry& entry : kNativeEntries)
            entryRvas.push_back(system.ExportRva(entry.name));
        return std::wstring();
    }
    std::wstring differing;
    for (const HookFinding& difference : found)
        differing += (differing.empty() ? L"" : L", ") + difference.function;
    return L"The private copy of ntdll.dll is not the system's file as the copy itself reads it [" + name + L"]" +
           (differing.empty() ? std::wstring() : L": " + differing + L" differ");
}

// Where the copy's stubs leave it for the system must be the system's own
// way in: an image of its module (or Wine's host side), whose code is its
// file's. Each pointer that holds one is kept with what it held and the
// bytes it led to, for every proof after.
std::wstring PrivateLibrary::ProveTransitions(const PeImage& system, std::vector<HookFinding>& differences)
{
    std::vector<ProvenTransition> proven;
    for (const SystemCallTransition& transition : OwnSystemCallTransitions(FactsOf(release), system)) {
        const std::wstring name = WidenedAscii(TransitionName(transition.transition));
        // The exported ones as the copy holds them: handed over from the process.
        const auto own = std::find_if(transitions.begin(), transitions.end(), [&](const ProvenTransition& copied) {
            return copied.transition == transition.transition;
        });
        if (TransitionExport(transition.transition) != nullptr && own == transitions.end())
            continue;
        void* const* slot = own != transitions.end() ? own->slot : transition.slot;
        void* value = nullptr;
        if (!ReadMemoryNative(CurrentProcessNative(), slot, &value, sizeof(value))) {
            transitionFindings.push_back({name, L": it cannot be read"});
            continue;
        }
        // Null where the native stubs enter the kernel themselves and use none.
        if (value == nullptr)
            continue;
        const std::wstring problem = TransitionProblem(value, TransitionModule(transition.transition), wine);
        if (!problem.empty()) {
            transitionFindings.push_back({name, problem});
            continue;
        }
        MEMORY_BASIC_INFORMATION region;
        std::vector<BYTE> code(kTransitionBytes);
        const bool image = QueryRegionNative(CurrentProcessNative(), value, region) && region.Type == MEM_IMAGE;
        if (!image || !ReadMemoryNative(CurrentProcessNative(), value, code.data(), code.size()))
            code.clear();
        proven.push_back({transition.transition, slot, value, code});
    }
    if (!transitionFindings.empty()) {
        differences.insert(differences.end(), transitionFindings.begin(), transitionFindings.end());
        return kNoProcedures + std::wstring(L": ") + Described(transitionFindings) + L" (on " + ReleaseText(release) +
               L")";
    }
    transitions = std::move(proven);
    return std::wstring();
}

// What runs of the copy when its functions are called, and the bytes the
// system's file holds there, relocated for the copy: what each later proof
// compares, and no more. Taken from the file as the copy read it, never
// from the copy itself, which anything that ran since its proof may have
// patched.
void PrivateLibrary::RecordWhatRuns(const PeImage& system)
{
    const std::vector<PeImage::Relocation> relocations = system.Relocations();
    const std::vector<DWORD> starts = FunctionStarts(system);
    std::vector<CodeRange> ranges;
    for (const DWORD rva : entryRvas) {
        if (rva == 0)
            continue;
        const std::vector<CodeRange> running = CodeThatRuns(system, rva, starts, relocations);
        ranges.insert(ranges.end(), running.begin(), running.end());
    }
    const ULONGLONG distance = reinterpret_cast<ULONG_PTR>(copyImage.get()) - system.ImageBase();
    for (const CodeRange& range : Joined(ranges)) {
        const BYTE* clean = system.At(range.rva, range.length);
        if (clean == nullptr)
            continue;
        runningCode.push_back(range);
        const size_t at = runningBytes.size();
        runningBytes.insert(runningBytes.end(), clean, clean + range.length);
        // Each relocated slot as the copy must hold it.
        for (const PeImage::Relocation& relocation : relocations) {
            if (relocation.rva < range.rva || relocation.rva + relocation.size > range.rva + range.length)
                continue;
            ULONGLONG value = 0;
            std::memcpy(&value, &runningBytes[at + relocation.rva - range.rva], relocation.size);
            value += distance;
            std::memcpy(&runningBytes[at + relocation.rva - range.rva], &value, relocation.size);
        }
    }
}

// Nothing of the process runs here: the copy's own queries, then this
// program's comparisons with bytes it holds.
std::wstring PrivateLibrary::Verify(std::vector<HookFinding>& found)
{
    found.clear();
    const auto* copy = static_cast<const BYTE*>(copyImage.get());
    if (copy == nullptr || runningCode.empty()) {
        ForgetNativeFunctions();
        return L"The private copy of ntdll.dll cannot be verified: it was never proven";
    }
    for (size_t index = 0; index < std::size(kNativeEntries); ++index) {
        const DWORD rva = entryRvas[index];
        if (*kNativeEntries[index].function != (rva != 0 ? copy + rva : nullptr))
            found.push_back({L"ntdll!" + WidenedAscii(kNativeEntries[index].name),
                             L": its entry point no longer leads into the private copy"});
    }
    // Its code, where it can still be read.
    const BYTE* readableTo = nullptr;
    for (const CodeRange& range : runningCode) {
        MEMORY_BASIC_INFORMATION region;
        while (readableTo < copy + range.rva + range.length) {
            const BYTE* at = std::max(readableTo, copy + range.rva);
            if (!QueryRegionNative(CurrentProcessNative(), at, region) || region.State != MEM_COMMIT ||
                (region.Protect & (PAGE_NOACCESS | PAGE_GUARD)) != 0) {
                ForgetNativeFunctions();
                return kNotTrusted + std::wstring(L"its code can no longer be read");
            }
            readableTo = static_cast<const BYTE*>(region.BaseAddress) + region.RegionSize;
        }
    }
    const BYTE* expected = runningBytes.data();
    std::vector<PeImage::Export> functions; // read at the first difference
    for (const CodeRange& range : runningCode) {
        const auto differs = std::mismatch(copy + range.rva, copy + range.rva + range.length, expected).first;
        if (differs != copy + range.rva + range.length) {
            const PeImage system(systemFile.data(), systemFile.size(), PeImage::FileLayout);
            if (functions.empty())
                functions = FunctionsByAddress(system);
            RecordDifference(functions, copy, static_cast<DWORD>(differs - copy), found);
        }
        expected += range.length;
    }
    for (const ProvenTransition& transition : transitions) {
        void* value = nullptr;
        std::vector<BYTE> code(transition.code.size());
        const std::wstring name = WidenedAscii(TransitionName(transition.transition));
        if (!ReadMemoryNative(CurrentProcessNative(), transition.slot, &value, sizeof(value)))
            found.push_back({name, L": it cannot be read"});
        else if (value != transition.value)
            found.push_back({name, DescribeJumpTarget(static_cast<const BYTE*>(value))});
        else if (!code.empty() && (!ReadMemoryNative(CurrentProcessNative(), value, code.data(), code.size()) ||
                                   code != transition.code))
            found.push_back({name, L": the code it leads to is no longer what it was"});
    }
    if (found.empty())
        return std::wstring();
    ForgetNativeFunctions();
    return kNotTrusted + Described(found);
}

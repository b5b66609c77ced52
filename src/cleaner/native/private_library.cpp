#include "cleaner/native/private_library.h"

#include "cleaner/native/native_process.h"
#include "cleaner/native/native_registry.h"
#include "cleaner/native/pe_image.h"
#include "cleaner/native/stub_shapes.h"
#include "platform/system_utilities.h"
#include "platform/text_format.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <cwchar>
#include <type_traits>
#include <vector>

NtOpenKeyFunction g_ntOpenKey = nullptr;
NtCloseFunction g_ntClose = nullptr;
NtQueryKeyFunction g_ntQueryKey = nullptr;
NtDeleteValueKeyFunction g_ntDeleteValueKey = nullptr;
NtEnumerateValueKeyFunction g_ntEnumerateValueKey = nullptr;
NtQueryValueKeyFunction g_ntQueryValueKey = nullptr;
NtSetValueKeyFunction g_ntSetValueKey = nullptr;
NtSetInformationFileFunction g_ntSetInformationFile = nullptr;
NtQueryInformationProcessFunction g_ntQueryInformationProcess = nullptr;
NtOpenProcessTokenFunction g_ntOpenProcessToken = nullptr;
NtQueryInformationTokenFunction g_ntQueryInformationToken = nullptr;
NtQuerySystemInformationFunction g_ntQuerySystemInformation = nullptr;
NtOpenProcessFunction g_ntOpenProcess = nullptr;
NtReadVirtualMemoryFunction g_ntReadVirtualMemory = nullptr;
NtQueryVirtualMemoryFunction g_ntQueryVirtualMemory = nullptr;
NtSuspendProcessFunction g_ntSuspendProcess = nullptr;
NtSuspendProcessFunction g_ntResumeProcess = nullptr;
NtTerminateProcessFunction g_ntTerminateProcess = nullptr;
NtOpenFileFunction g_ntOpenFile = nullptr;
NtReadFileFunction g_ntReadFile = nullptr;

namespace {

constexpr int kNameCandidates = 1000;
// Larger than any system's ntdll.dll (Wine's, with its debug sections, is
// a few MB).
constexpr size_t kLargestSystemFile = 64 * 1024 * 1024;
#if defined(_WIN64)
constexpr WORD kOwnMachine = IMAGE_FILE_MACHINE_AMD64;
#else
constexpr WORD kOwnMachine = IMAGE_FILE_MACHINE_I386;
#endif

// Calls visit with each entry point's export name and the variable that
// holds it; true when every call answers true.
template <typename Visit>
bool EveryNativeFunction(Visit visit)
{
    bool all = visit("NtOpenKey", g_ntOpenKey);
    all = visit("NtClose", g_ntClose) && all;
    all = visit("NtQueryKey", g_ntQueryKey) && all;
    all = visit("NtDeleteValueKey", g_ntDeleteValueKey) && all;
    all = visit("NtEnumerateValueKey", g_ntEnumerateValueKey) && all;
    all = visit("NtQueryValueKey", g_ntQueryValueKey) && all;
    all = visit("NtSetValueKey", g_ntSetValueKey) && all;
    all = visit("NtSetInformationFile", g_ntSetInformationFile) && all;
    all = visit("NtQueryInformationProcess", g_ntQueryInformationProcess) && all;
    all = visit("NtOpenProcessToken", g_ntOpenProcessToken) && all;
    all = visit("NtQueryInformationToken", g_ntQueryInformationToken) && all;
    all = visit("NtQuerySystemInformation", g_ntQuerySystemInformation) && all;
    all = visit("NtOpenProcess", g_ntOpenProcess) && all;
    all = visit("NtReadVirtualMemory", g_ntReadVirtualMemory) && all;
    all = visit("NtQueryVirtualMemory", g_ntQueryVirtualMemory) && all;
    all = visit("NtSuspendProcess", g_ntSuspendProcess) && all;
    all = visit("NtResumeProcess", g_ntResumeProcess) && all;
    all = visit("NtOpenFile", g_ntOpenFile) && all;
    all = visit("NtReadFile", g_ntReadFile) && all;
    return visit("NtTerminateProcess", g_ntTerminateProcess) && all;
}

// Windows 2000 has no NtSuspendProcess nor NtResumeProcess: the sweep then
// ends the trojan's programs without suspending them first.
bool IsOptional(const char* name)
{
    return std::strcmp(name, "NtSuspendProcess") == 0 || std::strcmp(name, "NtResumeProcess") == 0;
}

// The copy's slot of an exported transition pointer; null when the file
// exports none of that name inside the image.
BYTE* TransitionSlotOf(const PeImage& file, BYTE* copy, const char* name)
{
    const DWORD rva = file.ExportRva(name);
    return rva != 0 && rva <= file.SizeOfImage() - sizeof(void*) ? copy + rva : nullptr;
}

// An entry point of the copy, by its export in the file: never another
// module's, never outside the copy's code.
const BYTE* CodeOf(const PeImage& file, const BYTE* copy, const char* name)
{
    const DWORD rva = file.ExportRva(name);
    return rva != 0 && file.IsExecutable(rva) ? copy + rva : nullptr;
}

// Lays the file's headers and sections out as the loader would, at a place
// of this program's own, relocated for it. No loader function runs: a hook
// on the loader never sees the copy being made.
platform::UniqueVirtualMemory MapImage(const PeImage& file)
{
    platform::UniqueVirtualMemory mapping(
        ::VirtualAlloc(nullptr, file.SizeOfImage(), MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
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

// Where the native stubs do not enter the kernel themselves (WoW64 on 64-bit
// Windows, Wine), they jump through an exported pointer that the loader
// fills in only in the process's own ntdll.dll. In the copy it is null: hand
// the copy the process's value before anything calls into it, unless it
// leads out of the system's code, where a hook would see every call.
bool CopySystemCallTransitions(const PeImage& file, BYTE* copy)
{
    SystemCallTransition transitions[kSystemCallTransitions];
    FindSystemCallTransitions(transitions);
    for (const SystemCallTransition& own : transitions) {
        BYTE* const theirs = own.exportName != nullptr ? TransitionSlotOf(file, copy, own.exportName) : nullptr;
        if (own.slot == nullptr || theirs == nullptr)
            continue;
        void* const target = *own.slot; // read once: what is checked is what the copy gets
        if (!IsSystemTransition(target, own.module))
            return false;
        std::memcpy(theirs, &target, sizeof(target));
    }
    return true;
}

std::wstring AsWide(const std::string& text)
{
    return std::wstring(text.begin(), text.end());
}

std::wstring AsWide(const char* text)
{
    return AsWide(std::string(text));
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
        name = L"ntdll!" + AsWide(holder->name);
        start = copy + holder->rva;
    }
    found.push_back({name, DescribeJumpTarget(FinalTarget(start), L": its code differs from its file")});
    return next != functions.end() ? next->rva : SIZE_MAX;
}

// Each function of the copy whose code is no longer its file's, relocated
// for the copy's base. Every code section is compared whole: a patch
// anywhere in the copy is found, not only at the start of a function.
void FindCodeDifferences(const PeImage& file, const BYTE* copy, std::vector<HookFinding>& found)
{
    const std::vector<PeImage::Relocation> relocations = file.Relocations();
    const ULONGLONG distance = reinterpret_cast<ULONG_PTR>(copy) - file.ImageBase();
    std::vector<PeImage::Export> functions; // read at the first difference: a clean copy has none
    for (const IMAGE_SECTION_HEADER& section : file.Sections()) {
        const DWORD length = PeImage::FileBytesOf(section);
        const BYTE* clean = file.At(section.VirtualAddress, length);
        if ((section.Characteristics & IMAGE_SCN_MEM_EXECUTE) == 0 || length == 0 || clean == nullptr)
            continue;
        const BYTE* own = copy + section.VirtualAddress;
        if (ReadableLength(own, length) < length) {
            found.push_back({L"ntdll.dll", L": the private copy's code can no longer be read"});
            continue;
        }
        for (size_t at = 0; at < length;) {
            at += FirstDifference(own + at, clean + at, length - at, static_cast<DWORD>(section.VirtualAddress + at),
                                  relocations, distance);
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
    return g_ntQueryInformationProcess(CurrentProcessNative(), kProcessWow64Information, &wow64Peb, sizeof(wow64Peb),
                                       nullptr) == kStatusSuccess &&
           wow64Peb != 0;
#endif
}

// The copy's own places that its stubs may lead to.
StubPlaces PlacesOf(const PeImage& file, BYTE* copy)
{
    StubPlaces places;
    places.image = copy;
    places.size = file.SizeOfImage();
    SystemCallTransition transitions[kSystemCallTransitions];
    FindSystemCallTransitions(transitions);
    for (const SystemCallTransition& transition : transitions) {
        if (const BYTE* slot = transition.exportName != nullptr ? TransitionSlotOf(file, copy, transition.exportName)
                                                                : nullptr)
            places.transitionSlots.push_back(slot);
    }
    return places;
}

// Each entry point that is no system-call stub of a known shape, with its
// bytes: what a patch would look like, whatever the file read back says.
std::wstring UnknownStubShapes(const PeImage& file, BYTE* copy)
{
    const StubPlaces places = PlacesOf(file, copy);
    std::wstring unknown;
    EveryNativeFunction([&](const char* name, auto&) {
        const BYTE* entry = CodeOf(file, copy, name);
        if (entry != nullptr && StubShapeOf(entry, places) == nullptr)
            unknown += std::wstring(unknown.empty() ? L"" : L"; ") + L"ntdll!" + AsWide(name) +
                       L" is no system-call stub of a shape this program knows: " + StubBytes(entry, places);
        return true;
    });
    return unknown;
}

constexpr NTSTATUS kStatusEndOfFile = static_cast<NTSTATUS>(0xC0000011);
constexpr ULONG kSynchronousNonDirectory = 0x20 | 0x40; // FILE_SYNCHRONOUS_IO_NONALERT | FILE_NON_DIRECTORY_FILE
constexpr ULONG kReadPiece = 64 * 1024;
constexpr ULONG_PTR kSharedSystemRoot = 0x7FFE0030; // KUSER_SHARED_DATA.NtSystemRoot, 260 characters

// The whole of a file, by its native name (\??\C:\...), read through the
// copy; false when it cannot be read whole or is larger than most.
bool ReadFileNative(const std::wstring& nativeName, size_t most, std::vector<unsigned char>& bytes)
{
    UNICODE_STRING name = CountedName(nativeName);
    OBJECT_ATTRIBUTES attributes = {};
    attributes.Length = sizeof(attributes);
    attributes.ObjectName = &name;
    attributes.Attributes = OBJ_CASE_INSENSITIVE;
    IO_STATUS_BLOCK done = {};
    HANDLE file = nullptr;
    if (g_ntOpenFile(&file, FILE_READ_DATA | SYNCHRONIZE, &attributes, &done, FILE_SHARE_READ | FILE_SHARE_DELETE,
                     kSynchronousNonDirectory) != kStatusSuccess)
        return false;
    const UniqueNativeHandle owner(file);
    bytes.clear();
    for (;;) {
        if (bytes.size() >= most)
            return false;
        const size_t at = bytes.size();
        bytes.resize(at + kReadPiece);
        LARGE_INTEGER offset;
        offset.QuadPart = static_cast<LONGLONG>(at);
        done = {};
        const NTSTATUS status =
            g_ntReadFile(file, nullptr, nullptr, nullptr, &done, bytes.data() + at, kReadPiece, &offset, nullptr);
        const size_t read = status == kStatusSuccess ? std::min<size_t>(done.Information, kReadPiece) : 0;
        bytes.resize(at + read);
        if (status == kStatusEndOfFile || (status == kStatusSuccess && read == 0))
            return true;
        if (status != kStatusSuccess)
            return false;
    }
}

// The system's ntdll.dll of this process's width, by its native name: the
// Windows folder as the shared user data holds it (which no function of the
// process hands over), its 32-bit system folder under WoW64.
std::wstring SystemNtdllNativeName()
{
    const auto* shared = reinterpret_cast<const wchar_t*>(kSharedSystemRoot);
    const std::wstring root(shared, std::find(shared, shared + MAX_PATH, L'\0'));
    return L"\\??\\" + root + (RunsUnderWow64() ? L"\\SysWOW64\\ntdll.dll" : L"\\System32\\ntdll.dll");
}

std::wstring TempDirectory()
{
    wchar_t directory[MAX_PATH] = L"";
    ::GetTempPathW(MAX_PATH, directory);
    return directory;
}

} // namespace

void ForgetNativeFunctions()
{
    EveryNativeFunction([](const char*, auto& function) {
        function = nullptr;
        return true;
    });
}

bool NativeFunctionsResolved()
{
    return EveryNativeFunction([](const char* name, auto& function) { return function != nullptr || IsOptional(name); });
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
    // The copy must be unloaded before its file can go.
    Release();
    if (tempCopyPath.empty())
        return;
    ::SetFileAttributesW(tempCopyPath.c_str(), FILE_ATTRIBUTE_NORMAL);
    if (!::DeleteFileW(tempCopyPath.c_str()))
        ::MoveFileExW(tempCopyPath.c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT);
}

// The entry points point into the copy: they go with it, and its file is
// let go only then.
void PrivateLibrary::Release()
{
    systemFile.clear();
    if (copyImage)
        ForgetNativeFunctions();
    copyImage.reset();
    copyFile.reset();
}

std::wstring PrivateLibrary::Prepare(std::vector<HookFinding>& differences)
{
    const std::wstring source = SystemFilePath(L"ntdll.dll");
    tempCopyPath = MakeUniqueTempFileName(TempDirectory());
    if (!::CopyFileW(source.c_str(), tempCopyPath.c_str(), FALSE))
        return L"Couldn't copy [" + source + L"] to [" + tempCopyPath + L"]";

    // The copy is mapped from its file's bytes as this program read them,
    // and the file stays open, unwritable, for the checks to read again.
    Release();
    const std::wstring notLoaded = L"Couldn't load ntdll.dll from [" + tempCopyPath + L"]";
    copyFile = OpenImageFile(tempCopyPath);
    const ImageFileView view(copyFile.get());
    const PeImage file = view.Image();
    if (!file.Valid() || file.Machine() != kOwnMachine)
        return notLoaded;
    copyImage = MapImage(file);
    if (!copyImage)
        return notLoaded;

    auto* copy = static_cast<BYTE*>(copyImage.get());
    // Unbridged stubs would jump to 0, hooked ones to the hook: then no entry
    // point counts as resolved.
    if (!CopySystemCallTransitions(file, copy))
        return L"Couldn't get procedures addresses from ntdll.dll";
    if (!ProtectSections(file, copy))
        return notLoaded;
    if (!EveryNativeFunction([&](const char* name, auto& function) {
            function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(CodeOf(file, copy, name));
            return function != nullptr || IsOptional(name);
        })) {
        ForgetNativeFunctions();
        return L"Couldn't get procedures addresses from ntdll.dll";
    }
    // Which keys exist, which view a name means and where the stubs leave
    // the copy all follow from it: a denial would leave the 64-bit keys
    // unread.
    if (Wow64AsTheSystemTells() != RunsUnderWow64()) {
        ForgetNativeFunctions();
        return L"IsWow64Process answers otherwise than the system about this process running under WoW64: "
               L"the keys of 64-bit Windows cannot be told";
    }
    const std::wstring problem = Verify(differences);
    return problem.empty() ? MatchesTheSystemsFile(file, copy) : problem;
}

// Once its stubs are proven, the copy reads the system's own ntdll.dll
// itself, and its code must be that file's: a copied file or a view that
// was forged with stubs of a known shape (a call number swapped for
// another's, which answers "no more values") shows here.
std::wstring PrivateLibrary::MatchesTheSystemsFile(const PeImage& file, const BYTE* copy)
{
    std::vector<unsigned char> bytes;
    const std::wstring name = SystemNtdllNativeName();
    if (!ReadFileNative(name, kLargestSystemFile, bytes)) {
        ForgetNativeFunctions();
        return L"The system's ntdll.dll cannot be read through the private copy: [" + name + L"]";
    }
    const PeImage system(bytes.data(), bytes.size(), PeImage::FileLayout);
    std::vector<HookFinding> found;
    if (system.Valid() && system.SizeOfImage() == file.SizeOfImage())
        FindCodeDifferences(system, copy, found);
    if (system.Valid() && system.SizeOfImage() == file.SizeOfImage() && found.empty()) {
        systemFile = std::move(bytes);
        return std::wstring();
    }
    ForgetNativeFunctions();
    std::wstring differing;
    for (const HookFinding& difference : found)
        differing += (differing.empty() ? L"" : L", ") + difference.function;
    return L"The private copy of ntdll.dll is not the system's file as the copy itself reads it [" + name + L"]" +
           (differing.empty() ? std::wstring() : L": " + differing + L" differ");
}

// The copy serves only while it is what its file holds: its code, the
// entry points taken from it, and where its stubs leave it for the system.
// Anything else in the process may have been patched since it was made.
std::wstring PrivateLibrary::Verify(std::vector<HookFinding>& found)
{
    found.clear();
    const ImageFileView view(copyFile.get());
    const PeImage file = view.Image();
    if (!copyImage || !file.Valid()) {
        ForgetNativeFunctions();
        return L"The private copy of ntdll.dll cannot be verified: its file [" + tempCopyPath + L"] cannot be read";
    }
    auto* copy = static_cast<BYTE*>(copyImage.get());
    FindCodeDifferences(file, copy, found);
    EveryNativeFunction([&](const char* name, auto& function) {
        if (reinterpret_cast<const BYTE*>(function) != CodeOf(file, copy, name))
            found.push_back({L"ntdll!" + AsWide(name), L": its entry point no longer leads into the private copy"});
        return true;
    });
    SystemCallTransition transitions[kSystemCallTransitions];
    FindSystemCallTransitions(transitions);
    for (const SystemCallTransition& transition : transitions) {
        const BYTE* slot = transition.exportName != nullptr ? TransitionSlotOf(file, copy, transition.exportName)
                                                            : reinterpret_cast<const BYTE*>(transition.slot);
        void* target = nullptr;
        if (slot == nullptr || ReadableLength(slot, sizeof(target)) < sizeof(target))
            continue;
        std::memcpy(&target, slot, sizeof(target));
        const std::wstring problem = TransitionProblem(target, transition.module);
        if (!problem.empty())
            found.push_back({AsWide(transition.name), problem});
    }
    const std::wstring unknownShapes = UnknownStubShapes(file, copy);
    if (found.empty() && unknownShapes.empty())
        return std::wstring();
    ForgetNativeFunctions();
    std::wstring problems;
    for (const HookFinding& difference : found)
        problems += (problems.empty() ? L"" : L"; ") + difference.function + L" is hooked" + difference.description;
    problems += (problems.empty() || unknownShapes.empty() ? L"" : L"; ") + unknownShapes;
    return L"The private copy of ntdll.dll cannot be trusted: " + problems;
}

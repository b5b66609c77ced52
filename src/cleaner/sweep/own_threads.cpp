#include "cleaner/sweep/own_threads.h"

#include "cleaner/native/code_origin.h"
#include "cleaner/native/copy_proof.h"
#include "cleaner/native/native_file.h"
#include "cleaner/native/pe_image.h"

#include <winternl.h>

#include <algorithm>
#include <atomic>
#include <cstring>

namespace {

constexpr ACCESS_MASK kThreadAccess = THREAD_QUERY_INFORMATION | THREAD_SUSPEND_RESUME;
// How long a probe of the locks may take, and how often the threads are let
// go on and stopped again before the cleaner gives up.
constexpr DWORD kProbeMilliseconds = 500;
constexpr int kStops = 10;

// The ids of this process's threads, as the system lists them.
std::vector<DWORD> OwnThreadIds(DWORD processId)
{
    std::vector<ListedProcess> processes;
    ListProcessesNative(processes);
    const auto own = std::find_if(processes.begin(), processes.end(),
                                  [&](const ListedProcess& listed) { return listed.id == processId; });
    return own != processes.end() ? own->threads : std::vector<DWORD>();
}

// Whether code at start is the trojan's: memory of no file, or its file.
bool IsTheTrojans(ULONG_PTR start, const SystemFileNames& trojanFiles, std::wstring& module)
{
    MEMORY_BASIC_INFORMATION region = {};
    const auto* code = reinterpret_cast<const void*>(start);
    if (start == 0 || !QueryRegionNative(CurrentProcessNative(), code, region) || region.State != MEM_COMMIT)
        return false;
    if (region.Type == MEM_PRIVATE)
        return IsCodeOfNoFile(region);
    const std::wstring mapped = MappedFileNative(CurrentProcessNative(), code);
    module = DosPathOfNative(mapped);
    return trojanFiles.Holds(mapped);
}

// Takes the process heap's lock and the loader's, as the cleaner's own code
// will, on a thread of its own: what a stopped thread holds, it waits for.
// Those threads are the cleaner's own: never stopped.
std::atomic<bool> g_probed{false};
std::vector<DWORD> g_probes;

DWORD WINAPI ProbeLocks(void*)
{
    ::HeapFree(::GetProcessHeap(), 0, ::HeapAlloc(::GetProcessHeap(), 0, 64));
    ::GetModuleHandleW(L"kernel32.dll");
    g_probed = true;
    return 0;
}

bool LocksAreFree()
{
    g_probed = false;
    DWORD id = 0;
    const HANDLE probe = ::CreateThread(nullptr, 0, &ProbeLocks, nullptr, 0, &id);
    if (probe == nullptr)
        return false;
    g_probes.push_back(id);
    ::CloseHandle(probe);
    for (DWORD waited = 0; !g_probed && waited < kProbeMilliseconds; waited += 10)
        WaitNative(10);
    return g_probed;
}

void SuspendAll(const std::vector<UniqueNativeHandle>& handles, std::vector<ForeignThread>& threads)
{
    for (size_t index = 0; index < handles.size(); ++index)
        threads[index].stopped = handles[index] && g_ntSuspendThread(handles[index].get(), nullptr) == kStatusSuccess;
}

void ResumeAll(const std::vector<UniqueNativeHandle>& handles, std::vector<ForeignThread>& threads)
{
    for (size_t index = 0; index < handles.size(); ++index) {
        if (threads[index].stopped)
            g_ntResumeThread(handles[index].get(), nullptr);
        threads[index].stopped = false;
    }
}

// Differences closer together than a jump is long belong to one patch.
constexpr size_t kJoined = 16;
// A patch that its first differing byte does not begin is followed from
// the start of the function that holds it, when that lies this close.
constexpr DWORD kFunctionStartReach = 64;

// The bases of the images mapped in this process, as its regions show them.
std::vector<const BYTE*> OwnImages()
{
    std::vector<const BYTE*> bases;
    MEMORY_BASIC_INFORMATION region = {};
    for (const BYTE* address = nullptr; QueryRegionNative(CurrentProcessNative(), address, region);) {
        const auto* base = static_cast<const BYTE*>(region.AllocationBase);
        if (region.Type == MEM_IMAGE && std::find(bases.begin(), bases.end(), base) == bases.end())
            bases.push_back(base);
        const BYTE* next = static_cast<const BYTE*>(region.BaseAddress) + region.RegionSize;
        if (next <= address)
            break;
        address = next;
    }
    return bases;
}

// One module of this process and the file it was loaded from.
struct OwnModule {
    const BYTE* base;
    std::wstring file;
    const PeImage& image;
    std::vector<PeImage::Relocation> relocations;
    std::vector<DWORD> functionStarts;
    ULONGLONG distance;
};

// The file's bytes of [rva, rva + length) as the loader would have placed
// them here: each relocated slot that overlaps them moved by the distance
// between the bases. Empty when the file does not hold them.
std::vector<BYTE> RelocatedFileBytes(const OwnModule& module, DWORD rva, size_t length)
{
    const BYTE* clean = module.image.At(rva, length);
    if (clean == nullptr)
        return std::vector<BYTE>();
    std::vector<BYTE> bytes(clean, clean + length);
    for (const PeImage::Relocation& slot : module.relocations) {
        if (slot.rva + slot.size <= rva || slot.rva >= rva + length)
            continue;
        const BYTE* held = module.image.At(slot.rva, slot.size);
        if (held == nullptr)
            continue;
        ULONGLONG value = 0;
        std::memcpy(&value, held, slot.size);
        value += module.distance;
        BYTE moved[8];
        std::memcpy(moved, &value, sizeof(moved));
        for (DWORD at = 0; at < slot.size; ++at) {
            const DWORD byte = slot.rva + at;
            if (byte >= rva && byte < rva + length)
                bytes[byte - rva] = moved[at];
        }
    }
    return bytes;
}

// The start of the exported function that holds rva; 0 when none does.
DWORD FunctionHolding(const OwnModule& module, DWORD rva)
{
    const auto next = std::upper_bound(module.functionStarts.begin(), module.functionStarts.end(), rva);
    return next != module.functionStarts.begin() ? *(next - 1) : 0;
}

// Where the patch that differs from rva on leads, followed from there or
// from the start of the function that holds it, when that lies close;
// from says where it was followed from.
const BYTE* PatchTarget(const OwnModule& module, DWORD rva, DWORD function, DWORD& from)
{
    const MemoryReader read = [](const void* address, void* out, size_t size) {
        return ReadCommittedMemory(CurrentProcessNative(), address, out, size);
    };
    from = rva;
    if (function == 0 || rva - function >= kFunctionStartReach)
        return FinalTarget(module.base + rva, read);
    bool fromStart = false;
    const BYTE* target = ::PatchTarget(module.base + function, rva - function, read, &fromStart);
    if (fromStart)
        from = function;
    return target;
}

std::wstring ExportNameAt(const PeImage& image, DWORD rva)
{
    for (const PeImage::Export& entry : image.Exports()) {
        if (entry.rva == rva && !entry.forwarded)
            return std::wstring(entry.name.begin(), entry.name.end());
    }
    return std::wstring();
}

// Writes bytes over this process's code, through the copy: true when the
// code holds them afterwards.
bool WriteOwnCode(const BYTE* address, const std::vector<BYTE>& bytes)
{
    PVOID page = const_cast<BYTE*>(address);
    SIZE_T size = bytes.size();
    ULONG previous = 0;
    if (g_ntProtectVirtualMemory(CurrentProcessNative(), &page, &size, PAGE_EXECUTE_READWRITE, &previous) !=
        kStatusSuccess)
        return false;
    SIZE_T written = 0;
    g_ntWriteVirtualMemory(CurrentProcessNative(), const_cast<BYTE*>(address), bytes.data(), bytes.size(), &written);
    page = const_cast<BYTE*>(address);
    size = bytes.size();
    ULONG restored = 0;
    g_ntProtectVirtualMemory(CurrentProcessNative(), &page, &size, previous, &restored);
    std::vector<BYTE> now(bytes.size());
    return ReadMemoryNative(CurrentProcessNative(), address, now.data(), now.size()) && now == bytes;
}

// Where the stretch that differs from first on ends: differences closer
// than kJoined to each other belong to it.
size_t EndOfStretch(const std::vector<BYTE>& own, const std::vector<BYTE>& clean, size_t first)
{
    size_t end = first + 1;
    for (size_t at = end; at < own.size() && at < end + kJoined; ++at) {
        if (own[at] != clean[at])
            end = at + 1;
    }
    return end;
}

void UndoPatchesIn(const OwnModule& module, const SystemFileNames& trojanFiles, std::vector<OwnPatch>& found)
{
    const IMAGE_DATA_DIRECTORY imports = module.image.Directory(IMAGE_DIRECTORY_ENTRY_IAT);
    for (const IMAGE_SECTION_HEADER& section : module.image.Sections()) {
        const DWORD start = section.VirtualAddress;
        std::vector<BYTE> own(PeImage::FileBytesOf(section));
        if ((section.Characteristics & IMAGE_SCN_MEM_EXECUTE) == 0 || own.empty() ||
            !ReadMemoryNative(CurrentProcessNative(), module.base + start, own.data(), own.size()))
            continue;
        // The whole section as the loader placed it: a patch over a
        // relocated slot is told and undone byte by byte.
        const std::vector<BYTE> clean = RelocatedFileBytes(module, start, own.size());
        if (clean.size() != own.size())
            continue;
        for (size_t first = 0; first < own.size();) {
            first = static_cast<size_t>(std::mismatch(own.begin() + first, own.end(), clean.begin() + first).first -
                                        own.begin());
            if (first >= own.size())
                break;
            const size_t end = EndOfStretch(own, clean, first);
            const DWORD rva = start + static_cast<DWORD>(first);
            first = end;
            // The loader's import address table, where a linker put it in code.
            if (rva >= imports.VirtualAddress && rva < imports.VirtualAddress + imports.Size)
                continue;
            const DWORD function = FunctionHolding(module, rva);
            DWORD from = rva;
            const BYTE* target = PatchTarget(module, rva, function, from);
            std::wstring targetModule;
            if (target == nullptr || !IsTheTrojans(reinterpret_cast<ULONG_PTR>(target), trojanFiles, targetModule))
                continue;
            OwnPatch patch;
            patch.module = module.file;
            patch.function = function != 0 ? ExportNameAt(module.image, function) : std::wstring();
            patch.address = reinterpret_cast<ULONG_PTR>(module.base + rva);
            patch.target = reinterpret_cast<ULONG_PTR>(target);
            from = std::max(from, start);
            const std::vector<BYTE> bytes(clean.begin() + (from - start), clean.begin() + end);
            patch.undone = WriteOwnCode(module.base + from, bytes);
            found.push_back(patch);
        }
    }
}

} // namespace

std::vector<ForeignThread> StopForeignThreads(const SystemFileNames& trojanFiles, const std::vector<DWORD>& held,
                                              std::vector<UniqueNativeHandle>& handles)
{
    std::vector<ForeignThread> threads;
    std::vector<UniqueNativeHandle> opened;
    const DWORD own = CurrentThreadIdNative();
    const DWORD process = CurrentProcessIdNative();
    const auto among = [](const std::vector<DWORD>& ids, DWORD id) {
        return std::find(ids.begin(), ids.end(), id) != ids.end();
    };
    for (const DWORD id : OwnThreadIds(process)) {
        if (id == own || own == 0 || among(held, id) || among(g_probes, id))
            continue;
        UniqueNativeHandle thread(OpenThreadNative(process, id, kThreadAccess));
        ForeignThread found;
        found.id = id;
        if (thread)
            g_ntQueryInformationThread(thread.get(), kThreadQuerySetWin32StartAddress, &found.start,
                                       sizeof(found.start), nullptr);
        found.trojans = IsTheTrojans(found.start, trojanFiles, found.module);
        threads.push_back(found);
        opened.push_back(std::move(thread));
    }
    for (int stop = 0; stop < kStops && !threads.empty(); ++stop) {
        SuspendAll(opened, threads);
        if (LocksAreFree())
            break;
        ResumeAll(opened, threads);
        WaitNative(20);
    }
    for (UniqueNativeHandle& thread : opened)
        handles.push_back(std::move(thread));
    return threads;
}

std::vector<OwnBreakpoint> ClearOwnBreakpoints()
{
    std::vector<OwnBreakpoint> found;
    const DWORD process = CurrentProcessIdNative();
    for (const DWORD id : OwnThreadIds(process)) {
        const UniqueNativeHandle thread(OpenThreadNative(process, id, THREAD_GET_CONTEXT | THREAD_SET_CONTEXT));
        std::vector<ULONG_PTR> addresses;
        if (!thread || !ReadBreakpointsNative(thread.get(), addresses) || addresses.empty())
            continue;
        const bool cleared = ClearBreakpointsNative(thread.get());
        for (const ULONG_PTR address : addresses)
            found.push_back({id, address, cleared});
    }
    return found;
}

std::vector<OwnPatch> UndoOwnPatches(const SystemFileNames& trojanFiles)
{
    std::vector<OwnPatch> found;
    for (const BYTE* base : OwnImages()) {
        const std::wstring mapped = MappedFileNative(CurrentProcessNative(), base);
        const std::wstring file = DosPathOfNative(mapped);
        std::vector<unsigned char> bytes;
        std::wstring unused;
        // The trojan's own image is its code, not a patch of the cleaner's.
        if (mapped.empty() || IsTheTrojans(reinterpret_cast<ULONG_PTR>(base), trojanFiles, unused) ||
            !ReadImageFileNative(mapped, kLargestModuleFile, bytes))
            continue;
        const PeImage image(bytes.data(), bytes.size(), PeImage::FileLayout);
        if (!image.Valid() || image.Machine() != kOwnMachine)
            continue;
        const OwnModule module = {base, file.empty() ? mapped : file, image, image.Relocations(), FunctionStarts(image),
                                  reinterpret_cast<ULONG_PTR>(base) - image.ImageBase()};
        UndoPatchesIn(module, trojanFiles, found);
    }
    return found;
}

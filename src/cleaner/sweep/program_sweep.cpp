#include "cleaner/sweep/program_sweep.h"

#include "cleaner/native/code_origin.h"
#include "cleaner/native/copy_proof.h"
#include "cleaner/native/native_file.h"
#include "cleaner/native/native_process.h"
#include "cleaner/native/native_thread.h"
#include "cleaner/native/pe_image.h"
#include "cleaner/releases/shared_user_data.h"
#if !defined(_WIN64)
#include "cleaner/sweep/other_width.h"
#endif
#include "console/report.h"
#include "platform/system_utilities.h"
#include "platform/text_format.h"

#include <algorithm>
#include <cwchar>
#include <optional>

namespace {

// A function is compared up to the next one, and never more than this.
constexpr size_t kLongestFunction = 256;
// The functions through which values and keys are hidden.
const char* const kHidingFunctions[] = {"NtEnumerateValueKey", "NtQueryValueKey", "NtEnumerateKey", "NtOpenKey",
                                        "NtOpenKeyEx",         "NtQueryKey",      "NtQueryMultipleValueKey"};
constexpr ACCESS_MASK kExamine = PROCESS_QUERY_INFORMATION | PROCESS_VM_READ;
constexpr ACCESS_MASK kStop = PROCESS_SUSPEND_RESUME | PROCESS_TERMINATE;
constexpr DWORD kEndWaitMilliseconds = 1000;

bool OfThisWidth(HANDLE process)
{
    ULONG_PTR wow64Peb = 0;
    const bool asked = AskWow64Peb(process, wow64Peb);
#if defined(_WIN64)
    return asked && wow64Peb == 0;
#else
    // 32-bit Windows has one width (and Windows 2000 no such question).
    return !RunsUnderWow64() || (asked && wow64Peb != 0);
#endif
}

bool NamesNtdll(const std::wstring& path)
{
    static const wchar_t name[] = L"\\ntdll.dll";
    const size_t length = std::wcslen(name);
    return path.size() >= length && _wcsicmp(path.c_str() + path.size() - length, name) == 0;
}

std::wstring DosPathOr(const std::wstring& devicePath)
{
    return DosPathOfNative(devicePath);
}

std::wstring ImagePathOf(HANDLE process, const std::wstring& listedName)
{
    const std::wstring image = ProcessImageNative(process);
    return image.empty() ? listedName : DosPathOr(image);
}

// What a process's memory holds, read through the copy.
MemoryReader ReaderOf(HANDLE process)
{
    return [process](const void* address, void* out, size_t size) {
        return ReadCommittedMemory(process, address, out, size);
    };
}

std::wstring NtdllFunction(const char* name)
{
    return L"ntdll!" + std::wstring(name, name + std::strlen(name));
}

// Where a patched function of a process leads: the file there, or none for
// executable memory of no file (an injected copy), which carries the trojan
// as its own file does, and as a module of a folder the user (and so the
// trojan) may write does: the user's profile and the Public folder. Security
// products install elsewhere.
ProgramHook Follow(HANDLE process, const BYTE* code, size_t firstDifference, const char* name,
                   const UserFolders& userFolders, const SystemFileNames& trojanFiles, bool& carrier)
{
    ProgramHook hook;
    hook.function = NtdllFunction(name);
    const BYTE* target = PatchTarget(code, firstDifference, ReaderOf(process));
    hook.target = reinterpret_cast<ULONG_PTR>(target);
    MEMORY_BASIC_INFORMATION region = {};
    if (target == nullptr || !QueryRegionNative(process, target, region) || region.State != MEM_COMMIT)
        return hook;
    std::wstring nativeModule;
    if (region.Type == MEM_IMAGE || region.Type == MEM_MAPPED) {
        nativeModule = MappedFileNative(process, target);
        hook.module = DosPathOr(nativeModule);
    }
    carrier = carrier || IsCodeOfNoFile(region) ||
              trojanFiles.Holds(nativeModule) || userFolders.Hold(nativeModule);
    return hook;
}

// Each function that hides values or keys, compared whole (up to the next
// function of the clean file) with the clean file relocated to where the
// process has its ntdll.dll. False when a difference leads nowhere the
// decoder can follow: then the program cannot be told clean or carrying.
// What each process is compared with, read once for the sweep: each hiding
// function's rva and length in the clean file, and the file's relocations.
struct CleanFunctions {
    explicit CleanFunctions(const PeImage& file) : file(file), relocations(file.Relocations())
    {
        const std::vector<DWORD> starts = FunctionStarts(file);
        for (const char* name : kHidingFunctions) {
            const DWORD rva = file.ExportRva(name);
            const auto next = std::upper_bound(starts.begin(), starts.end(), rva);
            const size_t length =
                std::min<size_t>(kLongestFunction, next != starts.end() ? *next - rva : kLongestFunction);
            const BYTE* clean = rva != 0 && file.IsExecutable(rva) ? file.At(rva, length) : nullptr;
            functions.push_back({name, rva, clean != nullptr ? length : 0, clean});
        }
    }
    struct Function {
        const char* name;
        DWORD rva;
        size_t length;
        const BYTE* clean;
    };
    const PeImage& file;
    std::vector<PeImage::Relocation> relocations;
    std::vector<Function> functions;
};

// A hardware breakpoint on a function hooks it without changing a byte: the
// trojan's handler answers for it, as its patch would. So the debug
// registers of each thread of the program are read, and a breakpoint on a
// compared function makes the program a carrier. False when a living
// thread's registers cannot be read: then the program cannot be told clean.
bool FindBreakpoints(const ListedProcess& listed, const BYTE* base, const CleanFunctions& clean,
                     SweptProgram& program, DWORD& unread)
{
    for (const DWORD id : listed.threads) {
        NTSTATUS status = kStatusSuccess;
        const UniqueNativeHandle thread(
            OpenThreadNative(listed.id, id, THREAD_GET_CONTEXT | THREAD_QUERY_INFORMATION, &status));
        std::vector<ULONG_PTR> addresses;
        if (!thread && status == kStatusInvalidCid)
            continue; // it has ended since the list was read
        if (!thread || !ReadBreakpointsNative(thread.get(), addresses)) {
            if (thread && ThreadHasEnded(thread.get()))
                continue;
            unread = id;
            return false;
        }
        for (const ULONG_PTR address : addresses) {
            for (const CleanFunctions::Function& function : clean.functions) {
                const ULONG_PTR start = reinterpret_cast<ULONG_PTR>(base) + function.rva;
                if (function.clean == nullptr || address < start || address >= start + function.length)
                    continue;
                ProgramHook hook;
                hook.function = NtdllFunction(function.name);
                hook.target = address;
                hook.breakpointThread = id;
                program.hooks.push_back(hook);
                program.carriesTrojan = true;
            }
        }
    }
    return true;
}

bool Examine(HANDLE process, const BYTE* base, const CleanFunctions& clean, const UserFolders& userFolders,
             const SystemFileNames& trojanFiles, SweptProgram& program)
{
    const ULONGLONG distance = reinterpret_cast<ULONG_PTR>(base) - clean.file.ImageBase();
    const std::vector<PeImage::Relocation>& relocations = clean.relocations;
    for (const CleanFunctions::Function& function : clean.functions) {
        const char* name = function.name;
        const DWORD rva = function.rva;
        std::vector<BYTE> own(function.length);
        if (function.clean == nullptr || !ReadMemoryNative(process, base + rva, own.data(), own.size()))
            continue;
        const BYTE* clean = function.clean;
        const size_t differs = FirstDifference(own.data(), clean, own.size(), rva, relocations, distance);
        if (differs == own.size())
            continue;
        program.hooks.push_back(
            Follow(process, base + rva, differs, name, userFolders, trojanFiles, program.carriesTrojan));
        if (program.hooks.back().target == 0)
            return false;
    }
    return true;
}

// Where this process's ntdll.dll lies: every process of one width has it
// at the same place. The loader's answer is checked by the file the system
// maps there.
const BYTE* NtdllBase()
{
    const auto* base = reinterpret_cast<const BYTE*>(::GetModuleHandleW(L"ntdll.dll"));
    return base != nullptr && NamesNtdll(MappedFileNative(CurrentProcessNative(), base)) ? base : nullptr;
}

// The user's shell (the program that runs the taskbar), when it runs.
DWORD ShellProcessId()
{
    DWORD id = 0;
    const HWND shell = ::GetShellWindow();
    if (shell != nullptr)
        ::GetWindowThreadProcessId(shell, &id);
    return id;
}

// Only a shell of the Windows folder is started again: the image of an
// ended program is no command to run otherwise.
bool StartShellAgain(const std::wstring& image)
{
    const std::wstring name = SystemNameNative(NativeFileName(image));
    if (name.empty() || !IsInsideSystemFoldersNative(name))
        return false;
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION started = {};
    std::wstring commandLine = L"\"" + image + L"\"";
    if (!::CreateProcessW(image.c_str(), &commandLine[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                          &started))
        return false;
    ::CloseHandle(started.hThread);
    ::CloseHandle(started.hProcess);
    return true;
}

std::wstring Named(const SweptProgram& program)
{
    return FormatText(L"[%ls] (process %lu)", program.image.c_str(), static_cast<unsigned long>(program.id));
}

} // namespace

ProgramSweep ProgramSweep::Failed(const std::wstring& why)
{
    ProgramSweep sweep;
    sweep.failure = why;
    return sweep;
}

size_t ProgramSweep::Carriers() const
{
    return static_cast<size_t>(std::count_if(hooked.begin(), hooked.end(),
                                             [](const SweptProgram& program) { return program.carriesTrojan; }));
}

namespace {

// Whether a program was started by a carrier of an earlier sweep since it began.
bool StartedByACarrier(const ListedProcess& listed, const ProgramSweep* before)
{
    return before != nullptr && listed.createTime >= before->startedAt &&
           std::any_of(before->hooked.begin(), before->hooked.end(), [&](const SweptProgram& program) {
               return program.carriesTrojan && program.id == listed.parentId;
           });
}

#if !defined(_WIN64)
// The user's 64-bit programs, as the 64-bit helper swept them: asked once
// a sweep, when the first of them is met, with what this sweep knows.
class OtherWidth {
public:
    OtherWidth(const ProgramSweep& sweep, const ProgramSweep* before, const SystemFileNames& trojanFiles)
    {
        request.startedAt = sweep.startedAt;
        request.trojanFiles = trojanFiles.Names();
        for (size_t index = 0; before != nullptr && index < before->hooked.size(); ++index) {
            if (before->hooked[index].carriesTrojan)
                request.carriers.push_back(before->hooked[index].id);
        }
    }

    // Takes what the helper found of the program into the sweep; false
    // when it did not see that program (by its id and start time).
    bool Take(const ListedProcess& listed, const std::wstring& image, UniqueNativeHandle& process,
              ProgramSweep& sweep, std::vector<UniqueNativeHandle>& carrierHandles)
    {
        if (!answer)
            answer = SweepOtherWidth(request);
        const auto same = [&](const auto& found) {
            return found.id == listed.id && found.createTime == listed.createTime;
        };
        const ProgramIdentity identity{listed.id, listed.createTime};
        if (std::any_of(answer->clean.begin(), answer->clean.end(), same)) {
            ++sweep.examined;
            sweep.clean.push_back(identity);
            return true;
        }
        if (std::any_of(answer->starting.begin(), answer->starting.end(), same)) {
            sweep.starting.push_back(identity);
            return true;
        }
        const auto unexamined = std::find_if(answer->unexamined.begin(), answer->unexamined.end(), same);
        if (unexamined != answer->unexamined.end()) {
            sweep.unexamined.push_back({listed.id, listed.createTime, image, unexamined->why});
            return true;
        }
        const auto hooked = std::find_if(answer->hooked.begin(), answer->hooked.end(), same);
        if (hooked == answer->hooked.end())
            return false;
        ++sweep.examined;
        sweep.hooked.push_back(*hooked);
        sweep.hooked.back().image = image;
        carrierHandles.push_back(hooked->carriesTrojan ? std::move(process) : UniqueNativeHandle());
        return true;
    }

    std::wstring WhyNot() const
    {
        return answer && !answer->failure.empty()
                   ? L"it is a program of the other width, and " + answer->failure
                   : std::wstring(L"it is a program of the other width, which the 64-bit helper did not see");
    }

private:
    SweepRequest request;
    std::optional<ProgramSweep> answer;
};
#endif

} // namespace

ProgramSweep SweepUserPrograms(const PeImage& ntdllFile, const SystemFileNames& trojanFiles,
                               std::vector<UniqueNativeHandle>& carrierHandles, const ProgramSweep* before)
{
    ProgramSweep sweep;
    sweep.startedAt = before != nullptr ? before->startedAt : SharedSystemTime();
    std::vector<ListedProcess> processes;
    const std::wstring& userSid = UserSidNative();
    const BYTE* base = NtdllBase();
    const DWORD own = CurrentProcessIdNative();
    if (base == nullptr || own == 0 || userSid.empty() || !ListProcessesNative(processes)) {
        sweep.failure = L"the list of processes, or where ntdll.dll lies, cannot be read";
        return sweep;
    }
    sweep.ran = true;
    const UserFolders userFolders;
    const CleanFunctions clean(ntdllFile);
#if !defined(_WIN64)
    OtherWidth otherWidth(sweep, before, trojanFiles);
#endif
    for (const ListedProcess& listed : processes) {
        if (listed.id == own || listed.id == 0)
            continue;
        UniqueNativeHandle process(OpenProcessNative(listed.id, kExamine | kStop));
        if (!process)
            process.reset(OpenProcessNative(listed.id, kExamine));
        // Another user's program is none of this run's: not even counted;
        // nor is one that has ended, which runs nothing any more.
        const std::wstring sid = process ? ProcessUserSidNative(process.get()) : std::wstring();
        if ((!sid.empty() && sid != userSid) || (process && HasEnded(process.get())))
            continue;
        const std::wstring image = process ? ImagePathOf(process.get(), listed.imageName) : listed.imageName;
        std::wstring why;
        bool noNtdllYet = false;
        if (!process)
            why = L"it cannot be opened for reading";
        else if (sid.empty())
            why = L"its user cannot be read";
        else if (!OfThisWidth(process.get())) {
#if defined(_WIN64)
            why = L"it is a program of the other width";
#else
            if (otherWidth.Take(listed, image, process, sweep, carrierHandles))
                continue;
            why = otherWidth.WhyNot();
#endif
        } else if ((noNtdllYet = !NamesNtdll(MappedFileNative(process.get(), base))))
            why = L"its ntdll.dll cannot be found";
        // A program that a carrier started is judged once it has its ntdll.dll.
        if (noNtdllYet && StartedByACarrier(listed, before)) {
            sweep.starting.push_back({listed.id, listed.createTime});
            continue;
        }
        if (!why.empty()) {
            sweep.unexamined.push_back({listed.id, listed.createTime, image, why});
            continue;
        }
        SweptProgram program;
        program.id = listed.id;
        program.createTime = listed.createTime;
        program.image = image;
        if (!Examine(process.get(), base, clean, userFolders, trojanFiles, program)) {
            sweep.unexamined.push_back({listed.id, listed.createTime, image,
                                        program.hooks.back().function + L" is patched where no jump can be followed"});
            continue;
        }
        DWORD unread = 0;
        if (!FindBreakpoints(listed, base, clean, program, unread)) {
            sweep.unexamined.push_back(
                {listed.id, listed.createTime, image,
                 FormatText(L"the debug registers of its thread %lu cannot be read", static_cast<unsigned long>(unread))});
            continue;
        }
        ++sweep.examined;
        // What a carrier started since the first sweep is its copy's doing,
        // injected yet or not.
        program.carriesTrojan = program.carriesTrojan || StartedByACarrier(listed, before);
        if (program.hooks.empty() && !program.carriesTrojan) {
            sweep.clean.push_back({listed.id, listed.createTime});
            continue;
        }
        sweep.hooked.push_back(program);
        carrierHandles.push_back(program.carriesTrojan ? std::move(process) : UniqueNativeHandle());
    }
    return sweep;
}

bool StopCarriers(ProgramSweep& sweep, std::vector<UniqueNativeHandle>& carrierHandles)
{
    // All at once: while one runs, its copy may take over from another.
    // Those a sweep before this one ended are gone.
    const auto toStop = [&](size_t index) { return sweep.hooked[index].carriesTrojan && !sweep.hooked[index].ended; };
    for (size_t index = 0; index < sweep.hooked.size(); ++index) {
        if (toStop(index) && g_ntSuspendProcess != nullptr)
            g_ntSuspendProcess(carrierHandles[index].get());
    }
    const DWORD shell = ShellProcessId();
    bool allEnded = true;
    for (size_t index = 0; index < sweep.hooked.size(); ++index) {
        SweptProgram& program = sweep.hooked[index];
        const HANDLE process = carrierHandles[index].get();
        if (!toStop(index))
            continue;
        program.ended = g_ntTerminateProcess(process, kEndedByTheCleaner) == kStatusSuccess &&
                        WaitUntilEnded(process, kEndWaitMilliseconds);
        allEnded = allEnded && program.ended;
        if (!program.ended) {
            report::Record(report::Error, L"The program " + Named(program) +
                                              L", which carries the trojan, could not be ended: nothing was removed");
            continue;
        }
        report::Record(report::Info, L"Ended the program " + Named(program) + L", which carried the trojan");
        if (program.id == shell) {
            program.shellAgain = StartShellAgain(program.image);
            report::Record(program.shellAgain ? report::Info : report::Warning,
                           program.shellAgain ? L"Started the shell again: [" + program.image + L"]"
                                              : L"The shell [" + program.image + L"] could not be started again");
        }
    }
    // Whatever could not be ended runs on as it was.
    for (size_t index = 0; index < sweep.hooked.size() && !allEnded; ++index) {
        if (sweep.hooked[index].carriesTrojan && !sweep.hooked[index].ended && g_ntResumeProcess != nullptr)
            g_ntResumeProcess(carrierHandles[index].get());
    }
    return allEnded;
}

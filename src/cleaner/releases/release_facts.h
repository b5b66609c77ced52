#pragma once
// What each Windows release has, of all that this program reads from the
// running system: where its native stubs leave ntdll.dll for the kernel (the
// system-call transitions a private copy must prove, and the fields of the
// shared user data, the thread's environment block or ntdll.dll's exports
// that hold them), the information classes asked of it that not every
// release answers, and how a 32-bit process opens a file of the 64-bit
// system folder. One row per release, with its public source; every
// decision that rests on such a fact takes its row, so that each can be
// tested on every release's facts, which no test here can run.
#include <windows.h>

#include <functional>
#include <string>
#include <vector>

// A release as the running system names it, and how this process runs on it.
struct Release {
    ULONG major = 0;
    ULONG minor = 0;
    ULONG build = 0;                                  // 0 where the shared user data holds none (before 10)
    USHORT architecture = PROCESSOR_ARCHITECTURE_UNKNOWN; // the machine's, where the shared user data tells
    bool wide = false;                                // a 64-bit process
    bool wow64 = false;                               // a 32-bit process on 64-bit Windows
    bool wine = false;                                // the system is Wine (as its ntdll.dll tells)
};

// The release a page laid out as the shared user data names, for a process
// of that width (wide) and kind (wow64, wine).
Release ReleaseOfPage(const BYTE* page, bool wide, bool wow64, bool wine);
// Whether the running system is Wine, as the private copy of ntdll.dll
// tells it (its file and the system's, which must agree): one fact for the
// whole program, known once the first copy is made.
void KnowTheSystemIsWine(bool wine);
// This process's, on the running system.
Release RunningRelease();
// As a record names it: "Windows 10.0 build 19045, x64" (the build and the
// machine where the shared user data tells them, Windows 10 and later).
std::wstring ReleaseText(const Release& release);

// A pointer through which native stubs enter the system where they do not
// do it themselves.
enum class Transition {
    SharedSystemCall,   // KUSER_SHARED_DATA.SystemCall: KiFastSystemCall (32-bit XP to 7)
    TebWow32Reserved,   // TEB.WOW32Reserved, what fs:[0C0h] reads: into wow64cpu.dll (WoW64)
    Wow64Transition,    // exported by ntdll.dll: into wow64cpu.dll (WoW64, 10 1607 and later)
    WineDispatcher,     // Wine's exported __wine_syscall_dispatcher
    WineSystemCallPage, // Wine's 64-bit stubs' pointer, in the page after the shared user data
};

// How a 32-bit process under WoW64 opens a file of the 64-bit system
// folder, which the system redirects to the 32-bit one when it is named.
enum class SystemFolderForm {
    AsNamed,        // no WoW64, no redirection
    Sysnative,      // through the alias that WoW64 documents for 32-bit programs (Vista and later)
    RedirectionOff, // with the thread's redirection turned off around the open
};

// One row: the releases it holds, with its source beside it in the table.
struct ReleaseFacts {
    bool wide;
    bool wow64;
    bool arm64; // the machine is ARM64: its 32-bit and x64 programs run through its emulator
    bool wine;
    ULONGLONG first; // the releases of the row, by ReleaseKey
    ULONGLONG last;
    std::vector<Transition> transitions; // those its stubs go through, that a copy proves
    const wchar_t* unprovable;           // why this program cannot prove its system calls; null when it can
    SystemFolderForm systemFolder;
};

// A release's place in the rows' order: major, minor and build.
constexpr ULONGLONG ReleaseKey(ULONG major, ULONG minor, ULONG build)
{
    return static_cast<ULONGLONG>(major) << 40 | static_cast<ULONGLONG>(minor) << 32 | build;
}

// The row of a release; one that no row holds (an unknown release) cannot be
// proven.
const ReleaseFacts& FactsOf(const Release& release);
// Why this program cannot prove the system calls of a release, naming it
// ("... (on Windows 10.0 build 10240, x64)"); empty where it can.
std::wstring UnprovableProblem(const Release& release);
// Every row, for the tests and the checker of ntdll.dll files.
const std::vector<ReleaseFacts>& ReleaseRows();

// The information classes asked of the system that not every release knows.
enum class InformationClass {
    ProcessWow64Information,
    ProcessImageFileName,
    KeyNameInformation,
    FileNormalizedNameInformation,
    TokenElevationType, // and TokenLinkedToken, which came with it
};
// Whether the release answers it: it is asked only where it does.
bool ReleaseHas(const Release& release, InformationClass informationClass);
// Whether the running system does.
bool RunningReleaseHas(InformationClass informationClass);

// A transition's name, as the records name it: KUSER_SHARED_DATA.SystemCall,
// TEB.WOW32Reserved, Wow64Transition.
const char* TransitionName(Transition transition);
// The export of ntdll.dll that holds it, or null for one in a page.
const char* TransitionExport(Transition transition);
// The system's module its pointer must lead into on Windows; null where only
// Wine has it.
const wchar_t* TransitionModule(Transition transition);

// One transition of a process, where its pointer lies.
struct SystemCallTransition {
    Transition transition;
    void** slot;
};
// Where a process's transitions lie: its shared user data, its thread's
// environment block (32-bit), its ntdll.dll, and that file's exports.
struct TransitionPlaces {
    const BYTE* sharedPage = nullptr;
    const BYTE* teb = nullptr;
    const BYTE* ntdllBase = nullptr;
    std::function<DWORD(const char* name)> exportRva; // 0 for a name not exported
};
// The transitions a copy made on that release must prove, where they lie.
// None where the shared user data holds the kernel's own entry code rather
// than a pointer to it (32-bit XP before SP2): no process can write there.
std::vector<SystemCallTransition> FindSystemCallTransitions(const ReleaseFacts& facts, const TransitionPlaces& places);
// Why a release would not hold a transition where its row reads it (a field
// it does not have there, an export its ntdll.dll lacks); empty when it does.
std::wstring TransitionFieldProblem(const Release& release, Transition transition,
                                    const std::function<DWORD(const char* name)>& exportRva);

// The name to open for a file by its native name under that form, and
// whether the open must turn the redirection off: a name in the system
// folder ("\??\C:\Windows\System32\..." by the Windows folder's DOS name
// systemRoot, or "\Device\...\Windows\System32\..." by its name as the
// system gives it, windowsFolder) in the alias's form; every other as it is.
struct OpenedName {
    std::wstring name;
    bool redirectionOff = false;
};
OpenedName NameToOpen(const std::wstring& nativeName, SystemFolderForm form, const std::wstring& systemRoot,
                      const std::function<std::wstring()>& windowsFolder);
